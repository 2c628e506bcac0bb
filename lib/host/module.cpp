#include "host/module.hpp"

namespace korvo::host {

namespace {

// The state exists from the start of the module's execution on (the host
// makes it, zeroed, before the first exec slot runs); none before.
ModuleState *state_of(void *m) { return static_cast<ModuleState *>(PyModule_GetState(static_cast<PyObject *>(m))); }

}  // namespace

void took_runtime(PyObject *m) { state_of(m)->holds_runtime = true; }

void initialisation_cut_short() { nanobind::set_leak_warnings(false); }

void free_module(void *m) {
    ModuleState *state = state_of(m);
    if (state != nullptr && state->holds_runtime) {
        state->holds_runtime = false;
        nanobind::detail::nb_module_free(m);
    }
}

}  // namespace korvo::host
