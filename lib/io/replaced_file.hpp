// An output file that appears only once it is complete: it is written under
// its own name in a temporary folder beside its place (beside a symlink's
// target, so the link stays) and renamed over the old file at the end. A run
// that fails or is interrupted leaves the old file, or no file, and no
// temporary file. Devices, FIFOs and /dev/stdout cannot be replaced: they are
// written in place; /dev/stdout while descriptor 1 is not open for writing
// fails with EBADF, as writing to the descriptor would.
//
// The outputs of one run are one set: while an OutputSet collects, each
// commit only hands the finished file to it, and the set puts them all in
// place together, back to back, with SIGINT, SIGTERM and SIGHUP held until
// the last rename is done. A set that is not put in place replaces nothing.
//
// The temporary folder is named `.korvo-<host>-<pid>-XXXXXX`, so that a later
// run writing beside it can tell that the process which made it no longer
// runs and clear it (leftovers.hpp).
#pragma once
#include <string>
#include <system_error>
#include <vector>

#include "io/leftovers.hpp"

namespace korvo::io {

// The temporary folder of an output cannot be made in `directory`: the
// output's place is not writable, whatever the output itself allows.
class FolderError : public std::system_error {
public:
    FolderError(int error, std::string directory)
        : std::system_error(error, std::generic_category(), directory), directory_(std::move(directory)) {}
    const std::string &directory() const { return directory_; }

private:
    std::string directory_;
};

class ReplacedFile {
public:
    // Creates the temporary file (with the old file's permission bits, or
    // those a new file would get). A failure is thrown as std::system_error
    // naming `path`, or as FolderError when the folder cannot be made.
    // Folders that killed runs of this host left beside the output are
    // cleared first (cleared()).
    explicit ReplacedFile(std::string path);
    ReplacedFile(ReplacedFile &&other) noexcept;
    ReplacedFile(const ReplacedFile &) = delete;
    ReplacedFile &operator=(const ReplacedFile &) = delete;
    ReplacedFile &operator=(ReplacedFile &&) = delete;
    // Removes the temporary file unless it was committed.
    ~ReplacedFile();

    // Whether the output is written where it is (a device, FIFO or stdout).
    bool in_place() const { return in_place_; }
    // Where to write: the temporary file, or the path itself in place. The
    // temporary file has the output's own name, so whatever a writer takes
    // from the name (a ".gz" suffix, the name a gzip header records) holds.
    const std::string &write_path() const { return in_place_ ? path_ : temporary_; }
    const std::string &path() const { return path_; }
    // The leftover folders this output's creation removed.
    const std::vector<Leftover> &cleared() const { return cleared_; }

    // The finished file: handed to the set collecting on this thread, or,
    // when none is, put in place at once as a set of its own.
    void commit();
    // Removes the temporary file now.
    void discard() noexcept;

private:
    friend class OutputSet;

    std::string path_, target_, folder_, temporary_;
    std::vector<Leftover> cleared_;
    bool in_place_ = false;
};

// Checks, before any work starts, that `path` can be replaced: its folder
// exists and a temporary folder can be made there. Throws as ReplacedFile's
// constructor does; leaves nothing behind but the leftovers it cleared.
std::vector<Leftover> check_output_place(const std::string &path);

// The finished outputs of one run. While it lives it collects the commits
// of this thread (sets nest: the innermost collects).
class OutputSet {
public:
    OutputSet();
    // Discards every output not put in place.
    ~OutputSet();
    OutputSet(const OutputSet &) = delete;
    OutputSet &operator=(const OutputSet &) = delete;

    // Puts every collected output in place, back to back, signals held. A
    // set of several first marks each folder with the list of the outputs,
    // so that a run killed between two renames is told by the one that
    // clears its folders. A rename that fails puts back the files the set
    // already replaced, where it can, and throws as ReplacedFile does.
    void put_in_place();
    bool empty() const { return files_.empty(); }

private:
    friend class ReplacedFile;
    static void place(std::vector<ReplacedFile> &files);

    std::vector<ReplacedFile> files_;
    OutputSet *outer_;
};

}  // namespace korvo::io
