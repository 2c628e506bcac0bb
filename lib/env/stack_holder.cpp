/*
 * Keeps a stack of environment layers for Python code: each holder adds one dict to the module's
 * `env_stack` and, when it affects the system, also writes its variables to `os.environ`. Such a
 * write leaves a record of the earlier value in the holder's `back_log`, and clearing the holder
 * replays those records newest first before emptying both containers. Lookup across layers goes
 * from the top of the stack down, then optionally to `os.environ`. Names such as `os`, `logger`
 * and `env_stack` are fetched from a weakly held module at each use, so `attach_module` must have
 * run before they can be found.
 */
#include "env/stack_holder.hpp"

#include "host/args.hpp"
#include "host/handled.hpp"
#include "host/native.hpp"
#include "host/objects.hpp"
#include "host/unraisable.hpp"

#include <climits>

namespace korvo::env {

namespace {

using host::checked;
using host::truth;

// korvo.common.environ, weakly: holders destroyed while the interpreter
// shuts down must not keep the module (and every function in it) alive.
PyObject *environ_module = nullptr;

// A module attribute as it is at the moment of the call, so a host program
// may replace `os`, `logger` or `env_stack`; None once the module is gone.
nb::object global(const char *name) {
    // Importing the module is expected to reach `attach_module`; the second test catches an import
    // that succeeded without registering anything.
    if (!environ_module) {
        nb::module_::import_("korvo.common.environ");
        if (!environ_module)
            host::raise(PyExc_ImportError, "korvo.common.environ did not register itself");
    }
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *module_ref;
    if (PyWeakref_GetRef(environ_module, &module_ref) < 0)
        throw nb::python_error();
    // The call hands over a strong reference, or null when the module is dead, so null here means
    // gone and not failed.
    nb::object module = nb::steal(module_ref);
    if (!module.is_valid())
        return nb::none();
#else
    // The older call lends its reference and gives None for a dead module, so the result is
    // borrowed into an owner before more Python code can run.
    nb::object module = nb::borrow(PyWeakref_GetObject(environ_module));
    if (!module.is_valid())
        throw nb::python_error();
    if (module.is_none())
        return nb::none();
#endif
    // Reads the module's dictionary directly, so a module-level `__getattr__` and the builtins are
    // not consulted. The entry is only lent; `nb::borrow` below keeps it alive if the name is
    // rebound meanwhile.
    PyObject *value = PyDict_GetItemString(PyModule_GetDict(module.ptr()), name);
    if (!value)
        host::raise(PyExc_NameError, "name '%s' is not defined", name);
    return nb::borrow(value);
}

[[noreturn]] void raise_missing_attribute(const char *attribute) {
    host::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%s'", attribute);
}

void check_text(nb::handle value, const char *argname) {
    host::require_exact(value, &PyUnicode_Type, argname);
}

// The switch variables of the package itself; any other variable may hold a
// secret, so its values are not written into the log.
bool shows_value(nb::handle key) {
    // The match is exact and case-sensitive: "DEBUG" is shown, "debug" is masked.
    static const char *const switches[] = {"KORVO_DEBUG", "DEBUG", "KORVO_QUIET",
                                           "QUIET",       "KORVO_COLOR", "COLOR"};
    if (!PyUnicode_Check(key.ptr()))
        return false;
    for (const char *name : switches)
        if (PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0)
            return true;
    return false;
}

// Gives the text of a value for the log, or just its length when the key is not one of the
// switches: "abcdef" becomes "<6 chars>" and "x" becomes "<1 char>". None is written as such,
// since it reveals nothing.
nb::object shown_value(nb::handle key, nb::handle value) {
    if (value.is_none() || shows_value(key))
        return nb::str(value);
    Py_ssize_t length = PyObject_Length(nb::str(value).ptr());
    if (length < 0)
        throw nb::python_error();
    return checked(PyUnicode_FromFormat(length == 1 ? "<%zd char>" : "<%zd chars>", length));
}

nb::object message(const char *format, nb::handle key) {
    PyObject *text = PyUnicode_FromFormat(format, key.ptr());
    if (!text)
        throw nb::python_error();
    return nb::steal(text);
}

// The temporary from `shown_value` lives until the end of the full expression, so its pointer
// stays valid while the text is formatted.
nb::object assignment_message(const char *format, nb::handle key, nb::handle value) {
    PyObject *text = PyUnicode_FromFormat(format, key.ptr(), shown_value(key, value).ptr());
    if (!text)
        throw nb::python_error();
    return nb::steal(text);
}

// Restoring writes and removals only happen while the process environment
// is there: `os` still bound (it is None while the interpreter shuts down)
// and os.environ not empty.
bool reachable_environ(nb::object &environ) {
    // Fills `environ` only when `os` is bound. A false result makes `restore` skip its change
    // without an error.
    nb::object os = global("os");
    if (os.is_none())
        return false;
    environ = os.attr("environ");
    return truth(environ);
}

struct Record {
    nb::object key, prev_exist, prev_value;
};

// Takes a record apart as a three-name Python assignment would, with matching errors, because a
// restored `back_log` may hold items of any shape. A pair, for example, raises "expected 3, got
// 2".
Record unpack(nb::handle record) {
    PyObject *iterator = PyObject_GetIter(record.ptr());
    if (!iterator) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        host::raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                    Py_TYPE(record.ptr())->tp_name);
    }
    nb::object owner = nb::steal(iterator);
    nb::object values[3];
    for (int i = 0; i < 3; ++i) {
        PyObject *item = PyIter_Next(iterator);
        // Null means either the end or a failure of the iterator; only the pending exception tells
        // them apart.
        if (!item) {
            if (PyErr_Occurred())
                throw nb::python_error();
            host::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
        }
        values[i] = nb::steal(item);
    }
    // A fourth item is asked for just to refuse longer records; the check after it catches an
    // iterator that failed instead of ending.
    PyObject *extra = PyIter_Next(iterator);
    if (extra) {
        Py_DECREF(extra);
        host::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return {values[0], values[1], values[2]};
}

// Puts `key` back as the record says: its earlier value, or removed when it
// was absent. A failed write propagates; a failed removal (the name already
// gone, say) is logged and the caller goes on.
void restore(nb::handle key, const Record &record) {
    // The flag decides, not the value: an absent variable is recorded with an empty string, which
    // must not be written back as if it had been set.
    if (truth(record.prev_exist)) {
        safe_debug_print(assignment_message("record back %S='%S' to env", key, record.prev_value));
        nb::object environ;
        if (reachable_environ(environ) && PyObject_SetItem(environ.ptr(), key.ptr(), record.prev_value.ptr()) < 0)
            throw nb::python_error();
        return;
    }
    safe_debug_print(message("unset key from env: %S", key));
    try {
        nb::object environ;
        if (reachable_environ(environ) && PyObject_DelItem(environ.ptr(), key.ptr()) < 0)
            throw nb::python_error();
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they still propagate.
        if (!e.matches(PyExc_Exception))
            throw;
        host::log_exception(global("logger"), e);
    }
}

// Lists, including subclasses, are extended through the C API, which bypasses an overridden
// `append`; other containers go through their own method. None gives the AttributeError Python
// code would see.
void append(nb::handle list, nb::handle item) {
    if (list.is_none())
        raise_missing_attribute("append");
    if (PyList_Check(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr()) < 0)
            throw nb::python_error();
    } else {
        list.attr("append")(item);
    }
}

// Empties the container in place. `env_stack` refers to the same dict as the holder's layer, so
// lookups through the stack stop finding these variables too.
void empty(nb::handle container) {
    if (container.is_none())
        raise_missing_attribute("clear");
    if (PyDict_Check(container.ptr())) {
        PyDict_Clear(container.ptr());
    } else if (PyList_Check(container.ptr())) {
        // Assigning null to a slice deletes it, and the upper bound is clamped to the list's
        // length.
        if (PyList_SetSlice(container.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0)
            throw nb::python_error();
    } else {
        container.attr("clear")();
    }
}

[[noreturn]] void raise_no_item_assignment() {
    host::raise(PyExc_TypeError, "'NoneType' object does not support item assignment");
}

destructor nanobind_dealloc = nullptr;

// A negative result means the finaliser made the object reachable again, so its memory must not be
// released.
void dealloc_holder(PyObject *self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return;
    nanobind_dealloc(self);
}

}  // namespace

StackHolder::StackHolder() : env_layer(nb::none()), back_log(nb::none()) {}

StackHolder::~StackHolder() = default;

// The level is the stack's length after this layer was appended: 1 for the first holder on an
// empty stack, 2 for the next.
void StackHolder::initialize(bool on) {
    safe_debug_print(nb::str("initializing environ stack"));
    env_layer = nb::dict();
    nb::object stack = global("env_stack");
    append(stack, env_layer);
    back_log = nb::list();
    affect_system = on ? 1 : 0;
    Py_ssize_t length = PyObject_Length(stack.ptr());
    if (length < 0)
        throw nb::python_error();
    if (length > INT_MAX)
        host::raise(PyExc_OverflowError, "value too large to convert to int");
    level = static_cast<int>(length);
}

// Undoes the environment writes in reverse. If A was "0" and was set to "1" and then "2", the
// records hold "0" and "1"; replaying "1" first and "0" last ends at the original value.
void StackHolder::clear() {
    if (truth(back_log)) {
        // Works on a copy, since restoring calls Python code that could change `back_log` during
        // the loop.
        nb::object records = checked(PySequence_List(back_log.ptr()));
        for (Py_ssize_t i = PyList_GET_SIZE(records.ptr()); i-- > 0;) {
            Record record = unpack(PyList_GET_ITEM(records.ptr(), i));
            restore(record.key, record);
        }
    }
    empty(env_layer);
    empty(back_log);
}

// Searches this holder's layer alone, not the layers below it or `os.environ`; `get_env` does the
// wider search.
nb::object StackHolder::get(nb::handle key, nb::handle default_value) {
    check_text(key, "key");
    check_text(default_value, "default");
    // The layer is held while it is searched: keys of a restored layer may
    // compare through host code, which could put another layer in the field.
    nb::object layer = env_layer;
    if (layer.is_none())
        raise_missing_attribute("get");
    nb::object value;
    if (PyDict_Check(layer.ptr())) {
        // A missing key gives null with no exception set, which selects the default; null with one
        // set is a failed hash or comparison.
        PyObject *found = PyDict_GetItemWithError(layer.ptr(), key.ptr());
        if (!found && PyErr_Occurred())
            throw nb::python_error();
        value = nb::borrow(found ? found : default_value.ptr());
    } else {
        value = layer.attr("get")(key, default_value);
    }
    // A restored layer may hold values of other types, so the result is checked on the way out.
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr()))
        host::raise_expected("str", value);
    return value;
}

void StackHolder::set(nb::handle key, nb::handle value) {
    check_text(key, "key");
    check_text(value, "value");
    if (affect_system) {
        // Both fields must be usable before the environment changes: a write
        // without its record could never be undone.
        if (env_layer.is_none())
            raise_no_item_assignment();
        if (back_log.is_none())
            raise_missing_attribute("append");
        safe_debug_print(assignment_message("setting %S='%S' in env", key, value));
        nb::object environ = global("os").attr("environ");
        bool prev_exist = true;
        // Only KeyError counts as absent; any other failure ends the call before the environment
        // is touched. An absent variable is recorded as (key, False, "").
        nb::object prev_value = nb::steal(PyObject_GetItem(environ.ptr(), key.ptr()));
        if (!prev_value.is_valid()) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError))
                throw nb::python_error();
            PyErr_Clear();
            prev_exist = false;
            prev_value = nb::str("");
        }
        // The record goes in only once the environment took the value, so a
        // refused value leaves nothing to restore.
        if (PyObject_SetItem(environ.ptr(), key.ptr(), value.ptr()) < 0)
            throw nb::python_error();
        append(back_log, nb::make_tuple(key, nb::bool_(prev_exist), prev_value));
    }
    // The layer is changed last, so a value the environment refused does not show up in it either.
    nb::object layer = env_layer;
    if (layer.is_none())
        raise_no_item_assignment();
    if (PyObject_SetItem(layer.ptr(), key.ptr(), value.ptr()) < 0)
        throw nb::python_error();
}

// Takes the key back to its state before this holder first set it, then removes it from the layer.
// With A at "0", then set to "1" and "2", the oldest record restores "0" and both records are
// dropped. A key the layer lacks is no error.
void StackHolder::unset(nb::handle key) {
    check_text(key, "key");
    if (truth(back_log)) {
        nb::object records = checked(PySequence_List(back_log.ptr()));
        nb::object first;
        nb::list others;
        nb::int_ name_index(0);
        for (nb::handle record : records) {
            if (record[name_index].equal(key)) {
                if (!first.is_valid())
                    first = nb::borrow(record);
            } else {
                others.append(record);
            }
        }
        if (first.is_valid()) {
            // Restoring comes before the log is replaced, so a failed write keeps the records.
            restore(key, unpack(first));
            back_log = others;
        }
    }
    nb::object layer = env_layer;
    if (layer.is_none())
        host::raise(PyExc_TypeError, "argument of type 'NoneType' is not iterable");
    int present = PySequence_Contains(layer.ptr(), key.ptr());
    if (present < 0)
        throw nb::python_error();
    if (present && PyObject_DelItem(layer.ptr(), key.ptr()) < 0)
        throw nb::python_error();
}

// Reports both containers to the garbage collector, so cycles running through them can be found.
int StackHolder::traverse(visitproc visit, void *arg) {
    Py_VISIT(env_layer.ptr());
    Py_VISIT(back_log.ptr());
    return 0;
}

// Drops the references without undoing any environment write. The fields become None and not null,
// so later calls meet a Python exception.
void StackHolder::clear_references() {
    env_layer = nb::none();
    back_log = nb::none();
}

// Unlike `exit`, this lets a failing logger propagate to the caller.
void StackHolder::enter() {
    global("logger").attr("debug")("entering environ stack");
}

void StackHolder::exit() {
    safe_debug_print(nb::str("exiting from environ stack"));
    clear();
}

// The order is a contract with `restore_fields`, which reads the entries by position.
nb::tuple StackHolder::fields_state() const {
    return nb::make_tuple(nb::bool_(affect_system != 0), back_log, env_layer, level);
}

// Everything is checked before the first field is assigned, so a bad state leaves the holder as it
// was. The layer is not appended to `env_stack` here.
void StackHolder::restore_fields(nb::tuple state) {
    if (state.size() < 4)
        host::raise(PyExc_IndexError, "tuple index out of range");
    bool on = truth(state[0]);
    nb::object log = state[1];
    if (!log.is_none() && !PyList_CheckExact(log.ptr()))
        host::raise_expected("list", log);
    nb::object layer = state[2];
    if (!layer.is_none() && !PyDict_CheckExact(layer.ptr()))
        host::raise_expected("dict", layer);
    int position = host::as_int(state[3]);
    affect_system = on ? 1 : 0;
    back_log = log;
    env_layer = layer;
    level = position;
}

// Destruction can happen while an exception is in flight; it is set aside so the calls below start
// with none pending, then put back.
void finalize(StackHolder &holder) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    host::run_reporting("korvo.common.environ.StackHolder.__dealloc__", [&] {
        safe_debug_print(nb::str("deallocating environ stack"));
        holder.clear();
    });
    PyErr_Restore(type, value, traceback);
}

// Chooses between two errors: `self` is of an unrelated type, or it is of the right type but was
// never initialised.
void refuse_layer(nb::handle self, const char *class_name, const char *method, bool foreign) {
    if (foreign)
        host::raise(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%.100s' object", method,
                    class_name, Py_TYPE(self.ptr())->tp_name);
    host::raise(PyExc_TypeError, "%.100s object is not initialized", Py_TYPE(self.ptr())->tp_name);
}

void run_host_del(PyObject *self) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Kept for the life of the process, as the interpreter keeps its own.
    static PyObject *name = PyUnicode_InternFromString("__del__");
    // Looked up on the type, not the instance, as Python does for special methods.
    PyObject *del = name ? host::type_lookup(Py_TYPE(self), name) : nullptr;
    if (!del) {
        if (!name)
            PyErr_WriteUnraisable(self);
        PyErr_Restore(type, value, traceback);
        return;
    }
    // The lookup's reference is treated as lent; it is held because the finaliser could remove
    // `__del__` from its class while running.
    Py_INCREF(del);
    // A plain function is bound to `self` through its descriptor slot; an object without that slot
    // is called as it stands.
    descrgetfunc bind = Py_TYPE(del)->tp_descr_get;
    PyObject *method = bind ? bind(del, self, reinterpret_cast<PyObject *>(Py_TYPE(self))) : Py_NewRef(del);
    PyObject *result = method ? PyObject_CallNoArgs(method) : nullptr;
    if (result)
        Py_DECREF(result);
    else
        PyErr_WriteUnraisable(del);
    Py_XDECREF(method);
    Py_DECREF(del);
    PyErr_Restore(type, value, traceback);
}

void raise_foreign_type(PyTypeObject *type, nb::handle holder_class) {
    host::raise(PyExc_TypeError, "%s.__new__(%s) is not safe, use %s.__new__()",
                reinterpret_cast<PyTypeObject *>(holder_class.ptr())->tp_name, type->tp_name, type->tp_name);
}

void finish_holder_class(nb::handle cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    // A second call for the same class stops here; `__del__` is already gone by then, and deleting
    // it again would fail.
    if (type->tp_dealloc == dealloc_holder)
        return;
    // The finaliser is no method: calling it by hand would clear the layer
    // that destruction clears again. Removed from the dictionary directly,
    // so the slot itself stays.
    if (PyDict_DelItemString(type->tp_dict, "__del__") < 0)
        throw nb::python_error();
    // The dictionary was edited behind the type's back, so cached attribute lookups must be
    // invalidated.
    PyType_Modified(type);
    // Every class nanobind makes shares its one deallocator.
    if (!nanobind_dealloc)
        nanobind_dealloc = type->tp_dealloc;
    else if (type->tp_dealloc != nanobind_dealloc)
        host::raise(PyExc_SystemError, "%s has a deallocator of its own", type->tp_name);
    type->tp_dealloc = dealloc_holder;
}

// Logging must not break the operation it describes, so ordinary exceptions are swallowed,
// including the AttributeError from a `logger` that is None after the module is gone. The message
// is built by the caller beforehand, so errors in formatting it are not covered.
void safe_debug_print(nb::handle msg) {
    try {
        global("logger").attr("debug")(msg);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
    }
}

// The newest layer holding the key wins: with {A: "1"} below {A: "2"}, the answer is "2". The
// process environment is asked only if no layer has the key and `system` is set, and the default
// comes last.
nb::object get_env(nb::handle key, nb::handle default_value, bool system) {
    // A copy keeps the index valid if a key comparison runs code that changes the stack.
    nb::object layers = checked(PySequence_List(global("env_stack").ptr()));
    for (Py_ssize_t i = PyList_GET_SIZE(layers.ptr()); i-- > 0;) {
        PyObject *layer = PyList_GET_ITEM(layers.ptr(), i);
        if (PyDict_CheckExact(layer)) {
            PyObject *value = PyDict_GetItemWithError(layer, key.ptr());
            if (value)
                return nb::borrow(value);
            if (PyErr_Occurred())
                throw nb::python_error();
            continue;
        }
        // Layers that are not exact dicts are searched through their own methods, so overridden
        // lookups count.
        int present = PySequence_Contains(layer, key.ptr());
        if (present < 0)
            throw nb::python_error();
        if (present)
            return nb::handle(layer)[key];
    }
    if (system) {
        nb::object environ = global("os").attr("environ");
        PyObject *value = PyObject_GetItem(environ.ptr(), key.ptr());
        if (value)
            return nb::steal(value);
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            throw nb::python_error();
        PyErr_Clear();
    }
    return nb::borrow(default_value);
}

// Values are turned into strings first because `set` requires text: 1 is stored as "1".
nb::object push(nb::handle cls, nb::dict args) {
    nb::object layer = cls();
    for (auto [name, value] : args)
        layer.attr("set")(name, nb::str(value));
    return layer;
}

void attach_module(nb::handle module) {
    // The new reference is made before the old one is released, so a failure leaves the earlier
    // registration in place.
    PyObject *reference = PyWeakref_NewRef(module.ptr(), nullptr);
    if (!reference)
        throw nb::python_error();
    Py_XDECREF(environ_module);
    environ_module = reference;
}

}  // namespace korvo::env
