// A command's output file opened through the host's own `open` (files.open,
// io.open, ...) and put in place only once complete (see io::ReplacedFile):
// after a failure or an interrupt the old file stays and no temporary file
// is left.
#pragma once
#include <nanobind/nanobind.h>

#include <optional>
#include <vector>

#include "host/api.hpp"
#include "io/replaced_file.hpp"

namespace korvo::host {

namespace nb = nanobind;

// Logs, as warnings of the package logger, the leftover folders that were
// cleared beside an output.
KORVO_API void report_leftovers(const std::vector<io::Leftover> &cleared);

// Checks, before a command's work starts, that the output `path` (str, bytes
// or os.PathLike) can be put in place (io::check_output_place), raising the
// host's OSError that names the folder or file at fault.
KORVO_API void check_output_place(nb::handle path);

// Puts a run's outputs in place (io::OutputSet), a failure raised as the
// host's OSError naming the output.
KORVO_API void put_in_place(io::OutputSet &outputs);

class KORVO_API ReplacedOutput {
public:
    // Calls `open(where, mode)` with the temporary file beside `path` (str,
    // bytes or os.PathLike), or with `path` itself when it is written in
    // place. A temporary file that cannot be made raises the host's OSError
    // naming `path`.
    ReplacedOutput(nb::handle open, nb::handle path, const char *mode);
    // The same for an output the caller opens and writes itself: where()
    // is what `open` would have been given.
    explicit ReplacedOutput(nb::handle path);
    // Closes the file and removes the temporary file unless committed; a
    // pending host error is kept.
    ~ReplacedOutput();
    ReplacedOutput(const ReplacedOutput &) = delete;
    ReplacedOutput &operator=(const ReplacedOutput &) = delete;

    // The open host file object.
    const nb::object &file() const { return file_; }
    const nb::object &where() const { return where_; }
    // Closes the file and puts it in place, or hands it to the output set
    // collecting on this thread.
    void commit();

private:
    std::optional<io::ReplacedFile> replaced_;
    nb::object where_;
    nb::object file_;
};

}  // namespace korvo::host
