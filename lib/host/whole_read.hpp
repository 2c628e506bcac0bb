// The check that a host file object was read whole. What files.open returns
// is read by the host's own layers, which this library cannot stop at a
// size as its line source does (io/opened_size.hpp); so its reader, once it
// meets the end, holds the raw position reached against the size the file
// had when the reader took the stream. A file cut while it was read then
// fails, naming it, as io::FileChanged does (errors.hpp), instead of
// passing for a shorter one.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"
#include "io/opened_size.hpp"

namespace korvo::host {

namespace nb = nanobind;

class KORVO_API WholeRead {
public:
    // Checks nothing.
    WholeRead() = default;
    // Of `stream`, which its reader is about to read from where it is: the
    // size of the regular file under it (its fileno()), and the file's path
    // as given, `path`, or the stream's own name when that is None. A
    // stream without a descriptor, or over anything but a regular file, is
    // not checked.
    WholeRead(nb::handle stream, nb::handle path);

    // The reader met the end of `stream`: raises OSError when the file ended
    // before its size (its raw position, files.rawtell).
    void ended(nb::handle stream) const;
    // `line` (bytes or text) was read from `stream`: one without its "\n"
    // is the last, checked as the end before it is used.
    void line_read(nb::handle stream, nb::handle line) const;

    // Runs `read`, one read of `stream`: an EOFError (gzip data cut short)
    // where the file ended before its size is that change instead.
    template <class Read>
    auto reading(nb::handle stream, Read &&read) const -> decltype(read()) {
        try {
            return read();
        } catch (nb::python_error &error) {
            if (error.matches(PyExc_EOFError))
                ended(stream);
            throw;
        }
    }

private:
    io::OpenedSize size_;
};

}  // namespace korvo::host
