// korvo.smt.align.emalign1: IBM Model 1 on the EM word alignment base of
// emalign, whose classes and array helpers it binds when it loads.
//
// Importing this module first works: it imports emalign, which loads
// completely (importing this half-loaded module asks nothing of it) before
// the binding below looks at it.
#include <nanobind/nanobind.h>

#include "classes/align/binding.hpp"
#include "classes/align/models.hpp"
#include "host/module.hpp"

namespace nb = nanobind;
namespace align = korvo::classes::align;

KORVO_MODULE(emalign1, m) {
    m.doc() = "IBM Model 1 word alignment trained by expectation maximisation";
    align::register_emalign();
    align::register_model_module(m);
    align::register_model1_classes(m);
}
