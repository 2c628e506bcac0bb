/*
 * Ties a loading alignment module to the Python classes, C-level variables and functions it
 * depends on, so that a mismatch stops the import instead of surfacing in a later call. Most steps
 * drop what they bind and serve as checks; the module setup steps also store attributes on the
 * module being loaded. Failures detected here are raised as ImportError through nb::python_error.
 */
#include "classes/align/binding.hpp"

#include "capi/emalign.hpp"
#include "capi/vocab.hpp"
#include "classes/align/vocab.hpp"
#include "classes/vocab/string_enumerator.hpp"
#include "host/capi.hpp"

#include <string>

namespace korvo::classes::align {

namespace {

// A class of libkorvo that another module registers.
void require_registered(nb::handle type, const char *module, const char *name) {
    if (!type.is_valid()) {
        PyErr_Format(PyExc_ImportError, "%s does not export expected class %s", module, name);
        throw nb::python_error();
    }
}

}  // namespace

void register_outside_classes() {
    for (const char *name : {"dtype", "flatiter", "broadcast", "ndarray", "ufunc"})
        host::bind_class("numpy", name);
    nb::object enumerator = host::bind_class(capi::vocab::MODULE, "StringEnumerator");
    nb::handle registered = nb::type<vocab::StringEnumerator>();
    // Compares identity, not name: the Python class must be the very type object registered for
    // the C++ class. If no type is registered, the handle is invalid and this test fails too.
    if (!registered.is(enumerator)) {
        PyErr_Format(PyExc_ImportError, "%s.StringEnumerator is not the string enumerator of this build",
                     capi::vocab::MODULE);
        throw nb::python_error();
    }
}

void register_config_classes() {
    host::bind_class("korvo.common.config", "ConfigData");
    host::bind_class("korvo.common.config", "Config");
}

void register_enumerator_variables() {
    namespace vc = capi::vocab;
    for (const char *name : {vc::WORD_ENUM, vc::PHRASE_ENUM}) {
        // The capsule holds the variable's address, so the enumerator itself is reached by one
        // more dereference.
        auto *variable = host::bind<vc::EnumeratorVariable>(vc::MODULE, name, vc::ENUMERATOR_VARIABLE);
        vocab::words_of(nb::handle(*variable));
    }
}

void register_emalign() {
    namespace ec = capi::emalign;
    // Importing comes first because emalign registers Vocab; without it the type lookup below
    // could find nothing.
    nb::module_::import_(ec::MODULE);
    require_registered(nb::type<Vocab>(), ec::MODULE, "Vocab");
    host::bind<ec::GridIndices>(ec::MODULE, ec::GRID_INDICES, ec::GRID_INDICES_SIGNATURE);
    host::bind<ec::SubMatrix>(ec::MODULE, ec::SUB_MATRIX, ec::SUB_MATRIX_SIGNATURE);
    host::bind<ec::Normalize>(ec::MODULE, ec::NORMALIZE, ec::NORMALIZE_SIGNATURE);
}

void set_module_logger(nb::module_ &module) {
    nb::module_::import_("korvo.common.logging");
    // The import above makes logging an attribute of the korvo.common package, which this lookup
    // relies on.
    nb::object logger = nb::module_::import_("korvo.common").attr("logging").attr("getColorLogger")(module.attr("__name__"));
    module.attr("logger") = logger;
    // A method bound to this logger: replacing the module's logger later does not redirect dprint.
    module.attr("dprint") = logger.attr("debug_print");
}

void register_model_module(nb::module_ &module) {
    register_outside_classes();
    register_enumerator_variables();
    module.attr("np") = nb::module_::import_("numpy");
    nb::module_ common = nb::module_::import_("korvo.common");
    for (const char *name : {"progress", "logging"}) {
        // Loading the submodule sets it on its package, so the attribute read that follows can
        // succeed.
        nb::module_::import_((std::string("korvo.common.") + name).c_str());
        module.attr(name) = common.attr(name);
    }
    set_module_logger(module);
}

}  // namespace korvo::classes::align
