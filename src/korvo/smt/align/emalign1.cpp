// korvo.smt.align.emalign1: IBM Model 1 on the EM word alignment base of
// emalign, whose classes and array helpers it binds when it loads.
//
// Importing this module first works: it imports emalign, which loads
// completely (importing this half-loaded module asks nothing of it) before
// the binding below looks at it.
#include <nanobind/nanobind.h>

#include "classes/align/binding.hpp"
#include "host/module.hpp"

namespace nb = nanobind;
namespace align = korvo::classes::align;

KORVO_MODULE(emalign1, m) {
    m.doc() = "IBM Model 1 word alignment trained by expectation maximisation";
    align::bind_emalign();
    align::bind_outside_classes();
    align::bind_enumerator_variables();

    m.attr("np") = nb::module_::import_("numpy");
    nb::module_ common = nb::module_::import_("korvo.common");
    for (const char *name : {"korvo.common.progress", "korvo.common.logging"})
        nb::module_::import_(name);
    m.attr("progress") = common.attr("progress");
    m.attr("logging") = common.attr("logging");
    align::set_module_logger(m);
}
