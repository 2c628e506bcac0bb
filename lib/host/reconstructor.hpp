// The module-level reconstruction function that a picklable class's
// __reduce__ names (`_unpickle_<Class>(cls, checksum, state)`). pickle stores
// a function by its qualified name, which nanobind's function objects do not
// support; a builtin function bound to its module does.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"

#include <exception>

namespace korvo::host {

namespace nb = nanobind;

using Reconstruct = nb::object (*)(nb::handle cls, nb::handle checksum, nb::handle state);

namespace detail {

KORVO_API bool parse_reconstruct_args(PyMethodDef &def, PyObject *args, PyObject *kwargs, PyObject **cls,
                                      PyObject **checksum, PyObject **state);
KORVO_API void add_module_function(nb::module_ &module, PyMethodDef &def);

template <Reconstruct Fn>
struct ReconstructorEntry {
    static inline PyMethodDef def{};

    static PyObject *call(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
        PyObject *cls, *checksum, *state;
        if (!parse_reconstruct_args(def, args, kwargs, &cls, &checksum, &state))
            return nullptr;
        try {
            return Fn(cls, checksum, state).release().ptr();
        } catch (nb::python_error &e) {
            e.restore();
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
        return nullptr;
    }
};

}  // namespace detail

// Binds `Fn` as the module attribute `name` (a string literal), taking
// (cls, checksum, state) by position or keyword.
template <Reconstruct Fn>
void def_reconstructor(nb::module_ &module, const char *name) {
    PyMethodDef &def = detail::ReconstructorEntry<Fn>::def;
    def.ml_name = name;
    def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::ReconstructorEntry<Fn>::call));
    def.ml_flags = METH_VARARGS | METH_KEYWORDS;
    detail::add_module_function(module, def);
}

}  // namespace korvo::host
