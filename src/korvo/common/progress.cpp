// korvo.common.progress: the throttled status line of long reading loops and
// the counting readers that feed it.
//
// SpeedCounter, FileReader and Iterator keep their fields in C++. Their
// overridable operations are called through dispatchers that run a host
// subclass's replacement when there is one, so the classes' own internal calls
// (add calling view, close calling reset, ...) reach overrides too. The next
// line of a reader and the next item of an iterator are tp_iternext slots of
// small native generator types.
#include <nanobind/nanobind.h>

#include "capi/compat.hpp"
#include "capi/progress.hpp"
#include "host/args.hpp"
#include "host/capi.hpp"
#include "host/entry.hpp"
#include "host/functions.hpp"
#include "host/handled.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"
#include "host/overrides.hpp"
#include "host/pickling.hpp"
#include "host/unraisable.hpp"
#include "host/version.hpp"
#include "progress/read_ahead.hpp"
#include "progress/status_line.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;
namespace host = korvo::host;
namespace pg = korvo::progress;
namespace compat_capi = korvo::capi::compat;
namespace progress_capi = korvo::capi::progress;
using host::truth;

namespace {

// ---------------------------------------------------------------------------
// Module constants, published in the C-level table.

PyObject *BACK_WHITE = Py_None;
long DEFAULT_BUFFER_SIZE = pg::DEFAULT_BUFFER_SIZE;
float DEFAULT_REFRESH_INTERVAL = pg::DEFAULT_REFRESH_INTERVAL;

constexpr long COUNTER_CHECKSUM = 0x42a7200;
constexpr char COUNTER_FIELDS[] =
    "color, count, force, header, last_count, last_time, max_count, pos, refresh, start_time";
constexpr long READER_CHECKSUM = 0x752354f;
constexpr char READER_FIELDS[] = "counter, source";

// Lines are read ahead in blocks of this size; the 10 MiB of
// DEFAULT_BUFFER_SIZE would only add memory, not speed.
constexpr size_t READ_AHEAD_BLOCK = size_t(1) << 20;

// What the module holds once loaded. Plain pointers, never released: the
// module lives as long as the interpreter.
struct Loaded {
    PyTypeObject *counter_type = nullptr;
    PyTypeObject *reader_type = nullptr;
    PyTypeObject *iterator_type = nullptr;
    PyObject *files = nullptr;
    PyObject *logger = nullptr;
    PyObject *put_color = nullptr;
    PyObject *iterable = nullptr;
    PyObject *get_quiet_status = nullptr;
    PyObject *readline_name = nullptr;
    PyObject *rawtell_name = nullptr;
    PyObject *default_color = nullptr;
    PyObject *empty = nullptr;
    PyObject *bytes_mode = nullptr;
    compat_capi::Conversion *bytes_to_str = nullptr;
    // Readers that refill from these types read ahead (see FileReader).
    PyObject *readinto1_types = nullptr;
    PyObject *readinto_types = nullptr;
};
Loaded L;

nb::object attr_of(PyObject *object, const char *name) { return nb::borrow(object).attr(name); }
nb::object files_attr(const char *name) { return attr_of(L.files, name); }

bool is_instance(nb::handle value, PyObject *type) {
    int result = PyObject_IsInstance(value.ptr(), type);
    if (result < 0)
        throw nb::python_error();
    return result != 0;
}

nb::object none_if_null(const nb::object &value) { return value.is_valid() ? value : nb::none(); }
bool is_none_or_null(const nb::object &value) { return !value.is_valid() || value.is_none(); }

// Counts and positions from host code: a fractional number is truncated
// toward zero, anything else must be an integer.
nb::object integral(nb::handle value) {
    PyObject *result = PyFloat_Check(value.ptr()) ? PyNumber_Long(value.ptr()) : PyNumber_Index(value.ptr());
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

unsigned long to_ulong(nb::handle value) {
    nb::object number = integral(value);
    unsigned long result = PyLong_AsUnsignedLong(number.ptr());
    if (result == static_cast<unsigned long>(-1) && PyErr_Occurred())
        throw nb::python_error();
    return result;
}

long to_long(nb::handle value) {
    nb::object number = integral(value);
    long result = PyLong_AsLong(number.ptr());
    if (result == -1 && PyErr_Occurred())
        throw nb::python_error();
    return result;
}

double to_double(nb::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return result;
}

void require_text_or_none(nb::handle value) {
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr()))
        host::raise_expected("str", value);
}

nb::str text(std::string_view s) {
    PyObject *result = PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size());
    if (!result)
        throw nb::python_error();
    return nb::steal<nb::str>(result);
}

// A field set to nothing before what it held is released, so that code run
// by the release never finds the field still pointing at it.
void drop(nb::object &field) { nb::object released = std::move(field); }

// The instance data of a native class, refusing other objects. Instances get
// their data when they are allocated (construct_new), so one whose
// constructor never ran has its fields at None and zero.
template <class T>
T &payload(nb::handle self, PyTypeObject *type) {
    if (!PyObject_TypeCheck(self.ptr(), type))
        host::raise(PyExc_TypeError, "descriptor for '%.200s' objects doesn't apply to a '%.200s' object",
                    type->tp_name, Py_TYPE(self.ptr())->tp_name);
    return *nb::inst_ptr<T>(self);
}

// The instance data for a constructor or a restore.
template <class T>
T &init_payload(nb::handle self, PyTypeObject *type) {
    if (!PyObject_TypeCheck(self.ptr(), type))
        host::raise(PyExc_TypeError, "descriptor '__init__' requires a '%.200s' object but received a '%.200s'",
                    type->tp_name, Py_TYPE(self.ptr())->tp_name);
    return *nb::inst_ptr<T>(self);
}

// A new instance of `type` (the native class or a host subclass of it) with
// its instance data in place.
template <class T>
nb::object new_instance(PyTypeObject *type) {
    nb::object self = nb::inst_alloc(nb::handle((PyObject *)type));
    new (nb::inst_ptr<T>(self)) T();
    nb::inst_mark_ready(self);
    return self;
}

// tp_new of the native classes.
template <class T>
PyObject *construct_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    try {
        return new_instance<T>(type).release().ptr();
    } catch (nb::python_error &error) {
        error.restore();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

// The cycle collector's view of the references held in instance data: each
// native class and generator type gives traverse() and clear().
template <class T>
int traverse_slot(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    return nb::inst_ready(self) ? nb::inst_ptr<T>(self)->traverse(visit, arg) : 0;
}

template <class T>
int clear_slot(PyObject *self) noexcept {
    if (nb::inst_ready(self))
        nb::inst_ptr<T>(self)->clear();
    return 0;
}

// ---------------------------------------------------------------------------
// Overridable operations (host/overrides.hpp) are looked up per call, so a
// host subclass's replacement also runs for the class's own internal calls.

using host::Operation;
using host::override_of;
using host::remember_natives;

// ---------------------------------------------------------------------------
// SpeedCounter

struct SpeedCounter {
    bool force = false;
    nb::object header;
    nb::object color;
    pg::Tally tally;
    // Set on the counters of readers that view() makes in quiet mode: they
    // count as usual and draw nothing.
    bool silent = false;

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(header.ptr());
        Py_VISIT(color.ptr());
        return 0;
    }
    void clear() {
        drop(header);
        drop(color);
    }
};

PyType_Slot counter_slots[] = {
    {Py_tp_new, (void *)construct_new<SpeedCounter>},
    {Py_tp_traverse, (void *)traverse_slot<SpeedCounter>},
    {Py_tp_clear, (void *)clear_slot<SpeedCounter>},
    {0, nullptr},
};

enum CounterOp { C_ADD, C_FLUSH, C_RESET, C_SET_COUNT, C_SET_POSITION, C_VIEW, C_OPS };
Operation counter_ops[C_OPS] = {{"add"}, {"flush"}, {"reset"}, {"set_count"}, {"set_position"}, {"view"}};

SpeedCounter &counter_of(nb::handle self) { return payload<SpeedCounter>(self, L.counter_type); }
bool counter_is_native(nb::handle counter) { return Py_TYPE(counter.ptr()) == L.counter_type; }

nb::object counter_override(nb::handle self, CounterOp op) {
    return override_of(self, L.counter_type, counter_ops[op]);
}

nb::object native_view(nb::handle self, bool flush);
void native_reset(nb::handle self, nb::handle refresh, nb::handle header, nb::handle force, nb::handle color);

nb::object counter_view(nb::handle self, bool flush = false) {
    if (nb::object replaced = counter_override(self, C_VIEW))
        return replaced(nb::bool_(flush));
    return native_view(self, flush);
}

nb::object counter_flush(nb::handle self) {
    if (nb::object replaced = counter_override(self, C_FLUSH))
        return replaced();
    counter_view(self, true);
    return nb::none();
}

nb::object counter_add(nb::handle self, unsigned long count, bool view = false) {
    if (nb::object replaced = counter_override(self, C_ADD))
        return replaced(count, nb::bool_(view));
    counter_of(self).tally.add(count);
    if (view)
        counter_view(self);
    return nb::none();
}

nb::object counter_set_count(nb::handle self, unsigned long count, bool view = false) {
    if (nb::object replaced = counter_override(self, C_SET_COUNT))
        return replaced(count, nb::bool_(view));
    counter_of(self).tally.count = static_cast<long>(count);
    if (view)
        counter_view(self);
    return nb::none();
}

nb::object counter_set_position(nb::handle self, unsigned long position, bool view = false) {
    if (nb::object replaced = counter_override(self, C_SET_POSITION))
        return replaced(position, nb::bool_(view));
    counter_of(self).tally.pos = static_cast<long>(position);
    if (view)
        counter_view(self);
    return nb::none();
}

// reset() through the table; null handles are absent arguments.
nb::object counter_reset(nb::handle self, nb::handle refresh = nb::handle(), nb::handle header = nb::handle(),
                         nb::handle force = nb::handle(), nb::handle color = nb::handle()) {
    if (nb::object replaced = counter_override(self, C_RESET)) {
        auto given = [](nb::handle h) { return h.is_valid() ? nb::borrow(h) : nb::none(); };
        return replaced(given(refresh), given(header), given(force), given(color));
    }
    native_reset(self, refresh, header, force, color);
    return nb::none();
}

// The stream of the status line, chosen afresh at each draw.
nb::object status_stream(const SpeedCounter &counter) {
    if (counter.silent)
        return nb::none();
    PyObject *err = PySys_GetObject("stderr");
    PyObject *out = PySys_GetObject("stdout");
    nb::object stderr_ = nb::borrow(err ? err : Py_None);
    nb::object stdout_ = nb::borrow(out ? out : Py_None);
    if (truth(stderr_.attr("isatty")()))
        return stderr_;
    if (truth(stdout_.attr("isatty")()))
        return stdout_;
    if (counter.force)
        return stderr_;
    return nb::none();
}

nb::object native_view(nb::handle self, bool flush) {
    SpeedCounter &counter = counter_of(self);
    double now = 0.0;
    if (!pg::view_due(counter.tally, flush, now))
        return nb::bool_(false);
    nb::object stream = status_stream(counter);
    if (!stream.is_none()) {
        double rate = counter.tally.rate(now);
        nb::object header_part = L.empty ? nb::borrow(L.empty) : nb::str("");
        if (counter.header.is_valid() && truth(counter.header)) {
            PyObject *formatted = PyUnicode_Format(nb::str("%s: ").ptr(), counter.header.ptr());
            if (!formatted)
                throw nb::python_error();
            header_part = nb::steal(formatted);
        }
        try {
            std::string timestamp = pg::local_timestamp(now);
            stream.attr("write")(nb::str("\r"));
            unsigned long elapsed = 0;
            if (!pg::elapsed_seconds(now, counter.tally.start_time, elapsed))
                host::raise(PyExc_OverflowError, "can't convert negative value to unsigned long");
            nb::object line = text("[" + timestamp + "] ") + header_part +
                              text(pg::status_tail(counter.tally, elapsed, rate));
            line = nb::borrow(L.put_color)(line, none_if_null(counter.color));
            stream.attr("write")(line);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception))
                throw;
            host::log_exception(L.logger, error);
        }
    }
    counter.tally.mark_drawn(now);
    return nb::bool_(true);
}

void native_reset(nb::handle self, nb::handle refresh, nb::handle header, nb::handle force, nb::handle color) {
    SpeedCounter &counter = counter_of(self);
    if (counter.tally.line_open()) {
        counter_flush(self);
        nb::object stream = status_stream(counter_of(self));
        if (!stream.is_none())
            stream.attr("write")(nb::str("\n"));
    }
    SpeedCounter &c = counter_of(self);
    c.tally.restart(pg::wall_clock());
    if (refresh.is_valid() && !refresh.is_none())
        c.tally.refresh = static_cast<float>(to_double(refresh));
    if (header.is_valid() && !header.is_none())
        c.header = nb::borrow(header);
    if (force.is_valid() && !force.is_none())
        c.force = truth(force);
    if (color.is_valid() && !color.is_none()) {
        require_text_or_none(color);
        c.color = nb::borrow(color);
    }
}

void counter_init(nb::handle self, nb::handle header, nb::handle max_count, nb::handle refresh, nb::handle force,
                  nb::handle color) {
    SpeedCounter &counter = init_payload<SpeedCounter>(self, L.counter_type);
    counter.tally.refresh = static_cast<float>(to_double(refresh));
    counter.header = nb::borrow(header);
    counter.tally.start_time = -1.0;
    counter.tally.last_time = -1.0;
    counter_reset(self);
    SpeedCounter &c = counter_of(self);
    c.force = truth(force);
    c.tally.max_count = to_long(max_count);
    require_text_or_none(color);
    c.color = nb::borrow(color);
}

// A plain SpeedCounter as the readers and pipe_view make it.
nb::object new_counter(nb::handle header, nb::handle max_count, nb::handle refresh, nb::handle force) {
    nb::object counter = new_instance<SpeedCounter>(L.counter_type);
    counter_init(counter, header, max_count, refresh, force, L.default_color);
    return counter;
}

nb::tuple counter_state(const SpeedCounter &c) {
    return nb::make_tuple(none_if_null(c.color), c.tally.count, nb::bool_(c.force), none_if_null(c.header),
                          c.tally.last_count, c.tally.last_time, c.tally.max_count, c.tally.pos,
                          static_cast<double>(c.tally.refresh), c.tally.start_time);
}

void counter_set_state(nb::handle self, nb::handle state_arg) {
    nb::tuple state = host::state_tuple(state_arg);
    if (state.size() < 10)
        host::raise(PyExc_IndexError, "tuple index out of range");
    nb::handle color = state[0];
    require_text_or_none(color);
    long count = to_long(state[1]);
    bool force = truth(state[2]);
    long last_count = to_long(state[4]);
    double last_time = to_double(state[5]);
    long max_count = to_long(state[6]);
    long pos = to_long(state[7]);
    float refresh = static_cast<float>(to_double(state[8]));
    double start_time = to_double(state[9]);
    SpeedCounter &c = init_payload<SpeedCounter>(self, L.counter_type);
    c.color = nb::borrow(color);
    c.tally.count = count;
    c.force = force;
    c.header = nb::borrow(state[3]);
    c.tally.last_count = last_count;
    c.tally.last_time = last_time;
    c.tally.max_count = max_count;
    c.tally.pos = pos;
    c.tally.refresh = refresh;
    c.tally.start_time = start_time;
    host::restore_instance_dict(self, state, 10);
}

// The counter a reader or iterator feeds, with its instance data at hand
// when it is a plain SpeedCounter, for the per-line and per-item paths.
struct CounterSlot {
    nb::object counter;
    SpeedCounter *plain = nullptr;

    void set(nb::handle value) {
        counter = nb::borrow(value);
        plain = counter_is_native(value) && nb::inst_ready(value) ? nb::inst_ptr<SpeedCounter>(value) : nullptr;
    }
    bool absent() const { return is_none_or_null(counter); }
    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(counter.ptr());
        return 0;
    }
    void clear() {
        plain = nullptr;
        drop(counter);
    }
};

// ---------------------------------------------------------------------------
// FileReader
//
// A stream the reader opened itself from a path is read by nobody else, so
// when it is of a type the host's own open and gzip opener make, it is read
// ahead in large blocks and lines are cut from that block here instead of
// asking the stream for each line. Everything the reader hands out comes from
// the block first, so reads of any kind stay in order. The raw position of a
// plain stream is its position less what is still held; a gzip stream's raw
// position runs ahead of its data anyway.
//
// A file object the caller handed over is read only as far as the reader
// hands out, one readline() per line, so that the caller can go on reading it
// where the reader stopped.

enum class Refill : unsigned char { none, readinto1, readinto };

// Whether the raw position after the last refill is known, unknown (the
// stream has none, as a pipe), or must be asked for again.
enum class Position : unsigned char { stale, known, unknown };

struct FileReader {
    CounterSlot counter;
    nb::object source;
    Refill refill = Refill::none;
    bool raw_is_source = false;
    Position position = Position::stale;
    long refill_position = 0;
    pg::ReadAhead ahead{READ_AHEAD_BLOCK};

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(source.ptr());
        return counter.traverse(visit, arg);
    }
    void clear() {
        counter.clear();
        refill = Refill::none;
        drop(source);
        ahead.clear();
    }
};

enum ReaderOp { R_CLOSE, R_READ, R_READ_BYTE_LINE, R_READLINE, R_TELL, R_OPS };
Operation reader_ops[R_OPS] = {{"close"}, {"read"}, {"read_byte_line"}, {"readline"}, {"tell"}};

FileReader &reader_of(nb::handle self) { return payload<FileReader>(self, L.reader_type); }

nb::object reader_override(nb::handle self, ReaderOp op) { return override_of(self, L.reader_type, reader_ops[op]); }

bool reader_closed(const FileReader &r) { return is_none_or_null(r.source) || !truth(r.source); }

// `opened`: the reader opened the source itself, and may read ahead.
void adopt_source(FileReader &r, nb::handle source, bool opened) {
    r.source = nb::borrow(source);
    r.ahead.clear();
    r.position = Position::stale;
    r.refill = Refill::none;
    r.raw_is_source = false;
    if (!opened)
        return;
    PyObject *type = (PyObject *)Py_TYPE(source.ptr());
    if (PySequence_Contains(L.readinto1_types, type) == 1)
        r.refill = Refill::readinto1;
    else if (PySequence_Contains(L.readinto_types, type) == 1)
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
    return host::checked(PyObject_VectorcallMethod(L.readline_name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// files.rawtell(source).
nb::object raw_position(nb::object source) {
    PyObject *args[] = {L.files, source.ptr()};
    return host::checked(PyObject_VectorcallMethod(L.rawtell_name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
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
    try {
        nb::object view = nb::steal(PyMemoryView_FromMemory(room, (Py_ssize_t)room_size, PyBUF_WRITE));
        if (!view.is_valid())
            throw nb::python_error();
        nb::object got;
        try {
            got = r.source.attr(r.refill == Refill::readinto1 ? "readinto1" : "readinto")(view);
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
    if (Py_TYPE(self.ptr()) == L.reader_type && r.refill != Refill::none && r.position != Position::stale) {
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

nb::object bytes_of(std::string_view s) {
    return host::checked(PyBytes_FromStringAndSize(s.data(), (Py_ssize_t)s.size()));
}

Py_ssize_t length_of(nb::handle value) {
    Py_ssize_t n = PyObject_Length(value.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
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
            nb::object rest = everything ? r.source.attr("read")(size)
                                         : r.source.attr("read")(wanted - static_cast<size_t>(length_of(held)));
            r.position = Position::stale;
            block = rest.is_none() ? held : held + rest;
        }
    } else {
        block = r.source.attr("read")(size);
        r.position = Position::stale;
    }
    bookkeeping(self, static_cast<long>(length_of(block)));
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
        line = source_readline(r.source);
    bookkeeping(self, countup ? static_cast<long>(length_of(line)) : -1);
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
    PyObject *decoded = L.bytes_to_str(line.ptr());
    if (!decoded)
        throw nb::python_error();
    return nb::steal(decoded);
}

nb::object native_readline(nb::handle self) {
    nb::object line = read_byte_line_raw(self, false);
    if (line.is_none() || length_of(line) == 0)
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
    init_payload<FileReader>(self, L.reader_type);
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
    } else if (is_instance(source, files_attr("FileType").ptr())) {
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
        adopt_source(r, stream, opened);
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
    nb::object reader = new_instance<FileReader>(L.reader_type);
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
        drop(reader);
        drop(block_size);
    }
};

PyTypeObject *reader_generator_type = nullptr;

nb::object new_reader_generator(nb::handle reader, Step step, nb::handle block_size) {
    nb::object generator = new_instance<ReaderGenerator>(reader_generator_type);
    ReaderGenerator *g = nb::inst_ptr<ReaderGenerator>(generator);
    g->reader = nb::borrow(reader);
    if (Py_TYPE(reader.ptr()) == L.reader_type)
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
    nb::object line = source_readline(r.source);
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
    if (line.is_none() || length_of(line) == 0)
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
    if (!item.is_none() && (native_line || length_of(item) > 0))
        return item.release().ptr();
    g.done = true;
    reader_close(g.reader);
    return nullptr;
}

PyObject *self_iter(PyObject *self) noexcept {
    Py_INCREF(self);
    return self;
}

// tp_iternext of a hidden generator type. A generator made by __new__ alone
// holds nothing and is exhausted; one that ended or failed yields no more.
template <class Generator, PyObject *(*Item)(Generator &)>
PyObject *generator_next(PyObject *self) noexcept {
    if (!nb::inst_ready(self))
        return nullptr;
    Generator &g = *nb::inst_ptr<Generator>(self);
    if (g.done)
        return nullptr;
    try {
        return Item(g);
    } catch (nb::python_error &error) {
        g.done = true;
        error.restore();
    } catch (const std::exception &error) {
        g.done = true;
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

template <class Generator, PyObject *(*Item)(Generator &)>
PyType_Slot generator_slots[] = {
    {Py_tp_iter, (void *)self_iter},
    {Py_tp_iternext, (void *)generator_next<Generator, Item>},
    {Py_tp_traverse, (void *)traverse_slot<Generator>},
    {Py_tp_clear, (void *)clear_slot<Generator>},
    {0, nullptr},
};

// Registers a generator type and takes it out of the module again: held for
// good, but no module attribute.
template <class Generator, PyObject *(*Item)(Generator &)>
PyTypeObject *hidden_generator_type(nb::module_ &m, const char *name) {
    auto cls = nb::class_<Generator>(m, name, nb::type_slots(generator_slots<Generator, Item>));
    auto *type = (PyTypeObject *)cls.inc_ref().ptr();
    nb::delattr(m, name);
    return type;
}

// ---------------------------------------------------------------------------
// Iterator

struct Iterator {
    CounterSlot counter;
    nb::object source;

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(source.ptr());
        return counter.traverse(visit, arg);
    }
    void clear() {
        counter.clear();
        drop(source);
    }
};

Iterator &iterator_of(nb::handle self) { return payload<Iterator>(self, L.iterator_type); }

void iterator_close(nb::handle self) {
    Iterator &it = iterator_of(self);
    if (is_none_or_null(it.source))
        return;
    if (!it.counter.absent()) {
        nb::object counter = it.counter.counter;
        counter_reset(counter);
    }
    Iterator &after = iterator_of(self);
    after.counter.set(nb::none());
    after.source = nb::none();
}

void iterator_init(nb::handle self, nb::handle source, nb::handle header, nb::handle refresh, nb::handle force,
                   nb::handle max_count) {
    init_payload<Iterator>(self, L.iterator_type);
    if (!is_instance(source, L.iterable))
        host::raise(PyExc_TypeError, "Iterator() expected iterable type, but %s found", Py_TYPE(source.ptr())->tp_name);
    iterator_of(self).source = nb::borrow(source);
    nb::object counter = new_counter(header, max_count, refresh, force);
    iterator_of(self).counter.set(counter);
}

struct IteratorGenerator {
    nb::object wrapper;
    Iterator *wrapper_data = nullptr;
    nb::object items;  // iter(source), taken at the first step
    bool started = false;
    bool done = false;

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(wrapper.ptr());
        Py_VISIT(items.ptr());
        return 0;
    }
    void clear() {
        done = true;
        wrapper_data = nullptr;
        drop(wrapper);
        drop(items);
    }
};

PyTypeObject *iterator_generator_type = nullptr;

// One step of an iterator generator: the next item, or null at the end.
PyObject *iterator_generator_item(IteratorGenerator &g) {
    if (!g.started) {
        g.started = true;
        Iterator &it = iterator_of(g.wrapper);
        if (!is_none_or_null(it.source)) {
            nb::object source = it.source;
            PyObject *items = PyObject_GetIter(source.ptr());
            if (!items)
                throw nb::python_error();
            g.items = nb::steal(items);
        }
    }
    // Held for the call: host code it runs may step this generator to
    // the end, which lets go of g.items while the iterator is still busy.
    nb::object items = g.items;
    PyObject *item = items.is_valid() ? Py_TYPE(items.ptr())->tp_iternext(items.ptr()) : nullptr;
    if (!item) {
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_StopIteration))
                throw nb::python_error();
            PyErr_Clear();
        }
        g.done = true;
        drop(g.items);
        iterator_close(g.wrapper);
        return nullptr;
    }
    nb::object held = nb::steal(item);
    const CounterSlot &slot = g.wrapper_data->counter;
    if (SpeedCounter *counter = slot.plain) {
        counter->tally.add(1);
        double now = 0.0;
        if (pg::view_due(counter->tally, false, now)) {
            nb::object owner = slot.counter;
            native_view(owner, false);
        }
    } else if (!slot.absent()) {
        nb::object counter = slot.counter;
        counter_add(counter, 1, true);
    }
    return held.release().ptr();
}

// ---------------------------------------------------------------------------
// Destruction of readers and iterators closes them. The finaliser runs while
// the object is still whole; the native deallocator is wrapped to call it,
// since only subclasses made by host code would otherwise run it.

destructor native_reader_dealloc = nullptr;
destructor native_iterator_dealloc = nullptr;

void reader_finalize(PyObject *self) noexcept {
    if (!nb::inst_ready(self))
        return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    host::run_reporting("korvo.common.progress.FileReader.close", [&] { reader_close(self); });
    PyErr_Restore(type, value, traceback);
}

void iterator_finalize(PyObject *self) noexcept {
    if (!nb::inst_ready(self))
        return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    host::run_reporting("korvo.common.progress.Iterator.close", [&] { iterator_close(self); });
    PyErr_Restore(type, value, traceback);
}

void reader_dealloc(PyObject *self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return;
    native_reader_dealloc(self);
}

void iterator_dealloc(PyObject *self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return;
    native_iterator_dealloc(self);
}

PyType_Slot reader_slots[] = {
    {Py_tp_new, (void *)construct_new<FileReader>},
    {Py_tp_traverse, (void *)traverse_slot<FileReader>},
    {Py_tp_clear, (void *)clear_slot<FileReader>},
    {Py_tp_finalize, (void *)reader_finalize},
    {0, nullptr},
};
PyType_Slot iterator_slots[] = {
    {Py_tp_new, (void *)construct_new<Iterator>},
    {Py_tp_traverse, (void *)traverse_slot<Iterator>},
    {Py_tp_clear, (void *)clear_slot<Iterator>},
    {Py_tp_finalize, (void *)iterator_finalize},
    {0, nullptr},
};

// ---------------------------------------------------------------------------
// Pickling of readers and iterators, which share their pickled form:
// (counter, source).

nb::tuple pair_state(nb::handle counter, nb::handle source) {
    return nb::make_tuple(counter.is_valid() ? nb::borrow(counter) : nb::none(),
                          source.is_valid() ? nb::borrow(source) : nb::none());
}

void set_pair_state(nb::handle self, nb::handle state_arg, PyTypeObject *type) {
    nb::tuple state = host::state_tuple(state_arg);
    if (state.size() < 2)
        host::raise(PyExc_IndexError, "tuple index out of range");
    nb::handle counter = state[0];
    if (!counter.is_none() && !PyObject_TypeCheck(counter.ptr(), L.counter_type))
        host::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(counter.ptr())->tp_name,
                    "korvo.common.progress.SpeedCounter");
    if (type == L.reader_type) {
        FileReader &r = init_payload<FileReader>(self, type);
        r.counter.set(counter);
        adopt_source(r, state[1], false);
    } else {
        Iterator &it = init_payload<Iterator>(self, type);
        it.counter.set(counter);
        it.source = nb::borrow(state[1]);
    }
    host::restore_instance_dict(self, state, 2);
}

nb::object restore_pair(nb::handle cls, nb::handle checksum, nb::handle state, PyTypeObject *type) {
    host::check_checksum(checksum, READER_CHECKSUM, READER_FIELDS);
    nb::object self = nb::borrow((PyObject *)type).attr("__new__")(cls);
    if (!state.is_none())
        set_pair_state(self, state, type);
    return self;
}

nb::object unpickle_function(const char *name) {
    return nb::module_::import_(progress_capi::MODULE).attr(name);
}

// ---------------------------------------------------------------------------
// view, open and pipe_view

nb::object make_view(nb::handle source, nb::handle header, long max_count, bool env) {
    bool quiet = env && truth(nb::borrow(L.get_quiet_status)());
    bool is_path = PyUnicode_Check(source.ptr());
    if (quiet) {
        if (is_path || is_instance(source, files_attr("FileType").ptr())) {
            nb::object title = nb::borrow(header);
            if (!truth(title))
                title = nb::str("reading file '{}'").format(source);
            return new_reader(source, title, true);
        }
        return nb::borrow(source);
    }
    if (PyObject_TypeCheck(source.ptr(), L.reader_type) || PyObject_TypeCheck(source.ptr(), L.iterator_type))
        return nb::borrow(source);
    // A bytes value stands for a path too: the reader refuses it with its own
    // message rather than iterating its byte values.
    if (is_path || PyBytes_Check(source.ptr()) || is_instance(source, files_attr("FileType").ptr())) {
        nb::object title = nb::borrow(header);
        if (!truth(title))
            title = nb::str("reading file '{}'").format(source);
        return new_reader(source, title, false);
    }
    if (is_instance(source, L.iterable)) {
        nb::object title = nb::borrow(header);
        if (!truth(title))
            title = nb::str("iterating");
        if (max_count < 0 && nb::hasattr(source, "__len__"))
            max_count = static_cast<long>(length_of(source));
        nb::object wrapper = new_instance<Iterator>(L.iterator_type);
        iterator_init(wrapper, source, title, nb::float_(static_cast<double>(DEFAULT_REFRESH_INTERVAL)),
                      nb::bool_(false), nb::int_(max_count));
        return wrapper;
    }
    host::raise(PyExc_TypeError, "view() expected file or iterable type, but %s found", Py_TYPE(source.ptr())->tp_name);
}

nb::object open_reader(nb::handle path, nb::handle header) {
    host::require_exact(header, &PyUnicode_Type, "header");
    return new_reader(path, header, false);
}

Py_ssize_t newline_count(nb::handle block) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(block.ptr(), &data, &size) < 0)
        throw nb::python_error();
    Py_ssize_t count = 0;
    for (const char *p = data, *end = data + size; (p = static_cast<const char *>(memchr(p, '\n', end - p))); ++p)
        ++count;
    return count;
}

void close_all(nb::handle inputs) {
    for (nb::handle input : inputs) {
        PyObject *closed = PyObject_CallMethod(input.ptr(), "close", nullptr);
        Py_XDECREF(closed);
        PyErr_Clear();
    }
}

nb::object run_pipe_view(nb::handle filepaths, nb::handle mode, nb::handle header, float refresh, nb::handle outfunc) {
    host::require_exact(header, &PyUnicode_Type, "header");
    // A callable receives the blocks in place of the standard output; a true
    // value that cannot take them would lose the data.
    bool to_outfunc = PyCallable_Check(outfunc.ptr());
    if (!to_outfunc && truth(outfunc))
        host::raise(PyExc_TypeError, "outfunc must be callable or None, not %.200s", Py_TYPE(outfunc.ptr())->tp_name);
    if (refresh < 0)
        refresh = DEFAULT_REFRESH_INTERVAL;

    nb::list inputs;
    nb::object paths = PyUnicode_Check(filepaths.ptr()) ? nb::object(nb::make_tuple(filepaths)) : nb::borrow(filepaths);
    try {
        for (nb::handle path : paths)
            inputs.append(files_attr("open")(path, "rb"));
    } catch (...) {
        close_all(inputs);
        throw;
    }
    bool opened = inputs.size() > 0;

    nb::object max_count = nb::int_(-1);
    // The size on disk of each input. While all are known, the position
    // follows the raw position of the input being read, so that a gzip input,
    // which delivers more bytes than it holds on disk, still ends at 100%.
    std::vector<long> sizes;
    if (opened) {
        try {
            nb::object rawsize = files_attr("rawsize");
            nb::object total = nb::int_(0);
            for (nb::handle input : inputs) {
                nb::object size = rawsize(input);
                total = total + size;
                sizes.push_back(PyLong_Check(size.ptr()) ? PyLong_AsLong(size.ptr()) : -1);
                PyErr_Clear();
            }
            max_count = total;
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) {
                close_all(inputs);
                throw;
            }
            attr_of(L.logger, "debug")(host::exception_object(error));
            max_count = nb::int_(0);
            sizes.clear();
        }
    } else {
        inputs.append(files_attr("bin_stdin"));
    }
    bool raw_positions = !sizes.empty();
    for (long size : sizes)
        raw_positions = raw_positions && size >= 0;

    auto finish = [&] {
        if (opened)
            close_all(inputs);
    };
    try {
        nb::object counter = new_counter(header, max_count, nb::float_(static_cast<double>(refresh)), nb::bool_(false));
        bool count_bytes = nb::str("bytes").equal(mode);
        bool count_lines = !count_bytes && nb::str("lines").equal(mode);
        unsigned long delta = 1;
        long done = 0;  // the sizes of the inputs read to their end
        size_t index = 0;
        for (nb::handle input : inputs) {
            for (;;) {
                nb::object block = input.attr("read")(DEFAULT_BUFFER_SIZE);
                Py_ssize_t length = length_of(block);
                if (count_bytes)
                    delta = static_cast<unsigned long>(length);
                else if (count_lines)
                    delta = static_cast<unsigned long>(newline_count(block));
                if (length == 0)
                    break;
                if (to_outfunc)
                    nb::borrow(outfunc)(block);
                else
                    files_attr("bin_stdout").attr("write")(block);
                counter_add(counter, delta);
                unsigned long position =
                    static_cast<unsigned long>(counter_of(counter).tally.pos) + static_cast<unsigned long>(length);
                if (raw_positions) {
                    try {
                        position = static_cast<unsigned long>(done + to_long(files_attr("rawtell")(input)));
                    } catch (nb::python_error &error) {
                        if (!error.matches(PyExc_Exception))
                            throw;
                        raw_positions = false;
                    }
                }
                counter_set_position(counter, position);
                counter_view(counter);
            }
            if (raw_positions)
                done += sizes[index];
            ++index;
        }
        counter_reset(counter);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return nb::none();
}

// ---------------------------------------------------------------------------
// The C-level table's functions: a new reference, or NULL with the error set.

nb::object about_of(nb::handle num, bool show_bytes) { return text(pg::about(to_double(num), show_bytes)); }

PyObject *format_time_entry(unsigned long seconds) {
    return host::entry_result([&] { return nb::object(text(pg::format_time(seconds))); });
}

PyObject *about_entry(PyObject *num, int const *show_bytes) {
    return host::entry_result([&] { return about_of(num, show_bytes ? *show_bytes != 0 : false); });
}

PyObject *open_entry(PyObject *path, PyObject *header) {
    return host::entry_result([&] { return open_reader(path, header ? nb::handle(header) : nb::handle(L.empty)); });
}

PyObject *pipe_view_entry(PyObject *filepaths, PyObject *mode, PyObject *header, float const *refresh,
                          PyObject *outfunc) {
    return host::entry_result([&] {
        return run_pipe_view(filepaths, mode ? nb::object(nb::borrow(mode)) : nb::object(nb::str("bytes")),
                             header ? nb::handle(header) : nb::handle(Py_None),
                             refresh ? *refresh : DEFAULT_REFRESH_INTERVAL, outfunc ? outfunc : Py_None);
    });
}

PyObject *view_entry(PyObject *source, PyObject *header, long const *max_count, int const *env) {
    return host::entry_result([&] {
        return make_view(source, header ? header : Py_None, max_count ? *max_count : -1, env ? *env != 0 : true);
    });
}

// ---------------------------------------------------------------------------
// Module-level functions, called like functions written in the host language.

using host::call_with;

nb::handle or_default(PyObject *given, nb::handle fallback) { return given ? nb::handle(given) : fallback; }

constexpr const char *VIEW_NAMES[] = {"source", "header", "max_count", "env"};
const host::Parameters VIEW_PARAMETERS{"view", VIEW_NAMES, 4, 1};

PyObject *view_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return call_with<4>(VIEW_PARAMETERS, args, nargsf, kwnames, [](PyObject **a) {
        return make_view(a[0], or_default(a[1], Py_None), a[2] ? to_long(a[2]) : -1, a[3] ? truth(a[3]) : true);
    });
}

constexpr const char *OPEN_NAMES[] = {"path", "header"};
const host::Parameters OPEN_PARAMETERS{"open", OPEN_NAMES, 2, 1};

PyObject *open_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return call_with<2>(OPEN_PARAMETERS, args, nargsf, kwnames,
                        [](PyObject **a) { return open_reader(a[0], or_default(a[1], L.empty)); });
}

constexpr const char *PIPE_VIEW_NAMES[] = {"filepaths", "mode", "header", "refresh", "outfunc"};
const host::Parameters PIPE_VIEW_PARAMETERS{"pipe_view", PIPE_VIEW_NAMES, 5, 1};

PyObject *pipe_view_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return call_with<5>(PIPE_VIEW_PARAMETERS, args, nargsf, kwnames, [](PyObject **a) {
        float refresh = a[3] ? static_cast<float>(to_double(a[3])) : DEFAULT_REFRESH_INTERVAL;
        return run_pipe_view(a[0], a[1] ? nb::handle(a[1]) : nb::handle(L.bytes_mode), or_default(a[2], Py_None),
                             refresh, or_default(a[4], Py_None));
    });
}

constexpr const char *BYTES_TO_STR_NAMES[] = {"b"};
const host::Parameters BYTES_TO_STR_PARAMETERS{"bytes_to_str", BYTES_TO_STR_NAMES, 1, 1};

PyObject *bytes_to_str_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return call_with<1>(BYTES_TO_STR_PARAMETERS, args, nargsf, kwnames, [](PyObject **a) {
        host::require_exact(a[0], &PyBytes_Type, "b");
        PyObject *converted = L.bytes_to_str(a[0]);
        if (!converted)
            throw nb::python_error();
        return nb::steal(converted);
    });
}

constexpr const char *UNPICKLE_NAMES[] = {"cls", "checksum", "state"};
const host::Parameters UNPICKLE_COUNTER_PARAMETERS{"_unpickle_SpeedCounter", UNPICKLE_NAMES, 3, 3};
const host::Parameters UNPICKLE_READER_PARAMETERS{"_unpickle_FileReader", UNPICKLE_NAMES, 3, 3};
const host::Parameters UNPICKLE_ITERATOR_PARAMETERS{"_unpickle_Iterator", UNPICKLE_NAMES, 3, 3};

PyObject *unpickle_counter_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return call_with<3>(UNPICKLE_COUNTER_PARAMETERS, args, nargsf, kwnames, [](PyObject **a) {
        host::check_checksum(a[1], COUNTER_CHECKSUM, COUNTER_FIELDS);
        nb::object self = nb::borrow((PyObject *)L.counter_type).attr("__new__")(nb::handle(a[0]));
        if (a[2] != Py_None)
            counter_set_state(self, a[2]);
        return self;
    });
}

PyObject *unpickle_reader_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return call_with<3>(UNPICKLE_READER_PARAMETERS, args, nargsf, kwnames,
                        [](PyObject **a) { return restore_pair(a[0], a[1], a[2], L.reader_type); });
}

PyObject *unpickle_iterator_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return call_with<3>(UNPICKLE_ITERATOR_PARAMETERS, args, nargsf, kwnames,
                        [](PyObject **a) { return restore_pair(a[0], a[1], a[2], L.iterator_type); });
}

constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef VIEW_DEF{"view", host::fastcall(view_call), FASTCALL,
                     "view(source, header=None, max_count=-1, env=True)\n--\n\n"
                     "A counting reader over a path, a file object or an iterable."};
PyMethodDef OPEN_DEF{"open", host::fastcall(open_call), FASTCALL,
                     "open(path, header='')\n--\n\nA FileReader over `path`."};
PyMethodDef PIPE_VIEW_DEF{"pipe_view", host::fastcall(pipe_view_call), FASTCALL,
                          "pipe_view(filepaths, mode='bytes', header=None, refresh=0.5, outfunc=None)\n--\n\n"
                          "Copies the files, or the standard input, to the standard output with a status line."};
PyMethodDef BYTES_TO_STR_DEF{"bytes_to_str", host::fastcall(bytes_to_str_call), FASTCALL,
                             "bytes_to_str(b)\n--\n\nUTF-8 text of `b`, invalid bytes as backslash escapes."};
PyMethodDef UNPICKLE_COUNTER_DEF{"_unpickle_SpeedCounter", host::fastcall(unpickle_counter_call), FASTCALL,
                                 nullptr};
PyMethodDef UNPICKLE_READER_DEF{"_unpickle_FileReader", host::fastcall(unpickle_reader_call), FASTCALL, nullptr};
PyMethodDef UNPICKLE_ITERATOR_DEF{"_unpickle_Iterator", host::fastcall(unpickle_iterator_call), FASTCALL,
                                  nullptr};

void publish_table(nb::module_ &m) {
    namespace capi = progress_capi;
    host::publish(m, "BACK_WHITE", &BACK_WHITE, capi::BACK_WHITE);
    host::publish(m, "DEFAULT_BUFFER_SIZE", &DEFAULT_BUFFER_SIZE, capi::DEFAULT_BUFFER_SIZE);
    host::publish(m, "DEFAULT_REFRESH_INTERVAL", &DEFAULT_REFRESH_INTERVAL, capi::DEFAULT_REFRESH_INTERVAL);
    host::publish<capi::FormatTime>(m, "format_time", &format_time_entry, capi::FORMAT_TIME);
    host::publish<capi::About>(m, "about", &about_entry, capi::ABOUT);
    host::publish<capi::Open>(m, "open", &open_entry, capi::OPEN);
    host::publish<capi::PipeView>(m, "pipe_view", &pipe_view_entry, capi::PIPE_VIEW);
    host::publish<capi::View>(m, "view", &view_entry, capi::VIEW);
}

}  // namespace

KORVO_MODULE(progress, m) {
    m.doc() = "Utilities for viewing I/O progress";
    L.empty = nb::str("").release().ptr();
    L.readline_name = PyUnicode_InternFromString("readline");
    L.rawtell_name = PyUnicode_InternFromString("rawtell");
    L.default_color = nb::str("green").release().ptr();
    L.bytes_mode = nb::str("bytes").release().ptr();

    publish_table(m);

    // SpeedCounter
    auto counter_cls = nb::class_<SpeedCounter>(m, "SpeedCounter", nb::type_slots(counter_slots));
    L.counter_type = (PyTypeObject *)counter_cls.ptr();
    nb::object default_refresh = nb::float_(static_cast<double>(pg::DEFAULT_REFRESH_INTERVAL));
    counter_cls
        .def("__init__", &counter_init, nb::arg("header").none() = "", nb::arg("max_count").none() = -1,
             nb::arg("refresh").none() = default_refresh, nb::arg("force").none() = false, nb::arg("color").none() = "green")
        .def(
            "add",
            [](nb::handle self, nb::handle count, nb::handle view) {
                unsigned long n = to_ulong(count);
                bool redraw = truth(view);
                counter_of(self).tally.add(n);
                if (redraw)
                    counter_view(self);
            },
            nb::arg("count").none() = 1, nb::arg("view").none() = false)
        .def(
            "set_count",
            [](nb::handle self, nb::handle count, nb::handle view) {
                unsigned long n = to_ulong(count);
                bool redraw = truth(view);
                counter_of(self).tally.count = static_cast<long>(n);
                if (redraw)
                    counter_view(self);
            },
            nb::arg("count").none(), nb::arg("view").none() = false)
        .def(
            "set_position",
            [](nb::handle self, nb::handle position, nb::handle view) {
                unsigned long n = to_ulong(position);
                bool redraw = truth(view);
                counter_of(self).tally.pos = static_cast<long>(n);
                if (redraw)
                    counter_view(self);
            },
            nb::arg("position").none(), nb::arg("view").none() = false)
        .def("flush", [](nb::handle self) { counter_view(self, true); })
        .def("view", [](nb::handle self, nb::handle flush) { return native_view(self, truth(flush)); },
             nb::arg("flush").none() = false)
        .def(
            "reset",
            [](nb::handle self, nb::handle refresh, nb::handle header, nb::handle force, nb::handle color) {
                native_reset(self, refresh, header, force, color);
            },
            nb::arg("refresh").none() = nb::none(), nb::arg("header").none() = nb::none(), nb::arg("force").none() = nb::none(),
            nb::arg("color").none() = nb::none())
        .def("__del__", [](nb::handle self) { counter_reset(self); })
        .def("__enter__", [](nb::handle self) { counter_of(self); return nb::borrow(self); })
        .def(
            "__exit__",
            [](nb::handle self, nb::handle, nb::handle, nb::handle) { counter_reset(self); },
            nb::arg("exception_type").none(), nb::arg("exception_value").none(), nb::arg("traceback").none())
        .def("__reduce__",
             [](nb::handle self) {
                 bool had_dict = false;
                 nb::tuple state = host::with_instance_dict(self, counter_state(counter_of(self)), had_dict);
                 return host::reduce(self, unpickle_function("_unpickle_SpeedCounter"), COUNTER_CHECKSUM, state,
                                     had_dict);
             })
        .def("__setstate__", [](nb::handle self, nb::handle state) { counter_set_state(self, state); },
             nb::arg("state").none())
        .def_prop_ro("force", [](nb::handle self) { return counter_of(self).force; })
        .def_prop_ro("header", [](nb::handle self) { return none_if_null(counter_of(self).header); })
        .def_prop_ro("refresh", [](nb::handle self) { return static_cast<double>(counter_of(self).tally.refresh); })
        .def_prop_ro("start_time", [](nb::handle self) { return counter_of(self).tally.start_time; })
        .def_prop_ro("last_time", [](nb::handle self) { return counter_of(self).tally.last_time; })
        .def_prop_ro("count", [](nb::handle self) { return counter_of(self).tally.count; })
        .def_prop_ro("pos", [](nb::handle self) { return counter_of(self).tally.pos; })
        .def_prop_ro("last_count", [](nb::handle self) { return counter_of(self).tally.last_count; })
        .def_prop_ro("max_count", [](nb::handle self) { return counter_of(self).tally.max_count; })
        .def_prop_ro("color", [](nb::handle self) { return none_if_null(counter_of(self).color); });
    remember_natives(counter_cls, counter_ops, C_OPS);
    // __del__ resets only when called by name: neither destruction nor the
    // collector may run it, for this class or for the subclasses host code
    // derives from it without a __del__ of their own.
    L.counter_type->tp_finalize = nullptr;
    PyObject *native_del = PyDict_GetItemString(L.counter_type->tp_dict, "__del__");
    nb::object init_subclass = nb::cpp_function(
        [native_del](nb::handle cls, nb::kwargs kwargs) {
            if (kwargs.size() > 0)
                host::raise(PyExc_TypeError, "%.200s.__init_subclass__() takes no keyword arguments",
                            ((PyTypeObject *)cls.ptr())->tp_name);
            auto *type = (PyTypeObject *)cls.ptr();
            if (_PyType_Lookup(type, nb::str("__del__").ptr()) == native_del)
                type->tp_finalize = nullptr;
        },
        nb::name("__init_subclass__"));
    counter_cls.attr("__init_subclass__") = nb::steal(PyClassMethod_New(init_subclass.ptr()));

    // FileReader
    auto reader_cls = nb::class_<FileReader>(m, "FileReader", nb::type_slots(reader_slots));
    L.reader_type = (PyTypeObject *)reader_cls.ptr();
    native_reader_dealloc = L.reader_type->tp_dealloc;
    L.reader_type->tp_dealloc = reader_dealloc;
    reader_cls
        .def("__init__", &reader_init, nb::arg("source").none(), nb::arg("header").none() = "",
             nb::arg("refresh").none() = default_refresh, nb::arg("force").none() = false)
        .def("read", [](nb::handle self, nb::handle size) { return native_read(self, size); }, nb::arg("size").none())
        .def("read_byte_line", [](nb::handle self) { return native_read_byte_line(self); })
        .def("readline", [](nb::handle self) { return native_readline(self); })
        .def("tell", [](nb::handle self) { return native_tell(reader_of(self)); })
        .def("close", [](nb::handle self) { native_reader_close(self); })
        .def(
            "read_byte_chunks",
            [](nb::handle self, nb::handle bs) {
                reader_of(self);
                return new_reader_generator(self, Step::chunks, bs);
            },
            nb::arg("bs").none() = DEFAULT_BUFFER_SIZE)
        .def("read_byte_lines",
             [](nb::handle self) {
                 reader_of(self);
                 return new_reader_generator(self, Step::byte_lines, nb::none());
             })
        .def("__iter__",
             [](nb::handle self) {
                 reader_of(self);
                 return new_reader_generator(self, Step::text_lines, nb::none());
             })
        .def("__enter__", [](nb::handle self) { reader_of(self); return nb::borrow(self); })
        .def(
            "__exit__",
            [](nb::handle self, nb::handle, nb::handle, nb::handle) { reader_close(self); },
            nb::arg("exception_type").none(), nb::arg("exception_value").none(), nb::arg("traceback").none())
        .def("__reduce__",
             [](nb::handle self) {
                 FileReader &r = reader_of(self);
                 if (r.ahead.held() > 0) {
                     // The source pickles at its own position, past the bytes
                     // read ahead, which are given back by seeking so that no
                     // byte is lost. Whether the source pickles at all is
                     // settled first, by the host's pickling of it: a source
                     // that cannot (a pipe among them) fails as such,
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
                 return host::reduce(self, unpickle_function("_unpickle_FileReader"), READER_CHECKSUM, state,
                                     had_dict);
             })
        .def("__setstate__", [](nb::handle self, nb::handle state) { set_pair_state(self, state, L.reader_type); },
             nb::arg("state").none());
    remember_natives(reader_cls, reader_ops, R_OPS);

    reader_generator_type = hidden_generator_type<ReaderGenerator, reader_generator_item>(m, "_ReaderGenerator");

    // Iterator
    auto iterator_cls = nb::class_<Iterator>(m, "Iterator", nb::type_slots(iterator_slots));
    L.iterator_type = (PyTypeObject *)iterator_cls.ptr();
    native_iterator_dealloc = L.iterator_type->tp_dealloc;
    L.iterator_type->tp_dealloc = iterator_dealloc;
    iterator_generator_type =
        hidden_generator_type<IteratorGenerator, iterator_generator_item>(m, "_IteratorGenerator");
    iterator_cls
        .def("__init__", &iterator_init, nb::arg("source").none(), nb::arg("header").none() = "",
             nb::arg("refresh").none() = default_refresh, nb::arg("force").none() = false, nb::arg("max_count").none() = -1)
        .def("__iter__",
             [](nb::handle self) {
                 iterator_of(self);
                 nb::object generator = new_instance<IteratorGenerator>(iterator_generator_type);
                 IteratorGenerator *g = nb::inst_ptr<IteratorGenerator>(generator);
                 g->wrapper = nb::borrow(self);
                 g->wrapper_data = &iterator_of(self);
                 return generator;
             })
        .def("__len__", [](nb::handle self) { return length_of(none_if_null(iterator_of(self).source)); })
        .def("__enter__", [](nb::handle self) { iterator_of(self); return nb::borrow(self); })
        .def(
            "__exit__",
            [](nb::handle self, nb::handle, nb::handle, nb::handle) { iterator_close(self); },
            nb::arg("exception_type").none(), nb::arg("exception_value").none(), nb::arg("traceback").none())
        .def("__reduce__",
             [](nb::handle self) {
                 Iterator &it = iterator_of(self);
                 bool had_dict = false;
                 nb::tuple state = host::with_instance_dict(self, pair_state(it.counter.counter, it.source), had_dict);
                 return host::reduce(self, unpickle_function("_unpickle_Iterator"), READER_CHECKSUM, state,
                                     had_dict);
             })
        .def("__setstate__", [](nb::handle self, nb::handle state) { set_pair_state(self, state, L.iterator_type); },
             nb::arg("state").none());

    host::add_function(m, &UNPICKLE_COUNTER_DEF);
    host::add_function(m, &UNPICKLE_READER_DEF);
    host::add_function(m, &UNPICKLE_ITERATOR_DEF);

    // The converters of compat for the host's major version.
    auto *py2_bytes_to_str = host::bind<compat_capi::Conversion>(compat_capi::MODULE, "py2_bytes_to_str",
                                                                 compat_capi::CONVERSION);
    auto *py3_bytes_to_str = host::bind<compat_capi::Conversion>(compat_capi::MODULE, "py3_bytes_to_str",
                                                                 compat_capi::CONVERSION);

    m.attr("Iterable") = nb::module_::import_("collections.abc").attr("Iterable");
    L.iterable = m.attr("Iterable").ptr();
    m.attr("datetime") = nb::module_::import_("datetime").attr("datetime");
    m.attr("sys") = nb::module_::import_("sys");
    m.attr("time") = nb::module_::import_("time");
    nb::module_ buildshim = nb::module_::import_("korvo.backends.buildshim");
    m.attr("buildshim") = buildshim;
    nb::module_ files = nb::module_::import_("korvo.common.files");
    m.attr("files") = files;
    L.files = files.ptr();
    nb::module_ logging = nb::module_::import_("korvo.common.logging");
    m.attr("logging") = logging;
    m.attr("put_color") = nb::module_::import_("korvo.common.colors").attr("put_color");
    L.put_color = m.attr("put_color").ptr();
    L.get_quiet_status = logging.attr("get_quiet_status").ptr();

    m.attr("logger") = logging.attr("getLogger")("korvo.common.progress");
    L.logger = m.attr("logger").ptr();

    m.attr("compat") = nb::module_::import_(compat_capi::MODULE);
    L.bytes_to_str = host::host_major_version() >= 3 ? py3_bytes_to_str : py2_bytes_to_str;
    host::add_function(m, &BYTES_TO_STR_DEF);
    BACK_WHITE = nb::str(pg::BACK_WHITE).release().ptr();

    // The stream types whose lines are cut from blocks read ahead.
    nb::module_ io = nb::module_::import_("io");
    L.readinto1_types = nb::make_tuple(io.attr("BufferedReader"), io.attr("BufferedRandom"), io.attr("BytesIO"),
                                       nb::module_::import_("gzip").attr("GzipFile"))
                            .release()
                            .ptr();
    L.readinto_types = nb::make_tuple(io.attr("FileIO")).release().ptr();

    nb::object reader_class = nb::borrow((PyObject *)L.reader_type);
    reader_class.attr("read_byte_chunks") = buildshim.attr("locals")(nb::arg("buf").none() = nb::borrow((PyObject *)&PyBytes_Type))(
        reader_class.attr("read_byte_chunks"));
    reader_class.attr("read_byte_lines") = buildshim.attr("locals")(nb::arg("line").none() = nb::borrow((PyObject *)&PyBytes_Type))(
        reader_class.attr("read_byte_lines"));

    host::add_function(m, &VIEW_DEF);
    host::add_function(m, &OPEN_DEF);
    host::add_function(m, &PIPE_VIEW_DEF);
}
