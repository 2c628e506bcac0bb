// KORVO_MODULE(name, m) { ... } defines an extension module like NB_MODULE,
// except that an error raised while the module loads reaches the importer as
// itself: a module refusing the host version raises SystemError, a missing
// C-level entry ImportError, and so on, not a generic ImportError that hides
// the cause. Core exceptions are translated as errors.hpp says. Once the
// body has run, the module's classes get the constructor signatures that
// inspect.signature() reads (signatures.hpp).
#pragma once
#include <nanobind/nanobind.h>

#include "host/errors.hpp"
#include "host/signatures.hpp"

#define KORVO_MODULE(name, variable) KORVO_MODULE_IMPL(name, variable)
#define KORVO_MODULE_IMPL(name, variable)                                      \
    static void korvo_##name##_exec_impl(nanobind::module_);                   \
    static int korvo_##name##_exec(PyObject *m) {                              \
        nanobind::detail::nb_module_exec(NB_DOMAIN_STR, m);                    \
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
        return -1;                                                             \
    }                                                                          \
    static PyModuleDef_Slot korvo_##name##_slots[] = {                         \
        {Py_mod_exec, (void *) korvo_##name##_exec}, NB_MODULE_SLOTS_2};       \
    static struct PyModuleDef korvo_##name##_module = {                        \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,                     \
        korvo_##name##_slots, nullptr, nullptr,                                \
        nanobind::detail::nb_module_free};                                     \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name();           \
    extern "C" PyObject *PyInit_##name() {                                     \
        return PyModuleDef_Init(&korvo_##name##_module);                       \
    }                                                                          \
    void korvo_##name##_exec_impl(nanobind::module_ variable)
