// The module functions of korvo.common.progress (view, open, bytes_to_str and
// the restores of pickled objects) and its C-level table.
#include "progress/module.hpp"

#include "host/capi.hpp"
#include "host/entry.hpp"
#include "host/functions.hpp"
#include "host/pickling.hpp"

namespace korvo::progress_module {

// ------------------------------------------------------------ pickling

nb::tuple pair_state(nb::handle counter, nb::handle source) {
    // The order, counter and then source, is what set_pair_state reads back. A null member is
    // stored as None, since a tuple cannot hold a null item.
    return nb::make_tuple(counter.is_valid() ? nb::borrow(counter) : nb::none(),
                          source.is_valid() ? nb::borrow(source) : nb::none());
}

// Shared by FileReader and Iterator. `type` is the native class whose payload is to be filled,
// while `self` may be an instance of a subclass of it.
void set_pair_state(nb::handle self, nb::handle state_arg, PyTypeObject *type) {
    nb::tuple state = host::state_tuple(state_arg);
    if (state.size() < 2)
        host::raise(PyExc_IndexError, "tuple index out of range");
    nb::handle counter = state[0];
    // None or a SpeedCounter, subclasses included, is accepted. The test comes before
    // init_payload, so a refused state leaves `self` untouched.
    if (!counter.is_none() && !PyObject_TypeCheck(counter.ptr(), refs.counter_type))
        host::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(counter.ptr())->tp_name,
                    "korvo.common.progress.SpeedCounter");
    if (type == refs.reader_type) {
        FileReader &r = host::init_payload<FileReader>(self, type);
        r.counter.set(counter);
        adopt_source(r, state[1], false, nb::none());
    } else {
        Iterator &it = host::init_payload<Iterator>(self, type);
        it.counter.set(counter);
        it.source = nb::borrow(state[1]);
    }
    // Items 0 and 1 are the pair, so anything kept from the instance's `__dict__` starts at index
    // 2.
    host::restore_instance_dict(self, state, 2);
}

// One checksum and one field list cover both classes, because both pickle the same pair. The check
// comes first, so a mismatch creates no object.
nb::object restore_pair(nb::handle cls, nb::handle checksum, nb::handle state, PyTypeObject *type) {
    host::check_checksum(checksum, READER_CHECKSUM, READER_FIELDS);
    // Calls the native class's `__new__` with the pickled class, which gives an instance of that
    // class, possibly a subclass, without running `__init__`.
    nb::object self = nb::borrow((PyObject *)type).attr("__new__")(cls);
    // With a None state the object is returned as `__new__` made it, and filling it is left to a
    // later `__setstate__`.
    if (!state.is_none())
        set_pair_state(self, state, type);
    return self;
}

// Fetches the function as an attribute of the imported module, because pickle records a function
// by its module and name and must find the same object there.
nb::object unpickle_function(const char *name) {
    return nb::module_::import_(progress_capi::MODULE).attr(name);
}


// ------------------------------------------------------------ view and open

nb::object make_view(nb::handle source, nb::handle header, long max_count, bool env) {
    // With `env` false the global quiet status is not even asked, so the caller gets the counting
    // view whatever that setting is.
    bool quiet = env && truth(nb::borrow(refs.get_quiet_status)());
    bool is_path = PyUnicode_Check(source.ptr());
    if (quiet) {
        // Quiet mode still wraps paths and file objects, so the caller gets a reader either way.
        // Other sources, lists for example, come back unwrapped, as nothing would be shown for
        // them.
        if (is_path || host::is_instance(source, files_attr("FileType").ptr())) {
            nb::object title = nb::borrow(header);
            // A header that is None or empty gets a default title: the path a.txt gives "reading
            // file 'a.txt'".
            if (!truth(title))
                title = nb::str("reading file '{}'").format(source);
            return new_reader(source, title, true);
        }
        return nb::borrow(source);
    }
    // An object that is already a reader or iterator of this module is returned as it is, which
    // avoids counting it twice. `header` and `max_count` have no effect on it.
    if (PyObject_TypeCheck(source.ptr(), refs.reader_type) || PyObject_TypeCheck(source.ptr(), refs.iterator_type))
        return nb::borrow(source);
    // A bytes value stands for a path too: the reader refuses it with its own
    // message rather than iterating its byte values.
    if (is_path || PyBytes_Check(source.ptr()) || host::is_instance(source, files_attr("FileType").ptr())) {
        nb::object title = nb::borrow(header);
        if (!truth(title))
            title = nb::str("reading file '{}'").format(source);
        return new_reader(source, title, false);
    }
    // This test has to follow the one for paths and files: a `str` is iterable as well and would
    // otherwise be walked character by character.
    if (host::is_instance(source, refs.iterable)) {
        nb::object title = nb::borrow(header);
        if (!truth(title))
            title = nb::str("iterating");
        // The length is asked only when no end was given. A list of three items with `max_count`
        // -1 gets 3, an explicit 10 stays 10, and a generator, which has no `__len__`, keeps -1
        // for unknown.
        if (max_count < 0 && nb::hasattr(source, "__len__"))
            max_count = static_cast<long>(host::length(source));
        nb::object wrapper = host::new_instance<Iterator>(refs.iterator_type);
        iterator_init(wrapper, source, title, nb::float_(static_cast<double>(DEFAULT_REFRESH_INTERVAL)),
                      nb::bool_(false), nb::int_(max_count));
        return wrapper;
    }
    // Reached only by a source that is no path, file or iterable; for the number 5 the message
    // ends in "but int found".
    host::raise(PyExc_TypeError, "view() expected file or iterable type, but %s found", Py_TYPE(source.ptr())->tp_name);
}

nb::object open_reader(nb::handle path, nb::handle header) {
    // Stricter than make_view, which accepts None and makes up a title: here the header has to be
    // a `str`.
    host::require_exact(header, &PyUnicode_Type, "header");
    return new_reader(path, header, false);
}


// ------------------------------------------------------------ the C-level table
// Its functions give a new reference, or NULL with the error set.

nb::object about_of(nb::handle num, bool show_bytes) { return text(pg::about(to_double(num), show_bytes)); }

// The work runs inside the callable given to entry_result, so an exception thrown by text()
// becomes a null return and does not leave a C-level function.
PyObject *format_time_entry(unsigned long seconds) {
    return host::entry_result([&] { return nb::object(text(pg::format_time(seconds))); });
}

// Optional arguments arrive as pointers, which keeps "not given" (null) apart from a given zero.
// Both mean false here, but not in view_entry, where a missing `env` means true.
PyObject *about_entry(PyObject *num, int const *show_bytes) {
    return host::entry_result([&] { return about_of(num, show_bytes ? *show_bytes != 0 : false); });
}

PyObject *open_entry(PyObject *path, PyObject *header) {
    return host::entry_result([&] { return open_reader(path, header ? nb::handle(header) : nb::handle(refs.empty)); });
}

// The values used for null arguments have to agree with the defaults in the `pipe_view` signature
// below, so that C and Python callers get the same behaviour.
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


// Module set-up calls this first, before the references to other modules are filled in. Only
// addresses are handed out here, and none of the functions is run.
void publish_table(nb::module_ &m) {
    namespace capi = progress_capi;
    // Publishes the address of the variable, not its value. Module set-up assigns the string
    // later, and a reader going through the pointer then sees it.
    host::publish(m, "BACK_WHITE", &BACK_WHITE, capi::BACK_WHITE);
    host::publish(m, "DEFAULT_BUFFER_SIZE", &DEFAULT_BUFFER_SIZE, capi::DEFAULT_BUFFER_SIZE);
    host::publish(m, "DEFAULT_REFRESH_INTERVAL", &DEFAULT_REFRESH_INTERVAL, capi::DEFAULT_REFRESH_INTERVAL);
    host::publish<capi::FormatTime>(m, "format_time", &format_time_entry, capi::FORMAT_TIME);
    host::publish<capi::About>(m, "about", &about_entry, capi::ABOUT);
    host::publish<capi::Open>(m, "open", &open_entry, capi::OPEN);
    host::publish<capi::PipeView>(m, "pipe_view", &pipe_view_entry, capi::PIPE_VIEW);
    host::publish<capi::View>(m, "view", &view_entry, capi::VIEW);
}

// ------------------------------------------------------------ the bindings

nb::object view(nb::handle source, nb::handle header, nb::handle max_count, bool env) {
    // `max_count` arrives as a host object and is converted first, so a bad value raises before
    // the source is examined.
    return make_view(source, header, to_long(max_count), env);
}

nb::object open(nb::handle path, nb::handle header) { return open_reader(path, header); }

nb::object pipe_view(nb::handle filepaths, nb::handle mode, nb::handle header, nb::handle refresh,
                     nb::handle outfunc) {
    return run_pipe_view(filepaths, mode, header, static_cast<float>(to_double(refresh)), outfunc);
}

nb::object bytes_to_str(nb::handle b) {
    // Only an exact `bytes` object goes on to the converter, which is a plain C function pointer.
    host::require_exact(b, &PyBytes_Type, "b");
    // import_dependencies picks the converter by the host's major version, so this function is
    // registered only after that step. A null result is turned into an exception by checked().
    return host::checked(refs.bytes_to_str(b.ptr()));
}

nb::object unpickle_counter(nb::handle cls, nb::handle checksum, nb::handle state) {
    host::check_checksum(checksum, COUNTER_CHECKSUM, COUNTER_FIELDS);
    // Goes through the native `__new__` with the pickled class, so a subclass instance comes back
    // without its `__init__` running and starting a new count.
    nb::object self = nb::borrow(reinterpret_cast<PyObject *>(refs.counter_type)).attr("__new__")(cls);
    if (!state.is_none())
        counter_set_state(self, state);
    return self;
}

// The native type is passed besides `cls`, because `cls` may be a subclass and cannot tell
// restore_pair which payload to fill.
nb::object unpickle_reader(nb::handle cls, nb::handle checksum, nb::handle state) {
    return restore_pair(cls, checksum, state, refs.reader_type);
}

nb::object unpickle_iterator(nb::handle cls, nb::handle checksum, nb::handle state) {
    return restore_pair(cls, checksum, state, refs.iterator_type);
}

constexpr std::tuple VIEW_FUNCTIONS{
    host::def<view>(host::signature("view", {"source", {"header", "None"}, {"max_count", "-1"}, {"env", "True"}},
                                    "A counting reader over a path, a file object or an iterable.")),
    host::def<open>(host::signature("open", {"path", {"header", "''"}}, "A FileReader over `path`.")),
    host::def<pipe_view>(host::signature(
        "pipe_view", {"filepaths", {"mode", "'bytes'"}, {"header", "None"}, {"refresh", "0.5"}, {"outfunc", "None"}},
        "Copies the files, or the standard input, to the standard output with a status line.")),
};
// Kept out of the tuples because it is registered on its own, after the converter is chosen and
// before the view functions.
constexpr auto BYTES_TO_STR = host::signature("bytes_to_str", {"b"},
                                              "UTF-8 text of `b`, invalid bytes as backslash escapes.");
// These names are stored in pickles and looked up by unpickle_function, as with
// "_unpickle_SpeedCounter" in the counter's `__reduce__`. Renaming one breaks that lookup and the
// loading of existing pickles.
constexpr std::tuple UNPICKLE_FUNCTIONS{
    host::def<unpickle_counter>(
        host::signature("_unpickle_SpeedCounter", {"cls", "checksum", "state"}, "Rebuilds a pickled SpeedCounter.")),
    host::def<unpickle_reader>(
        host::signature("_unpickle_FileReader", {"cls", "checksum", "state"}, "Rebuilds a pickled FileReader.")),
    host::def<unpickle_iterator>(
        host::signature("_unpickle_Iterator", {"cls", "checksum", "state"}, "Rebuilds a pickled Iterator.")),
};

void register_unpickle_functions(nb::module_ &m) {
    host::add_functions<UNPICKLE_FUNCTIONS>(m);
}

void register_bytes_to_str(nb::module_ &m) { host::add_function<BYTES_TO_STR, bytes_to_str>(m); }

// Called last in module set-up, when the quiet status, the files module and the reader and
// iterator types that make_view relies on are all in place.
void register_view_functions(nb::module_ &m) {
    host::add_functions<VIEW_FUNCTIONS>(m);
}

}  // namespace korvo::progress_module
