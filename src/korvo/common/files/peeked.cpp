// The raw layer of a stream opened once and probed: first the bytes the probe
// took, then the rest of the stream (unless it ended within them). It cannot
// seek, like the pipes and terminals it stands for.
#include "files/module.hpp"

#include "host/functions.hpp"

#include <cstring>

namespace korvo::files_module {

// Replays the bytes a probe has already read from a raw stream, then passes reads on to that
// stream, so a reader above sees one unbroken sequence. open_stream builds the object when its
// first peek cannot settle the gzip question, and puts a BufferedReader over it. Reads, readall
// and tell share two attributes: the peeked bytes and an offset, where bytes before the offset
// have been handed out and the offset never passes the end. The ended flag keeps reads from going
// back to a source that has already reported its end. Closing this layer closes the source too.
void peeked_init(nb::handle self, nb::handle source, nb::handle peeked, nb::handle ended) {
    self.attr("_source") = source;
    self.attr("_peeked") = peeked;
    self.attr("_offset") = 0;
    self.attr("_ended") = ended;
}

// RawIOBase answers False here, and BufferedReader refuses a raw stream that is not readable.
bool peeked_readable(nb::handle) { return true; }

nb::object peeked_readinto(nb::handle self, nb::handle buffer) {
    nb::object peeked = self.attr("_peeked");
    Py_ssize_t offset = nb::cast<Py_ssize_t>(self.attr("_offset"));
    Py_ssize_t left = PyBytes_GET_SIZE(peeked.ptr()) - offset;
    // One call serves either peeked bytes or the stream, never both, so a read at the boundary may
    // come back short, as raw reads are allowed to. With 10 peeked bytes and a 4-byte buffer,
    // three calls give 4, 4 and 2, and the fourth reaches the source.
    if (left > 0) {
        Py_buffer view;
        // A read-only buffer fails here, before the offset moves, so no peeked byte is lost.
        if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_WRITABLE) != 0)
            throw nb::python_error();
        Py_ssize_t n = view.len < left ? view.len : left;
        std::memcpy(view.buf, PyBytes_AS_STRING(peeked.ptr()) + offset, static_cast<std::size_t>(n));
        PyBuffer_Release(&view);
        if (n == left) {
            // Dropping the used bytes frees them and leaves zero remaining, which sends the next
            // call past this branch.
            self.attr("_peeked") = nb::bytes("", 0);
            self.attr("_offset") = 0;
        } else {
            self.attr("_offset") = offset + n;
        }
        return nb::int_(n);
    }
    // Zero means end of file to the layer above. The source is not asked again, since a terminal
    // could wait for new input after its end.
    if (truth(self.attr("_ended")))
        return nb::int_(0);
    // The source's answer goes back unchanged, including None from a non-blocking stream with
    // nothing to read yet.
    return self.attr("_source").attr("readinto")(buffer);
}

nb::object peeked_readall(nb::handle self) {
    nb::object peeked = self.attr("_peeked");
    Py_ssize_t offset = nb::cast<Py_ssize_t>(self.attr("_offset"));
    nb::object rest = checked(PyBytes_FromStringAndSize(PyBytes_AS_STRING(peeked.ptr()) + offset,
                                                        PyBytes_GET_SIZE(peeked.ptr()) - offset));
    self.attr("_peeked") = nb::bytes("", 0);
    self.attr("_offset") = 0;
    if (truth(self.attr("_ended")))
        return rest;
    nb::object data = self.attr("_source").attr("readall")();
    // None means no data for now, while empty bytes would mean the end. It is passed on only when
    // no peeked bytes are left to return.
    if (data.is_none())
        return PyBytes_GET_SIZE(rest.ptr()) ? rest : data;
    return checked(PyNumber_Add(rest.ptr(), data.ptr()));
}

// What the stream says, less the bytes not yet handed out: a pipe's own
// error when it has no position.
nb::object peeked_tell(nb::handle self) {
    // The inherited tell works through seek, which this class does not support, so the source is
    // asked. At source position 100, with 30 peeked bytes and offset 10, 20 are held back and the
    // result is 80.
    nb::object pos = self.attr("_source").attr("tell")();
    Py_ssize_t offset = nb::cast<Py_ssize_t>(self.attr("_offset"));
    nb::int_ held_back(PyBytes_GET_SIZE(self.attr("_peeked").ptr()) - offset);
    return checked(PyNumber_Subtract(pos.ptr(), held_back.ptr()));
}

nb::object peeked_fileno(nb::handle self) { return self.attr("_source").attr("fileno")(); }
nb::object peeked_isatty(nb::handle self) { return self.attr("_source").attr("isatty")(); }

void peeked_close(nb::handle self) {
    if (truth(self.attr("closed")))
        return;
    // The base close marks this object closed before the source is touched, so a repeated close
    // returns early even if closing the source raised an error.
    refs.raw_close(self);
    self.attr("_source").attr("close")();
}

nb::object peeked_name(nb::handle self) { return self.attr("_source").attr("name"); }
nb::object peeked_mode(nb::handle self) { return self.attr("_source").attr("mode"); }

constexpr auto PEEKED_INIT = host::signature("PeekedInput.__init__", {"self", "source", "peeked", "ended"},
                                             "The raw layer over `source` whose first bytes are `peeked`.");
constexpr auto PEEKED_READABLE = host::signature("PeekedInput.readable", {"self"}, "True.");
constexpr auto PEEKED_READINTO = host::signature("PeekedInput.readinto", {"self", "buffer"},
                                                 "Reads into `buffer`: the peeked bytes first, then the stream.");
constexpr auto PEEKED_READALL = host::signature("PeekedInput.readall", {"self"},
                                                "The peeked bytes not yet read and the rest of the stream.");
constexpr auto PEEKED_TELL = host::signature("PeekedInput.tell", {"self"},
                                             "The stream's position less the peeked bytes not yet read.");
constexpr auto PEEKED_FILENO = host::signature("PeekedInput.fileno", {"self"}, "The stream's file descriptor.");
constexpr auto PEEKED_ISATTY = host::signature("PeekedInput.isatty", {"self"}, "Whether the stream is a terminal.");
constexpr auto PEEKED_CLOSE = host::signature("PeekedInput.close", {"self"}, "Closes this layer and the stream.");
constexpr auto PEEKED_NAME = host::signature("PeekedInput.name", {"self"}, "The stream's name.");
constexpr auto PEEKED_MODE = host::signature("PeekedInput.mode", {"self"}, "The stream's mode.");

nb::object make_peeked_input_class(nb::module_ &module) {
    nb::object raw_base = refs.io.attr("RawIOBase");
    // Kept because the class overrides close: peeked_close calls this base function with self,
    // where a call through the object would come back to itself.
    refs.raw_close = raw_base.attr("close");
    nb::dict ns;
    ns["__init__"] = host::method_function<PEEKED_INIT, peeked_init>(module);
    ns["readable"] = host::method_function<PEEKED_READABLE, peeked_readable>(module);
    ns["readinto"] = host::method_function<PEEKED_READINTO, peeked_readinto>(module);
    ns["readall"] = host::method_function<PEEKED_READALL, peeked_readall>(module);
    ns["tell"] = host::method_function<PEEKED_TELL, peeked_tell>(module);
    ns["fileno"] = host::method_function<PEEKED_FILENO, peeked_fileno>(module);
    ns["isatty"] = host::method_function<PEEKED_ISATTY, peeked_isatty>(module);
    ns["close"] = host::method_function<PEEKED_CLOSE, peeked_close>(module);
    nb::object property = nb::borrow(reinterpret_cast<PyObject *>(&PyProperty_Type));
    // A property with only a getter, so the name is read from the source each time and cannot be
    // assigned.
    ns["name"] = property(host::method_function<PEEKED_NAME, peeked_name>(module));
    ns["mode"] = property(host::method_function<PEEKED_MODE, peeked_mode>(module));
    ns["__doc__"] = "The raw layer of a stream whose first bytes were read to probe it.";
    // Built like korvo::host::make_class, but kept out of the module's
    // namespace: the class is an implementation detail of `open`.
    const char *name = "PeekedInput";
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    nb::handle metaclass = reinterpret_cast<PyObject *>(Py_TYPE(raw_base.ptr()));
    return metaclass(name, nb::make_tuple(raw_base), ns);
}

}  // namespace korvo::files_module
