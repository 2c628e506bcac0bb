/*
 * Remembers a stream's file size at the start and compares it with the raw position once the
 * reader meets the end. The constructor fills size_ only when both a path and a descriptor can be
 * had; otherwise it keeps its default and the checks do nothing. line_read() spots the last line
 * and passes it to ended().
 */
#include "host/whole_read.hpp"

#include "host/errors.hpp"
#include "host/objects.hpp"

#include <cstdint>
#include <string>

namespace korvo::host {

WholeRead::WholeRead(nb::handle stream, nb::handle path) {
    nb::object name = path.is_none() ? nb::getattr(stream, "name", nb::none()) : nb::borrow(path);
    std::string file;
    int fd = -1;
    try {
        // A stream named by a descriptor, or with no file under it
        // (io.BytesIO, say), is not checked.
        file = fs_path(name);
        fd = nb::cast<int>(stream.attr("fileno")());
    } catch (nb::python_error &error) {
        // Ordinary exceptions mean there is nothing to check; KeyboardInterrupt and SystemExit are
        // not Exceptions and go on to the caller.
        if (!error.matches(PyExc_Exception))
            throw;
        return;
    }
    size_ = io::OpenedSize(io::regular_size(fd), std::move(file));
}

void WholeRead::ended(nb::handle stream) const {
    if (size_.size() <= 0)
        return;
    std::uint64_t position = 0;
    try {
        position = nb::cast<std::uint64_t>(nb::module_::import_("korvo.common.files").attr("rawtell")(stream));
    } catch (nb::python_error &error) {
        // A stream closed meanwhile by other code tells no position.
        if (!error.matches(PyExc_Exception))
            throw;
        return;
    }
    raising_host_errors([&] { size_.ended_at(position); });
}

void WholeRead::line_read(nb::handle stream, nb::handle line) const {
    if (size_.size() <= 0)
        return;
    Py_ssize_t length = 0;
    bool whole = false;
    if (PyBytes_Check(line.ptr())) {
        length = PyBytes_GET_SIZE(line.ptr());
        whole = length > 0 && PyBytes_AS_STRING(line.ptr())[length - 1] == '\n';
    } else if (PyUnicode_Check(line.ptr())) {
        length = PyUnicode_GET_LENGTH(line.ptr());
        whole = length > 0 && PyUnicode_READ_CHAR(line.ptr(), length - 1) == '\n';
    } else {
        return;
    }
    // An empty line counts as the end too: "ab\n" passes, while "ab" and "" are checked.
    if (!whole)
        ended(stream);
}

}  // namespace korvo::host
