// An output file that appears only once it is complete: it is written under
// its own name in a temporary folder beside its place (beside a symlink's
// target, so the link stays) and renamed over the old file at the end. A run
// that fails or is interrupted leaves the old file, or no file, and no
// temporary file. Devices, FIFOs and /dev/stdout cannot be replaced: they are
// written in place.
#pragma once
#include <string>

namespace korvo::io {

class ReplacedFile {
public:
    // Creates the temporary file (with the old file's permission bits, or
    // those a new file would get); a failure is thrown as std::system_error
    // naming `path`.
    explicit ReplacedFile(std::string path);
    ReplacedFile(const ReplacedFile &) = delete;
    ReplacedFile &operator=(const ReplacedFile &) = delete;
    // Removes the temporary file unless it was committed.
    ~ReplacedFile();

    // Whether the output is written where it is (a device, FIFO or stdout).
    bool in_place() const { return in_place_; }
    // Where to write: the temporary file, or the path itself in place. The
    // temporary file has the output's own name, so whatever a writer takes
    // from the name (a ".gz" suffix, the name a gzip header records) holds.
    const std::string &write_path() const { return in_place_ ? path_ : temporary_; }
    const std::string &path() const { return path_; }

    // Puts the finished temporary file in the output's place.
    void commit();
    // Removes the temporary file now.
    void discard() noexcept;

private:
    std::string path_, target_, folder_, temporary_;
    bool in_place_ = false;
};

}  // namespace korvo::io
