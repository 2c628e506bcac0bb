// What the files of korvo.common.progress share: the instance data of its
// classes, the references the module keeps, and the operations one file calls
// in another. progress.cpp registers the module; counter.cpp, reader.cpp and
// iterator.cpp bind SpeedCounter, FileReader and Iterator; functions.cpp the
// module functions and the C-level table; pipe_view.cpp pipe_view.
//
// SpeedCounter, FileReader and Iterator keep their fields in C++. Their
// overridable operations are called through dispatchers that run a host
// subclass's replacement when there is one, so the classes' own internal calls
// (add calling view, close calling reset, ...) reach overrides too. The next
// line of a reader and the next item of an iterator are tp_iternext slots of
// small native generator types.
#pragma once
#include <nanobind/nanobind.h>

#include "capi/compat.hpp"
#include "capi/progress.hpp"
#include "host/args.hpp"
#include "host/native.hpp"
#include "host/objects.hpp"
#include "host/whole_read.hpp"
#include "io/line_buffer.hpp"
#include "progress/status_line.hpp"

#include <string_view>

namespace korvo::progress_module {

namespace nb = nanobind;
namespace host = korvo::host;
namespace pg = korvo::progress;
namespace compat_capi = korvo::capi::compat;
namespace progress_capi = korvo::capi::progress;
using host::truth;

// Module constants, published in the C-level table.
inline PyObject *BACK_WHITE = Py_None;
inline long DEFAULT_BUFFER_SIZE = pg::DEFAULT_BUFFER_SIZE;
inline float DEFAULT_REFRESH_INTERVAL = pg::DEFAULT_REFRESH_INTERVAL;

constexpr long COUNTER_CHECKSUM = 0x42a7200;
constexpr char COUNTER_FIELDS[] =
    "color, count, force, header, last_count, last_time, max_count, pos, refresh, start_time";
constexpr long READER_CHECKSUM = 0x752354f;
constexpr char READER_FIELDS[] = "counter, source";

// Lines are read ahead in blocks of this size; the 10 MiB of
// DEFAULT_BUFFER_SIZE would only add memory, not speed.
constexpr size_t READ_AHEAD_BLOCK = size_t(1) << 20;

// What the module keeps once loaded (host/objects.hpp).
struct ModuleRefs {
    PyTypeObject *counter_type = nullptr;
    PyTypeObject *reader_type = nullptr;
    PyTypeObject *iterator_type = nullptr;
    host::ModuleRef files, logger, put_color, iterable, get_quiet_status;
    host::ModuleRef readline_name, rawtell_name;
    host::ModuleRef default_color, empty;
    compat_capi::Conversion *bytes_to_str = nullptr;
    // Readers that refill from these types read ahead (see FileReader).
    host::ModuleRef readinto1_types, readinto_types;
    // SpeedCounter's own __del__, to tell a subclass that inherits it.
    host::ModuleRef native_del;
};
inline ModuleRefs refs;

inline nb::object files_attr(const char *name) { return refs.files.attr(name); }

inline nb::object none_if_null(const nb::object &value) { return value.is_valid() ? value : nb::none(); }
inline bool is_none_or_null(const nb::object &value) { return !value.is_valid() || value.is_none(); }

// Counts, positions and intervals from host code (host/args.hpp).
unsigned long to_ulong(nb::handle value);
long to_long(nb::handle value);
double to_double(nb::handle value);
void require_text_or_none(nb::handle value);
nb::str text(std::string_view s);
nb::object bytes_of(std::string_view s);

// ------------------------------------------------------------ SpeedCounter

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
        host::drop(header);
        host::drop(color);
    }
};

SpeedCounter &counter_of(nb::handle self);

// The overridable operations, through the table of replacements.
nb::object counter_view(nb::handle self, bool flush = false);
nb::object counter_add(nb::handle self, unsigned long count, bool view = false);
nb::object counter_set_position(nb::handle self, unsigned long position, bool view = false);
// Null handles are absent arguments.
nb::object counter_reset(nb::handle self, nb::handle refresh = nb::handle(), nb::handle header = nb::handle(),
                         nb::handle force = nb::handle(), nb::handle color = nb::handle());
// view() of the class itself.
nb::object native_view(nb::handle self, bool flush);

// A plain SpeedCounter as the readers and pipe_view make it.
nb::object new_counter(nb::handle header, nb::handle max_count, nb::handle refresh, nb::handle force);
// The restore of a pickled counter's fields.
void counter_set_state(nb::handle self, nb::handle state_arg);

// The counter a reader or iterator feeds, with its instance data at hand
// when it is a plain SpeedCounter, for the per-line and per-item paths.
struct CounterSlot {
    nb::object counter;
    SpeedCounter *plain = nullptr;

    void set(nb::handle value) {
        counter = nb::borrow(value);
        plain = Py_TYPE(value.ptr()) == refs.counter_type && nb::inst_ready(value) ? nb::inst_ptr<SpeedCounter>(value)
                                                                                   : nullptr;
    }
    bool absent() const { return is_none_or_null(counter); }
    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(counter.ptr());
        return 0;
    }
    void clear() {
        plain = nullptr;
        host::drop(counter);
    }
};

// -------------------------------------------------------------- FileReader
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
    korvo::io::LineBuffer ahead{READ_AHEAD_BLOCK};
    // Its end checked against the size of the source's file.
    host::WholeRead whole;

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(source.ptr());
        return counter.traverse(visit, arg);
    }
    void clear() {
        counter.clear();
        refill = Refill::none;
        host::drop(source);
        ahead.clear();
    }
};

FileReader &reader_of(nb::handle self);
// `opened`: the reader opened the source itself, and may read ahead.
// `path`: the path it was opened from, named should the file change while
// it is read (None: the source's own name).
void adopt_source(FileReader &r, nb::handle source, bool opened, nb::handle path);
nb::object new_reader(nb::handle source, nb::handle header, bool silent);

// ---------------------------------------------------------------- Iterator

struct Iterator {
    CounterSlot counter;
    nb::object source;

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(source.ptr());
        return counter.traverse(visit, arg);
    }
    void clear() {
        counter.clear();
        host::drop(source);
    }
};

void iterator_init(nb::handle self, nb::handle source, nb::handle header, nb::handle refresh, nb::handle force,
                   nb::handle max_count);

// ---------------------------------------------------------------- pickling

// Readers and iterators share their pickled form: (counter, source).
nb::tuple pair_state(nb::handle counter, nb::handle source);
void set_pair_state(nb::handle self, nb::handle state_arg, PyTypeObject *type);
nb::object unpickle_function(const char *name);

// ------------------------------------------------------------ registration

nb::object run_pipe_view(nb::handle filepaths, nb::handle mode, nb::handle header, float refresh,
                         nb::handle outfunc);

void register_counter(nb::module_ &m);
void register_reader(nb::module_ &m);
void declare_reader_generators(nb::handle buildshim);
void register_iterator(nb::module_ &m);
void publish_table(nb::module_ &m);
void register_unpickle_functions(nb::module_ &m);
void register_bytes_to_str(nb::module_ &m);
void register_view_functions(nb::module_ &m);

}  // namespace korvo::progress_module
