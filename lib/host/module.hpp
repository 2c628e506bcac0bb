// KORVO_MODULE(name, m) { ... } defines an extension module like NB_MODULE,
// except that an error raised while the module loads reaches the importer as
// itself: a module refusing the host version raises SystemError, a missing
// C-level entry ImportError, and so on, not a generic ImportError that hides
// the cause. Core exceptions are translated as errors.hpp says. Once the
// body has run, the module's classes get the constructor signatures that
// inspect.signature() reads (signatures.hpp).
//
// An interrupt can end an import at any point, even between the creation of
// the module object and the run of its body; the object is then freed
// whatever state its initialisation reached (free_module).
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"
#include "host/errors.hpp"
#include "host/signatures.hpp"
#include "io/held_signals.hpp"

namespace korvo::host {

// A module's own state: whether its initialisation took a share of
// nanobind's runtime, which freeing the module gives back.
struct ModuleState {
    bool holds_runtime;
};

// Records that the module `m` took its share of the runtime.
KORVO_API void took_runtime(PyObject *m);

// Called when a module's body fails: the classes and objects it made
// before it stopped stay registered with the runtime until the process
// ends, which the runtime's report of leaked objects at exit would list as
// leaks of the run; that report is turned off.
KORVO_API void initialisation_cut_short();

// The module's free function: gives back the share of the runtime only
// when the module took one. An import interrupted before the module's body
// ran took none, and giving one back then would release the runtime under
// the modules that still use it (or touch a runtime never made).
KORVO_API void free_module(void *m);

}  // namespace korvo::host

#define KORVO_MODULE(name, variable) KORVO_MODULE_IMPL(name, variable)
#define KORVO_MODULE_IMPL(name, variable)                                      \
    static void korvo_##name##_exec_impl(nanobind::module_);                   \
    static int korvo_##name##_exec(PyObject *m) {                              \
        {                                                                      \
            korvo::io::HeldSignals held;                                       \
            nanobind::detail::nb_module_exec(NB_DOMAIN_STR, m);                \
        }                                                                      \
        korvo::host::took_runtime(m);                                          \
        try {                                                                  \
            korvo::host::register_core_exceptions();                           \
            korvo_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));  \
            korvo::host::expose_constructor_signatures(                        \
                nanobind::borrow<nanobind::module_>(m));                       \
            return 0;                                                          \
        } catch (nanobind::python_error &e) {                                  \
            e.restore();                                                       \
        } catch (const std::exception &e) {                                    \
            PyErr_SetString(PyExc_ImportError, e.what());                      \
        }                                                                      \
        korvo::host::initialisation_cut_short();                               \
        return -1;                                                             \
    }                                                                          \
    static PyModuleDef_Slot korvo_##name##_slots[] = {                         \
        {Py_mod_exec, (void *) korvo_##name##_exec}, NB_MODULE_SLOTS_2};       \
    static struct PyModuleDef korvo_##name##_module = {                        \
        PyModuleDef_HEAD_INIT, #name, nullptr,                                 \
        sizeof(korvo::host::ModuleState), nullptr,                             \
        korvo_##name##_slots, nullptr, nullptr,                                \
        korvo::host::free_module};                                             \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name();           \
    extern "C" PyObject *PyInit_##name() {                                     \
        return PyModuleDef_Init(&korvo_##name##_module);                       \
    }                                                                          \
    void korvo_##name##_exec_impl(nanobind::module_ variable)
