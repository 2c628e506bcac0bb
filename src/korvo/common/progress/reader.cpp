// FileReader: a counting reader over a path or a file object, and the
// generators of its lines and blocks.
#include "progress/module.hpp"

#include "host/functions.hpp"
#include "host/pickling.hpp"

#include <string_view>

namespace korvo::progress_module {

enum ReaderOp { R_CLOSE, R_READ, R_READ_BYTE_LINE, R_READLINE, R_TELL, R_OPS };
host::OwnMethod reader_ops[R_OPS] = {{"close"}, {"read"}, {"read_byte_line"}, {"readline"}, {"tell"}};

FileReader &reader_of(nb::handle self) { return host::payload<FileReader>(self, refs.reader_type); }

nb::object reader_override(nb::handle self, ReaderOp op) { return host::override_of(self, refs.reader_type, reader_ops[op]); }

bool reader_closed(const FileReader &r) { return is_none_or_null(r.source) || !truth(r.source); }

void adopt_source(FileReader &r, nb::handle source, bool opened, nb::handle path) {
    host::WholeRead whole(source, path);
    r.source = nb::borrow(source);
    r.whole = std::move(whole);
    r.ahead.clear();
    r.position = Position::stale;
    r.refill = Refill::none;
    r.raw_is_source = false;
    if (!opened)
        return;
    PyObject *type = (PyObject *)Py_TYPE(source.ptr());
    if (PySequence_Contains(refs.readinto1_types.ptr(), type) == 1)
        r.refill = Refill::readinto1;
    else if (PySequence_Contains(refs.readinto_types.ptr(), type) == 1)
        r.refill = Refill::readinto;
    PyErr_Clear();
    if (r.refill == Refill::none)
        return;
    try {
        r.raw_is_source = files_attr("rawfile")(source).is(source);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception))
            throw;
    }
}

// Both take the source by value: the caller passes a reader's field, and
// host code run by the call may set the field to another source, which must
// not release the one still in use.

// The source's readline(), looked up afresh at each call like any method
// call, without making a bound method.
nb::object source_readline(nb::object source) {
    PyObject *args[] = {source.ptr()};
    return host::checked(PyObject_VectorcallMethod(refs.readline_name.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// files.rawtell(source).
nb::object raw_position(nb::object source) {
    PyObject *args[] = {refs.files.ptr(), source.ptr()};
    return host::checked(PyObject_VectorcallMethod(refs.rawtell_name.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Reads the next block into the read-ahead buffer; 0 at the end of input,
// and when the reader was closed or given another source while the stream
// filled the block (host code runs meanwhile: the stream's own, a signal
// handler's, another thread's).
size_t refill(FileReader &r) {
    // A second refill would move the block the first one is filling.
    if (r.ahead.filling())
        host::raise(PyExc_RuntimeError, "reentrant read of a FileReader");
    size_t room_size = 0;
    char *room = r.ahead.room(room_size);
    size_t n = 0;
    nb::object source = r.source;
    try {
        nb::object view = nb::steal(PyMemoryView_FromMemory(room, (Py_ssize_t)room_size, PyBUF_WRITE));
        if (!view.is_valid())
            throw nb::python_error();
        nb::object got;
        try {
            got = r.whole.reading(source, [&] {
                return source.attr(r.refill == Refill::readinto1 ? "readinto1" : "readinto")(view);
            });
        } catch (...) {
            view.attr("release")();
            throw;
        }
        view.attr("release")();
        n = got.is_none() ? 0 : static_cast<size_t>(to_ulong(got));
        if (n > room_size)
            host::raise(PyExc_ValueError, "readinto returned %zu bytes for a buffer of %zu", n, room_size);
    } catch (...) {
        r.ahead.filled(0);
        throw;
    }
    if (!r.ahead.filled(n))
        return 0;
    if (n == 0)
        r.whole.ended(source);
    try {
        r.refill_position = nb::cast<long>(raw_position(r.source));
        r.position = Position::known;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception))
            throw;
        r.position = Position::unknown;
    }
    return n;
}

// The next line from the read-ahead buffer, refilling as needed; empty at
// the end of input. Valid until the next read.
std::string_view next_held_line(FileReader &r) {
    std::string_view line;
    while (!r.ahead.next_line(line)) {
        if (refill(r) == 0)
            return r.ahead.take(r.ahead.held());
    }
    return line;
}

long held_adjustment(const FileReader &r) { return r.raw_is_source ? static_cast<long>(r.ahead.held()) : 0; }

nb::object native_tell(FileReader &r) {
    nb::object position = raw_position(none_if_null(r.source));
    if (r.ahead.held() == 0 || !r.raw_is_source)
        return position;
    return nb::int_(to_long(position) - held_adjustment(r));
}

nb::object reader_tell(nb::handle self) {
    if (nb::object replaced = reader_override(self, R_TELL))
        return replaced();
    return native_tell(reader_of(self));
}

// After each read: count what was read (length < 0: nothing), follow the raw
// position, let the counter redraw.
void bookkeeping(nb::handle self, long length) {
    FileReader &r = reader_of(self);
    if (r.counter.absent())
        return;
    nb::object counter = r.counter.counter;
    if (length >= 0)
        counter_add(counter, static_cast<unsigned long>(length));
    if (Py_TYPE(self.ptr()) == refs.reader_type && r.refill != Refill::none && r.position != Position::stale) {
        if (r.position == Position::known)
            counter_set_position(counter, static_cast<unsigned long>(r.refill_position - held_adjustment(r)));
    } else {
        try {
            counter_set_position(counter, to_ulong(reader_tell(self)));
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception))
                throw;
        }
    }
    counter_view(counter);
}

// source.read(size), where an empty result for a size that is not 0 is the
// end of the source.
nb::object read_source(FileReader &r, nb::object source, nb::handle size) {
    nb::object block = r.whole.reading(source, [&] { return source.attr("read")(size); });
    if (!block.is_none() && host::length(block) == 0 && !(PyLong_Check(size.ptr()) && to_long(size) == 0))
        r.whole.ended(source);
    return block;
}

// The next line of a source read line by line.
nb::object read_source_line(FileReader &r, nb::object source) {
    nb::object line = r.whole.reading(source, [&] { return source_readline(source); });
    r.whole.line_read(source, line);
    return line;
}

nb::object native_read(nb::handle self, nb::handle size) {
    FileReader &r = reader_of(self);
    if (reader_closed(r))
        return nb::none();
    nb::object block;
    if (r.ahead.held() > 0) {
        // Hand out what was read ahead before anything new.
        bool everything = size.is_none() || to_long(size) < 0;
        size_t wanted = everything ? 0 : static_cast<size_t>(to_long(size));
        if (!everything && wanted <= r.ahead.held()) {
            block = bytes_of(r.ahead.take(wanted));
        } else {
            nb::object held = bytes_of(r.ahead.take(r.ahead.held()));
            nb::object rest = everything ? read_source(r, r.source, size)
                                         : read_source(r, r.source, nb::int_(wanted - static_cast<size_t>(host::length(held))));
            r.position = Position::stale;
            block = rest.is_none() ? held : held + rest;
        }
    } else {
        block = read_source(r, r.source, size);
        r.position = Position::stale;
    }
    bookkeeping(self, static_cast<long>(host::length(block)));
    if (!PyBytes_Check(block.ptr()))
        host::raise_expected("bytes", block);
    return block;
}

nb::object reader_read(nb::handle self, nb::handle size) {
    if (nb::object replaced = reader_override(self, R_READ))
        return replaced(size);
    return native_read(self, size);
}

// One line as the source gives it; counted by its length when `countup`.
nb::object read_byte_line_raw(nb::handle self, bool countup) {
    FileReader &r = reader_of(self);
    if (reader_closed(r))
        return nb::none();
    nb::object line;
    if (r.refill != Refill::none)
        line = bytes_of(next_held_line(r));
    else
        line = read_source_line(r, r.source);
    bookkeeping(self, countup ? static_cast<long>(host::length(line)) : -1);
    return line;
}

nb::object native_read_byte_line(nb::handle self) {
    nb::object line = read_byte_line_raw(self, true);
    if (!line.is_none() && !PyBytes_Check(line.ptr()))
        host::raise_expected("bytes", line);
    return line;
}

nb::object reader_read_byte_line(nb::handle self) {
    if (nb::object replaced = reader_override(self, R_READ_BYTE_LINE))
        return replaced();
    return native_read_byte_line(self);
}

nb::object decode_line(nb::handle line) {
    if (PyUnicode_Check(line.ptr()))
        return nb::borrow(line);
    host::require_exact(line, &PyBytes_Type, "b");
    PyObject *decoded = refs.bytes_to_str(line.ptr());
    if (!decoded)
        throw nb::python_error();
    return nb::steal(decoded);
}

nb::object native_readline(nb::handle self) {
    nb::object line = read_byte_line_raw(self, false);
    if (line.is_none() || host::length(line) == 0)
        return nb::none();
    FileReader &r = reader_of(self);
    if (!r.counter.absent()) {
        nb::object counter = r.counter.counter;
        counter_add(counter, 1);
    }
    return decode_line(line);
}

nb::object reader_readline(nb::handle self) {
    if (nb::object replaced = reader_override(self, R_READLINE))
        return replaced();
    return native_readline(self);
}

void native_reader_close(nb::handle self) {
    FileReader &r = reader_of(self);
    if (reader_closed(r))
        return;
    if (!r.counter.absent()) {
        nb::object counter = r.counter.counter;
        counter_reset(counter);
    }
    FileReader &after = reader_of(self);
    after.counter.set(nb::none());
    after.source.attr("close")();
    FileReader &closed = reader_of(self);
    closed.source = nb::none();
    closed.ahead.clear();
    closed.refill = Refill::none;
}

void reader_close(nb::handle self) {
    if (nb::object replaced = reader_override(self, R_CLOSE)) {
        replaced();
        return;
    }
    native_reader_close(self);
}

void reader_init(nb::handle self, nb::handle source, nb::handle header, nb::handle refresh, nb::handle force) {
    host::init_payload<FileReader>(self, refs.reader_type);
    nb::object stream;
    nb::object title = nb::borrow(header);
    bool opened = false;
    if (PyUnicode_Check(source.ptr())) {
        if (!truth(title)) {
            PyObject *formatted = PyUnicode_Format(nb::str("reading file '%s'").ptr(), source.ptr());
            if (!formatted)
                throw nb::python_error();
            title = nb::steal(formatted);
        }
        stream = files_attr("open")(source, "rb");
        opened = true;
    } else if (host::is_instance(source, files_attr("FileType").ptr())) {
        stream = nb::borrow(source);
    } else {
        host::raise(PyExc_TypeError, "FileReader() expected iterable str or file type, but given %s found",
                    Py_TYPE(source.ptr())->tp_name);
    }
    try {
        nb::object max_count = files_attr("rawsize")(stream);
        nb::object counter = new_counter(title, max_count, refresh, force);
        FileReader &r = reader_of(self);
        r.counter.set(counter);
        adopt_source(r, stream, opened, opened ? source : nb::none());
    } catch (...) {
        // A file opened here must not stay open behind a failed constructor.
        if (opened) {
            PyObject *closed = PyObject_CallMethod(stream.ptr(), "close", nullptr);
            Py_XDECREF(closed);
            PyErr_Clear();
        }
        throw;
    }
}

nb::object new_reader(nb::handle source, nb::handle header, bool silent) {
    nb::object reader = host::new_instance<FileReader>(refs.reader_type);
    nb::object refresh = nb::float_(static_cast<double>(DEFAULT_REFRESH_INTERVAL));
    reader_init(reader, source, header, refresh, nb::bool_(false));
    if (silent)
        counter_of(reader_of(reader).counter.counter).silent = true;
    return reader;
}

// ---------------------------------------------------------------------------
// The reader's generators: read_byte_chunks, read_byte_lines and iteration.

enum class Step : unsigned char { chunks, byte_lines, text_lines };

struct ReaderGenerator {
    nb::object reader;
    // The reader's instance data when it is exactly a FileReader, whose
    // operations need no lookup for replacements.
    FileReader *plain = nullptr;
    nb::object block_size;
    Step step = Step::text_lines;
    bool done = false;

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(reader.ptr());
        Py_VISIT(block_size.ptr());
        return 0;
    }
    void clear() {
        done = true;
        plain = nullptr;
        host::drop(reader);
        host::drop(block_size);
    }
};

PyTypeObject *reader_generator_type = nullptr;

nb::object new_reader_generator(nb::handle reader, Step step, nb::handle block_size) {
    nb::object generator = host::new_instance<ReaderGenerator>(reader_generator_type);
    ReaderGenerator *g = nb::inst_ptr<ReaderGenerator>(generator);
    g->reader = nb::borrow(reader);
    if (Py_TYPE(reader.ptr()) == refs.reader_type)
        g->plain = nb::inst_ptr<FileReader>(reader);
    g->block_size = nb::borrow(block_size);
    g->step = step;
    return generator;
}

// The last step of readline(): one more line on the counter the reader has
// by now (a redraw may have closed it).
void count_line(FileReader &r) {
    if (SpeedCounter *counter = r.counter.plain) {
        counter->tally.add(1);
    } else if (!r.counter.absent()) {
        nb::object counter = r.counter.counter;
        counter_add(counter, 1);
    }
}

// An unforced view() of a plain counter: the interval test without a host
// call, the drawing when it passes.
void view_plain(SpeedCounter &counter, nb::handle owner) {
    double now = 0.0;
    if (pg::view_due(counter.tally, false, now))
        native_view(owner, false);
}

// The next text line of a plain FileReader over a read-ahead source with a
// plain counter or none: the same steps as readline(), without host calls
// per line.
nb::object held_text_line(FileReader &r) {
    std::string_view line = next_held_line(r);
    // Decoded before the view: drawing runs host code (the stream's write, the
    // header's text), which may close or read the reader and so release or
    // reuse the buffer the line lies in.
    nb::object decoded;
    if (!line.empty()) {
        decoded = nb::steal(PyUnicode_DecodeUTF8(line.data(), (Py_ssize_t)line.size(), "backslashreplace"));
        if (!decoded.is_valid())
            throw nb::python_error();
    }
    if (SpeedCounter *counter = r.counter.plain) {
        nb::object owner = r.counter.counter;
        if (r.position == Position::known)
            counter->tally.pos = r.refill_position - held_adjustment(r);
        view_plain(*counter, owner);
    }
    if (!decoded.is_valid())
        return nb::none();
    count_line(r);
    return decoded;
}

// The next text line of a plain FileReader over a source read line by line,
// with a plain counter or none: readline() without the lookups for
// replacements.
nb::object source_text_line(FileReader &r) {
    if (reader_closed(r))
        return nb::none();
    nb::object line = read_source_line(r, r.source);
    if (SpeedCounter *counter = r.counter.plain) {
        nb::object owner = r.counter.counter;
        try {
            unsigned long position = to_ulong(raw_position(r.source));
            counter->tally.pos = static_cast<long>(position);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception))
                throw;
        }
        view_plain(*counter, owner);
    }
    if (line.is_none() || host::length(line) == 0)
        return nb::none();
    count_line(r);
    return decode_line(line);
}

nb::object reader_generator_step(ReaderGenerator &g) {
    switch (g.step) {
        case Step::chunks:
            return reader_read(g.reader, g.block_size);
        case Step::byte_lines:
            return reader_read_byte_line(g.reader);
        case Step::text_lines:
            if (FileReader *r = g.plain; r && (r->counter.plain || r->counter.absent())) {
                if (r->refill == Refill::none)
                    return source_text_line(*r);
                // The read-ahead streams have no truth test of their own, so
                // an open source is one that is not None.
                if (r->position != Position::stale && !is_none_or_null(r->source))
                    return held_text_line(*r);
            }
            return reader_readline(g.reader);
    }
    return nb::none();
}

// One step of a reader generator: the next item, or null at the end.
PyObject *reader_generator_item(ReaderGenerator &g) {
    nb::object item = reader_generator_step(g);
    // The native readline() gives None, never an empty text, at the end.
    bool native_line = g.plain && g.step == Step::text_lines;
    if (!item.is_none() && (native_line || host::length(item) > 0))
        return item.release().ptr();
    g.done = true;
    reader_close(g.reader);
    return nullptr;
}

// ------------------------------------------------------------ the bindings

namespace {

// Destruction closes the reader (host/native.hpp).
constexpr char CLOSE_OPERATION[] = "korvo.common.progress.FileReader.close";
using Finalizer = host::ClosingFinalizer<reader_close, CLOSE_OPERATION>;

nb::object read(nb::handle self, nb::handle size) { return native_read(self, size); }
nb::object read_byte_line(nb::handle self) { return native_read_byte_line(self); }
nb::object readline(nb::handle self) { return native_readline(self); }
nb::object tell(nb::handle self) { return native_tell(reader_of(self)); }
void close(nb::handle self) { native_reader_close(self); }

nb::object read_byte_chunks(nb::handle self, nb::handle bs) {
    reader_of(self);
    return new_reader_generator(self, Step::chunks, bs);
}

nb::object read_byte_lines(nb::handle self) {
    reader_of(self);
    return new_reader_generator(self, Step::byte_lines, nb::none());
}

nb::object iter(nb::handle self) {
    reader_of(self);
    return new_reader_generator(self, Step::text_lines, nb::none());
}

nb::handle enter(nb::handle self) {
    reader_of(self);
    return self;
}

void exit(nb::handle self, nb::handle, nb::handle, nb::handle) { reader_close(self); }

nb::tuple reduce(nb::handle self) {
    FileReader &r = reader_of(self);
    if (r.ahead.held() > 0) {
        // The source pickles at its own position, past the bytes read ahead,
        // which are given back by seeking so that no byte is lost. Whether
        // the source pickles at all is settled first, by the host's pickling
        // of it: a source that cannot (a pipe among them) fails as such,
        // untouched.
        nb::module_::import_("pickle").attr("dumps")(r.source);
        if (r.ahead.held() > 0 && !is_none_or_null(r.source)) {
            r.source.attr("seek")(-static_cast<long>(r.ahead.held()), 1);
            r.ahead.clear();
            r.position = Position::stale;
        }
    }
    bool had_dict = false;
    nb::tuple state = host::with_instance_dict(self, pair_state(r.counter.counter, r.source), had_dict);
    return host::reduce(self, unpickle_function("_unpickle_FileReader"), READER_CHECKSUM, state, had_dict);
}

void setstate(nb::handle self, nb::handle state) { set_pair_state(self, state, refs.reader_type); }

constexpr std::tuple READER_METHODS{
    host::def<reader_init>(host::signature(
        "FileReader.__init__", {"self", "source", {"header", "''"}, {"refresh", "0.5"}, {"force", "False"}},
        "A reader of `source` (a path, opened here, or a file object) that counts what it reads on a status line "
        "headed by `header`.")),
    host::def<read>(host::signature("FileReader.read", {"self", "size"},
                                    "Reads up to `size` bytes (all that is left when None or negative).")),
    host::def<read_byte_line>(host::signature("FileReader.read_byte_line", {"self"},
                                              "Reads one line as bytes; None once the reader is closed.")),
    host::def<readline>(
        host::signature("FileReader.readline", {"self"},
                        "Reads one line as text (invalid UTF-8 as backslash escapes); None at the end of the input.")),
    host::def<tell>(host::signature("FileReader.tell", {"self"},
                                    "The raw position in the source (in the compressed file for gzip data).")),
    host::def<close>(host::signature("FileReader.close", {"self"}, "Ends the status line and closes the source.")),
    host::def<read_byte_chunks>(host::signature("FileReader.read_byte_chunks", {"self", {"bs", "10485760"}},
                                                "A generator of blocks of up to `bs` bytes; closes the reader at "
                                                "the end.")),
    host::def<read_byte_lines>(host::signature("FileReader.read_byte_lines", {"self"},
                                               "A generator of the lines as bytes; closes the reader at the end.")),
    host::def<iter>(host::signature("FileReader.__iter__", {"self"},
                                    "A generator of the lines as text; closes the reader at the end.")),
    host::def<enter>(host::signature("FileReader.__enter__", {"self"}, "Returns the reader.")),
    host::def<exit>(host::signature("FileReader.__exit__", {"self", "exception_type", "exception_value", "traceback"},
                                    "Closes the reader.")),
    host::def<reduce>(
        host::signature("FileReader.__reduce__", {"self"}, "Pickles the reader as its counter and its source.")),
    host::def<setstate>(host::signature("FileReader.__setstate__", {"self", "state"}, "Restores a pickled reader.")),
};

}  // namespace

void register_reader(nb::module_ &m) {
    auto cls = nb::class_<FileReader>(
        m, "FileReader", nb::type_slots(host::closing_slots<FileReader, reader_close, CLOSE_OPERATION>),
        "Reads a file, or a file object, and shows how far it has come on a status line.");
    refs.reader_type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    Finalizer::install(refs.reader_type);
    host::add_methods<READER_METHODS>(m, cls);
    host::remember_own_methods(cls, reader_ops, R_OPS);
    reader_generator_type = host::hidden_generator_type<ReaderGenerator, reader_generator_item>(m, "_ReaderGenerator");
}

// Declares the types of the generators' items to the accelerator package.
void declare_reader_generators(nb::handle buildshim) {
    nb::object cls = nb::borrow(reinterpret_cast<PyObject *>(refs.reader_type));
    nb::object bytes_type = nb::borrow(reinterpret_cast<PyObject *>(&PyBytes_Type));
    cls.attr("read_byte_chunks") = buildshim.attr("locals")(nb::arg("buf").none() = bytes_type)(
        cls.attr("read_byte_chunks"));
    cls.attr("read_byte_lines") = buildshim.attr("locals")(nb::arg("line").none() = bytes_type)(
        cls.attr("read_byte_lines"));
}

}  // namespace korvo::progress_module
