// One layer of the process-wide stack of environment-variable layers.
//
// A layer keeps variables of its own; with `affect_system` on it also writes
// them through to the process environment (os.environ, so the interpreter sees
// them) and records what each write replaced, so that clearing or destroying
// the layer puts the environment back.
//
// The class is bound by korvo.common.environ. Another extension module derives
// from it in C++ and binds the derived class on top of the environ binding:
//
//   struct LoggingConfig : korvo::env::StackHolder {       // single, public,
//       nb::object loggers = nb::none();                   // non-virtual base
//       int traverse(visitproc visit, void *arg) override {
//           Py_VISIT(loggers.ptr());
//           return StackHolder::traverse(visit, arg);
//       }
//       void clear_references() override {
//           loggers = nb::none();
//           StackHolder::clear_references();
//       }
//       virtual void reconfigure_loggers();                // added after the base's
//   };
//   using LoggingConfigOverrides = korvo::env::StackHolderOverrides<LoggingConfig>;
//
//   nb::module_::import_("korvo.common.environ");          // registers the base first
//   nb::class_<LoggingConfig, korvo::env::StackHolder, LoggingConfigOverrides> cls(
//       m, "LoggingConfig",
//       nb::type_slots(korvo::env::holder_slots<LoggingConfig, LoggingConfigOverrides>));
//   korvo::env::finish_holder_class(cls);
//   cls.def("__init__", [](nb::handle self, nb::handle loggers) {
//       auto &layer = nb::cast<LoggingConfig &>(self);
//       layer.initialize(true);
//       ...
//   }, nb::arg("loggers").none() = nb::none());
//
// holder_slots allocates the C++ object together with the Python one (so an
// instance made without running __init__, as unpickling does, is a valid
// holder with None fields), takes part in cycle collection through the virtual
// traverse/clear_references, and restores the environment in the finaliser.
// finish_holder_class makes plain deallocation run that finaliser too, and
// keeps the finaliser out of the class's methods (no host-visible __del__).
// Host subclasses get the same finaliser when their first instance is made;
// it runs a `__del__` that the subclass defines first, as the host would.
// Since every instance is built already, `__init__` and `__setstate__` take
// `self` as nb::handle: nanobind treats those two names, with a bound class as
// first parameter, as constructors of an instance not built yet.
// Pickling goes through fields_state/restore_fields, and the reconstruction
// function allocates with `Derived.__new__(cls)`, which refuses classes whose
// C++ type is another one.
//
// The four operations clear, get, set and unset are virtual and come first,
// in this order. Calling one from C++ on an instance of a Python subclass that
// defines a method of the same name runs that method (StackHolderOverrides).
// The Python-visible methods bound by korvo.common.environ run StackHolder's
// own operations without that search, so an override may call super().
// A derived class that replaces one of the four in C++ binds its own Python
// method of that name.
//
// Fields hold exactly a dict (env_layer) and a list (back_log), or None.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/trampoline.h>

#include "host/api.hpp"
#include "host/entry.hpp"

#include <new>
#include <typeinfo>

namespace korvo::env {

namespace nb = nanobind;

class KORVO_API StackHolder {
public:
    int affect_system = 0;
    int level = 0;
    nb::object env_layer;
    nb::object back_log;

    StackHolder();
    StackHolder(const StackHolder &) = delete;
    StackHolder &operator=(const StackHolder &) = delete;

    // Restores every write recorded by this layer, newest first, then empties
    // the layer and its records.
    virtual void clear();
    // This layer's own value of `key`, or `default_value`.
    virtual nb::object get(nb::handle key, nb::handle default_value);
    // Stores `value` under `key`; with affect_system on, also writes it to
    // the process environment and records what it replaced.
    virtual void set(nb::handle key, nb::handle value);
    // Undoes this layer's writes of `key` and forgets it.
    virtual void unset(nb::handle key);

    virtual ~StackHolder();

    // Cycle collection: visit / drop the object fields. A derived class with
    // object fields of its own extends both and calls the base's.
    virtual int traverse(visitproc visit, void *arg);
    virtual void clear_references();

    // The constructor's work: a new dictionary on the stack, no records.
    // Running it again on the same holder pushes another dictionary.
    void initialize(bool affect_system);
    // What entering and leaving a `with` block over the layer do.
    void enter();
    void exit();

    // Pickled state: (affect_system as bool, back_log, env_layer, level).
    nb::tuple fields_state() const;
    // Sets the four fields from state[0..3], after checking all of them.
    void restore_fields(nb::tuple state);
};

// Calls each of the four operations' Python override when the instance's
// class defines one.
template <class Holder>
struct StackHolderOverrides : Holder {
    NB_TRAMPOLINE(Holder, 4);

    void clear() override { NB_OVERRIDE(clear); }
    nb::object get(nb::handle key, nb::handle default_value) override {
        NB_OVERRIDE(get, key, default_value);
    }
    void set(nb::handle key, nb::handle value) override { NB_OVERRIDE(set, key, value); }
    void unset(nb::handle key) override { NB_OVERRIDE(unset, key); }
};

// Slot functions of every holder class. They reach the holder through
// `Holder`, the C++ class the Python class binds.
KORVO_API void finalize(StackHolder &holder) noexcept;
// TypeError for a tp_new asked to build an instance of a class whose C++
// type is another one.
KORVO_API void raise_foreign_type(PyTypeObject *type, nb::handle holder_class);

template <class Holder>
int traverse_holder(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self))
        return 0;
    return static_cast<StackHolder *>(nb::inst_ptr<Holder>(self))->traverse(visit, arg);
}

template <class Holder>
int clear_holder(PyObject *self) noexcept {
    if (nb::inst_ready(self))
        static_cast<StackHolder *>(nb::inst_ptr<Holder>(self))->clear_references();
    return 0;
}

// Runs the `__del__` that a host subclass of the instance's class defines,
// reporting its error as the host does.
KORVO_API void run_host_del(PyObject *self) noexcept;

template <class Holder>
void finalize_holder(PyObject *self) noexcept {
    run_host_del(self);
    if (nb::inst_ready(self))
        finalize(*nb::inst_ptr<Holder>(self));
}

// tp_new: the Python object and its C++ holder at once; `Overrides` for
// instances of Python subclasses.
template <class Holder, class Overrides>
PyObject *new_holder(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    return korvo::host::guarded([&]() -> PyObject * {
        nb::handle cls(reinterpret_cast<PyObject *>(type));
        if (nb::type_info(cls) != typeid(Holder))
            raise_foreign_type(type, nb::type<Holder>());
        // The host sets a subclass's finaliser from the __del__ its classes
        // define: none, since the holder classes show none, or one that
        // would run only the subclass's own. Every instance comes through
        // here first.
        if (type->tp_finalize != &finalize_holder<Holder>)
            type->tp_finalize = &finalize_holder<Holder>;
        nb::object self = nb::inst_alloc(cls);
        if (nb::detail::nb_inst_python_derived(self.ptr()))
            new (nb::inst_ptr<void>(self)) Overrides();
        else
            new (nb::inst_ptr<void>(self)) Holder();
        nb::inst_mark_ready(self);
        return self.release().ptr();
    });
}

template <class Holder, class Overrides>
inline PyType_Slot holder_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(&new_holder<Holder, Overrides>)},
    {Py_tp_traverse, reinterpret_cast<void *>(&traverse_holder<Holder>)},
    {Py_tp_clear, reinterpret_cast<void *>(&clear_holder<Holder>)},
    {Py_tp_finalize, reinterpret_cast<void *>(&finalize_holder<Holder>)},
    {0, nullptr},
};

// The layer `self` of a method that takes it unchecked (__init__ and
// __setstate__ must, or nanobind would treat them as constructors of a fresh
// instance), with the host's message for a foreign object. A derived class
// bound without the holder slots could hand over an instance whose C++
// object was never built: refused too.
[[noreturn]] KORVO_API void refuse_layer(nb::handle self, const char *class_name, const char *method,
                                         bool foreign);

template <class Holder>
Holder &layer_of(nb::handle self, const char *class_name, const char *method) {
    if (!nb::isinstance<Holder>(self))
        refuse_layer(self, class_name, method, true);
    if (!nb::inst_ready(self))
        refuse_layer(self, class_name, method, false);
    return *nb::inst_ptr<Holder>(self);
}

// Makes deallocation of the bound class `cls` run the finaliser first.
KORVO_API void finish_holder_class(nb::handle cls);

// The module-level functions of korvo.common.environ.
KORVO_API void safe_debug_print(nb::handle msg);
KORVO_API nb::object get_env(nb::handle key, nb::handle default_value, bool system);
KORVO_API nb::object push(nb::handle cls, nb::dict args);

// Called once by korvo.common.environ while it loads: the module whose
// attributes (os, logger, env_stack) the layers use.
KORVO_API void attach_module(nb::handle module);

}  // namespace korvo::env
