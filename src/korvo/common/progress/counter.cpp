// SpeedCounter: counts items, lines or bytes and draws the status line at
// most once per refresh interval.
#include "progress/module.hpp"

#include "host/functions.hpp"
#include "host/handled.hpp"
#include "host/pickling.hpp"

#include <string>

namespace korvo::progress_module {

unsigned long to_ulong(nb::handle value) { return host::as_count(value); }
long to_long(nb::handle value) { return host::as_signed_count(value); }
double to_double(nb::handle value) { return host::as_double(value); }

// Only None or an exact `str` gets through. An instance of a `str` subclass is refused too,
// because the check compares the type itself and not its ancestry.
void require_text_or_none(nb::handle value) {
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr()))
        host::raise_expected("str", value);
}

// Decodes `s` as UTF-8 by its explicit size, so the view needs no terminating zero. Invalid UTF-8
// makes Python return null with the error set, which is thrown on as a C++ exception.
nb::str text(std::string_view s) {
    PyObject *result = PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size());
    if (!result)
        throw nb::python_error();
    // PyUnicode_FromStringAndSize gives a new reference, so it is taken over here. Borrowing would
    // add a second count and leak the string.
    return nb::steal<nb::str>(result);
}


nb::object bytes_of(std::string_view s) {
    return host::checked(PyBytes_FromStringAndSize(s.data(), (Py_ssize_t)s.size()));
}

// The enumerators are indexes into `counter_ops`, so both lists must keep the same order. C_OPS
// stays last because it gives the array its size.
enum CounterOp { C_ADD, C_FLUSH, C_RESET, C_SET_COUNT, C_SET_POSITION, C_VIEW, C_OPS };
host::OwnMethod counter_ops[C_OPS] = {{"add"}, {"flush"}, {"reset"}, {"set_count"}, {"set_position"}, {"view"}};

SpeedCounter &counter_of(nb::handle self) { return host::payload<SpeedCounter>(self, refs.counter_type); }

// Looks for a replacement of `op` on this instance's class. The result tests false when there is
// none; otherwise the callers invoke it without passing `self` again.
nb::object counter_override(nb::handle self, CounterOp op) {
    return host::override_of(self, refs.counter_type, counter_ops[op]);
}

void native_reset(nb::handle self, nb::handle refresh, nb::handle header, nb::handle force, nb::handle color);

// Internal callers redraw through this function so that a subclass's own `view` is honoured. The
// host-visible `view` goes straight to native_view instead; if it came through here, a replacement
// calling the base method would be sent back to itself without end.
nb::object counter_view(nb::handle self, bool flush) {
    if (nb::object replaced = counter_override(self, C_VIEW))
        return replaced(nb::bool_(flush));
    return native_view(self, flush);
}

nb::object counter_flush(nb::handle self) {
    if (nb::object replaced = counter_override(self, C_FLUSH))
        return replaced();
    // Goes through counter_view, so a subclass that replaces only `view` still sees the flush. The
    // result saying whether a draw was due is dropped.
    counter_view(self, true);
    return nb::none();
}

// A replacement takes over the whole operation, the counting as well as the redraw, so the tally
// is not touched here in that case.
nb::object counter_add(nb::handle self, unsigned long count, bool view) {
    if (nb::object replaced = counter_override(self, C_ADD))
        return replaced(count, nb::bool_(view));
    counter_of(self).tally.add(count);
    if (view)
        counter_view(self);
    return nb::none();
}

nb::object counter_set_position(nb::handle self, unsigned long position, bool view) {
    if (nb::object replaced = counter_override(self, C_SET_POSITION))
        return replaced(position, nb::bool_(view));
    counter_of(self).tally.pos = static_cast<long>(position);
    if (view)
        counter_view(self);
    return nb::none();
}

// A null handle means "not given". Replacements receive None in its place, and native_reset treats
// null and None alike, so both paths leave such a setting as it was.
nb::object counter_reset(nb::handle self, nb::handle refresh, nb::handle header, nb::handle force,
                         nb::handle color) {
    if (nb::object replaced = counter_override(self, C_RESET)) {
        auto given = [](nb::handle h) { return h.is_valid() ? nb::borrow(h) : nb::none(); };
        return replaced(given(refresh), given(header), given(force), given(color));
    }
    native_reset(self, refresh, header, force, color);
    return nb::none();
}

// The stream of the status line, chosen afresh at each draw.
nb::object status_stream(const SpeedCounter &counter) {
    // Tested first, so `silent` wins over both an attached terminal and `force`.
    if (counter.silent)
        return nb::none();
    // PySys_GetObject lends its reference and returns null without an error when the name is
    // missing from `sys`. Both streams are then held by owning objects, because `isatty` may run
    // Python code that rebinds them.
    PyObject *err = PySys_GetObject("stderr");
    PyObject *out = PySys_GetObject("stdout");
    nb::object stderr_ = nb::borrow(err ? err : Py_None);
    nb::object stdout_ = nb::borrow(out ? out : Py_None);
    // Standard error is preferred, then standard output, each only when it is a terminal. With
    // both redirected to files, `force` still selects standard error, and without it None tells
    // the caller to draw nothing.
    if (truth(stderr_.attr("isatty")()))
        return stderr_;
    if (truth(stdout_.attr("isatty")()))
        return stdout_;
    if (counter.force)
        return stderr_;
    return nb::none();
}

// Asks view_due first, which also fills `now`; that one reading of the time then serves the rate,
// the timestamp, the elapsed time and the draw mark. Returns false when no draw is due, before any
// stream is looked up.
nb::object native_view(nb::handle self, bool flush) {
    SpeedCounter &counter = counter_of(self);
    double now = 0.0;
    if (!pg::view_due(counter.tally, flush, now))
        return nb::bool_(false);
    nb::object stream = status_stream(counter);
    if (!stream.is_none()) {
        double rate = counter.tally.rate(now);
        nb::object header_part = refs.empty ? nb::borrow(refs.empty) : nb::str("");
        // A header that is null, None or otherwise false adds nothing to the line. Any other is
        // formatted with "%s: ", so 'load' becomes 'load: '. This happens outside the try block,
        // so a failure in formatting reaches the caller instead of the log.
        if (counter.header.is_valid() && truth(counter.header)) {
            PyObject *formatted = PyUnicode_Format(nb::str("%s: ").ptr(), counter.header.ptr());
            if (!formatted)
                throw nb::python_error();
            header_part = nb::steal(formatted);
        }
        // A failed draw must not stop the loop being counted, so Python errors from here to the
        // second write are caught and logged.
        try {
            std::string timestamp = pg::local_timestamp(now);
            // The carriage return moves the cursor back to the start of the line, so the new text
            // overwrites the old one. No newline is written here; native_reset adds it when the
            // line is finished.
            stream.attr("write")(nb::str("\r"));
            unsigned long elapsed = 0;
            // The elapsed time is unsigned, so a span that elapsed_seconds refuses is raised as an
            // error rather than wrapped to a huge number.
            if (!pg::elapsed_seconds(now, counter.tally.start_time, elapsed))
                host::raise(PyExc_OverflowError, "can't convert negative value to unsigned long");
            nb::object line = text("[" + timestamp + "] ") + header_part +
                              text(pg::status_tail(counter.tally, elapsed, rate));
            // The colour is applied to the finished line as a whole, timestamp and header
            // included. A null colour is handed over as None.
            line = nb::borrow(refs.put_color)(line, none_if_null(counter.color));
            stream.attr("write")(line);
        } catch (nb::python_error &error) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass on and
            // can still end the program.
            if (!error.matches(PyExc_Exception))
                throw;
            host::log_exception(refs.logger, error);
        }
    }
    // Reached also when no stream was found or when the write failed and was logged. The true
    // result therefore means that a draw was due, not that text was written.
    counter.tally.mark_drawn(now);
    return nb::bool_(true);
}

// Closes the current line, restarts the tally and then applies the settings given. Null or None
// leaves a setting alone, while a false value such as `force=False` or an empty header is stored.
void native_reset(nb::handle self, nb::handle refresh, nb::handle header, nb::handle force, nb::handle color) {
    SpeedCounter &counter = counter_of(self);
    // The final figures are drawn before restart discards them, and the newline then keeps the
    // next output off the finished line.
    if (counter.tally.line_open()) {
        counter_flush(self);
        nb::object stream = status_stream(counter_of(self));
        if (!stream.is_none())
            stream.attr("write")(nb::str("\n"));
    }
    // The payload is looked up again because the flush and the write above may have run Python
    // code, such as a subclass's method.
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

// Fills a fresh payload and then resets through counter_reset, so a subclass's `reset` runs during
// construction. At that point it finds `refresh` and `header` stored, but `force`, `max_count` and
// `color` not yet taken from the arguments.
void counter_init(nb::handle self, nb::handle header, nb::handle max_count, nb::handle refresh, nb::handle force,
                  nb::handle color) {
    SpeedCounter &counter = host::init_payload<SpeedCounter>(self, refs.counter_type);
    counter.tally.refresh = static_cast<float>(to_double(refresh));
    counter.header = nb::borrow(header);
    // The two times stay at -1 if a replacement of `reset` neither calls the base method nor
    // otherwise sets them; native_reset itself restarts the tally from the current wall clock.
    counter.tally.start_time = -1.0;
    counter.tally.last_time = -1.0;
    counter_reset(self);
    SpeedCounter &c = counter_of(self);
    c.force = truth(force);
    c.tally.max_count = to_long(max_count);
    require_text_or_none(color);
    c.color = nb::borrow(color);
}

// Builds a counter from C++ without a call to the Python class. The colour is not a parameter:
// `refs.default_color` is used, which module set-up must have filled by then.
nb::object new_counter(nb::handle header, nb::handle max_count, nb::handle refresh, nb::handle force) {
    nb::object counter = host::new_instance<SpeedCounter>(refs.counter_type);
    counter_init(counter, header, max_count, refresh, force, refs.default_color);
    return counter;
}

// The order is alphabetical by field name and is a contract with counter_set_state, which reads
// the items by index. `silent` is not part of the state. `refresh` is widened to double and
// narrowed again on restoring, which gives back the same float.
nb::tuple counter_state(const SpeedCounter &c) {
    return nb::make_tuple(none_if_null(c.color), c.tally.count, nb::bool_(c.force), none_if_null(c.header),
                          c.tally.last_count, c.tally.last_time, c.tally.max_count, c.tally.pos,
                          static_cast<double>(c.tally.refresh), c.tally.start_time);
}

// Every item that needs converting or checking is read into a local first, and only then is the
// payload set up and written. A value of the wrong type thus raises before anything in `self` has
// changed.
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
    SpeedCounter &c = host::init_payload<SpeedCounter>(self, refs.counter_type);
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
    // The ten fields occupy indexes 0 to 9, so anything kept from the instance's `__dict__` starts
    // at index 10.
    host::restore_instance_dict(self, state, 10);
}


// ------------------------------------------------------------ the bindings

namespace {

// Method bodies. The host-visible methods are the class's own operations:
// the host's lookup already chose them over any replacement.

void add(nb::handle self, nb::handle count, nb::handle view) {
    // Both arguments are converted before the tally changes, so a `view` whose truth test raises
    // leaves the count as it was.
    unsigned long n = to_ulong(count);
    bool redraw = truth(view);
    counter_of(self).tally.add(n);
    if (redraw)
        counter_view(self);
}

void set_count(nb::handle self, nb::handle count, nb::handle view) {
    unsigned long n = to_ulong(count);
    bool redraw = truth(view);
    // Replaces the count instead of adding to it: after a count of 7, setting 3 leaves 3.
    counter_of(self).tally.count = static_cast<long>(n);
    if (redraw)
        counter_view(self);
}

void set_position(nb::handle self, nb::handle position, nb::handle view) {
    unsigned long n = to_ulong(position);
    bool redraw = truth(view);
    counter_of(self).tally.pos = static_cast<long>(n);
    if (redraw)
        counter_view(self);
}

// Goes to counter_view and not to counter_flush, which would find a subclass's `flush` again and
// loop when that one calls the base method. A replaced `view` is still used.
void flush(nb::handle self) { counter_view(self, true); }
nb::object view(nb::handle self, bool flush) { return native_view(self, flush); }
// Bound as `__del__`, under another name than `reset`, so it may go through counter_reset and run
// a subclass's `reset` without looping.
void reset(nb::handle self) { counter_reset(self); }

nb::handle enter(nb::handle self) {
    counter_of(self);
    return self;
}

// Gives None to the host, which is false, so an exception raised inside the `with` block carries
// on after the line has been ended.
void exit(nb::handle self, nb::handle, nb::handle, nb::handle) { counter_reset(self); }

nb::tuple reduce(nb::handle self) {
    bool had_dict = false;
    // `had_dict` is an output of this call and must be set before the next statement passes it on.
    nb::tuple state = host::with_instance_dict(self, counter_state(counter_of(self)), had_dict);
    // The checksum travels with the pickle, and unpickle_counter checks it before using the state,
    // so a change to the fields has to go with a change to the checksum.
    return host::reduce(self, unpickle_function("_unpickle_SpeedCounter"), COUNTER_CHECKSUM, state, had_dict);
}

bool force(nb::handle self) { return counter_of(self).force; }
nb::object header(nb::handle self) { return none_if_null(counter_of(self).header); }
double refresh(nb::handle self) { return static_cast<double>(counter_of(self).tally.refresh); }
double start_time(nb::handle self) { return counter_of(self).tally.start_time; }
double last_time(nb::handle self) { return counter_of(self).tally.last_time; }
long count(nb::handle self) { return counter_of(self).tally.count; }
long pos(nb::handle self) { return counter_of(self).tally.pos; }
long last_count(nb::handle self) { return counter_of(self).tally.last_count; }
long max_count(nb::handle self) { return counter_of(self).tally.max_count; }
nb::object color(nb::handle self) { return none_if_null(counter_of(self).color); }

// __del__ resets only when called by name: neither destruction nor the
// collector may run it, for this class or for the subclasses host code
// derives from it without a __del__ of their own.

void init_subclass(nb::handle cls, nb::kwargs kwargs) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (kwargs.size() > 0)
        host::raise(PyExc_TypeError, "%.200s.__init_subclass__() takes no keyword arguments", type->tp_name);
    // The lookup follows the base classes. Finding the native `__del__` means that no class in
    // between defined one, so the finalizer slot is cleared. A `__del__` written in the subclass,
    // or inherited from another subclass, is a different object and keeps its finalizer.
    if (host::type_lookup(type, nb::str("__del__").ptr()) == refs.native_del.ptr())
        type->tp_finalize = nullptr;
}

// `reset` and `view` are bound to the native functions, not to the dispatching ones, so a subclass
// can call the base method from its replacement without being called again.
constexpr std::tuple COUNTER_METHODS{
    host::def<counter_init>(host::signature(
        "SpeedCounter.__init__",
        {"self", {"header", "''"}, {"max_count", "-1"}, {"refresh", "0.5"}, {"force", "False"}, {"color", "'green'"}},
        "A counter drawing `header` and its figures at most every `refresh` seconds, on the terminal (or, with "
        "`force`, on standard error); `max_count` (-1: unknown) gives the percentage.")),
    host::def<add>(host::signature("SpeedCounter.add", {"self", {"count", "1"}, {"view", "False"}},
                                   "Adds `count` to the count; redraws when `view` is true.")),
    host::def<set_count>(host::signature("SpeedCounter.set_count", {"self", "count", {"view", "False"}},
                                         "Sets the count; redraws when `view` is true.")),
    host::def<set_position>(host::signature("SpeedCounter.set_position", {"self", "position", {"view", "False"}},
                                            "Sets the position (against `max_count`); redraws when `view` is true.")),
    host::def<flush>(host::signature("SpeedCounter.flush", {"self"}, "Redraws the status line now.")),
    host::def<view>(host::signature(
        "SpeedCounter.view", {"self", {"flush", "False"}},
        "Redraws the status line when the refresh interval has passed, or when `flush` is true; returns whether it "
        "did.")),
    host::def<native_reset>(host::signature(
        "SpeedCounter.reset", {"self", {"refresh", "None"}, {"header", "None"}, {"force", "None"}, {"color", "None"}},
        "Ends the status line and starts counting afresh; the settings given replace the counter's own.")),
    host::def<reset>(host::signature("SpeedCounter.__del__", {"self"}, "The same as reset().")),
    host::def<enter>(host::signature("SpeedCounter.__enter__", {"self"}, "Returns the counter.")),
    host::def<exit>(host::signature("SpeedCounter.__exit__", {"self", "exception_type", "exception_value", "traceback"},
                                    "Ends the status line (reset()).")),
    host::def<reduce>(host::signature("SpeedCounter.__reduce__", {"self"}, "Pickles the counter with its fields.")),
    host::def<counter_set_state>(
        host::signature("SpeedCounter.__setstate__", {"self", "state"}, "Restores the fields of a pickled counter.")),
};

}  // namespace

void register_counter(nb::module_ &m) {
    auto cls = nb::class_<SpeedCounter>(m, "SpeedCounter", nb::type_slots(host::native_slots<SpeedCounter>),
                                        "Counts items, lines or bytes and shows the count, the rate and the time "
                                        "on one status line, redrawn in place at most once per refresh interval.");
    // Stored before any method can run, because counter_of and counter_override both need the
    // type.
    refs.counter_type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    host::add_methods<COUNTER_METHODS>(m, cls);
    cls.def_prop_ro("force", &force, "Whether the line is drawn on standard error when no terminal is attached.")
        .def_prop_ro("header", &header, "The text before the figures.")
        .def_prop_ro("refresh", &refresh, "The least number of seconds between two draws.")
        .def_prop_ro("start_time", &start_time, "When counting started (seconds since the epoch).")
        .def_prop_ro("last_time", &last_time, "When the line was last drawn.")
        .def_prop_ro("count", &count, "The count.")
        .def_prop_ro("pos", &pos, "The position against max_count.")
        .def_prop_ro("last_count", &last_count, "The count when the line was last drawn.")
        .def_prop_ro("max_count", &max_count, "The count or position of the end; -1 when unknown.")
        .def_prop_ro("color", &color, "The colour name of the line.");
    // Comes after add_methods, since the class has no methods of these names to remember before
    // that.
    host::remember_own_methods(cls, counter_ops, C_OPS);

    // Python fills the finalizer slot of a class that gets a `__del__`, so the slot is cleared
    // once the methods are in place.
    refs.counter_type->tp_finalize = nullptr;
    // Taken from the class's own dictionary, so that init_subclass can compare by identity with
    // the very object a lookup returns.
    refs.native_del = PyDict_GetItemString(refs.counter_type->tp_dict, "__del__");
    nb::object hook = nb::cpp_function(&init_subclass, nb::name("__init_subclass__"),
                                       "Keeps destruction from resetting subclasses without a __del__ of their own.");
    // Python turns `__init_subclass__` into a class method by itself only when it stands in a
    // class body. Set afterwards, it has to be wrapped by hand, or the new subclass would not be
    // passed as `cls`.
    cls.attr("__init_subclass__") = host::checked(PyClassMethod_New(hook.ptr()));
}

}  // namespace korvo::progress_module
