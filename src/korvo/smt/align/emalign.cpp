// korvo.smt.align.emalign: the EM word alignment base. It publishes the
// array helpers in its C-level table, registers the alignment classes of
// libkorvo under its own path (the parts in emalign/), binds the outside classes it builds on and
// loads the model modules emalign1 and emalign2.
//
// The modules load in any order: this one asks nothing of emalign1 and
// emalign2 while it loads, and they find here what they bind (the helpers
// and the classes) before this module imports them.
#include <nanobind/nanobind.h>

#include "align/corpus_loader.hpp"
#include "classes/align/binding.hpp"
#include "emalign/module.hpp"
#include "host/module.hpp"

#include <string>

namespace nb = nanobind;
namespace align = korvo::classes::align;
namespace emalign = korvo::smt::emalign;

KORVO_MODULE(emalign, m) {
    m.doc() = "EM word alignment base: corpus vocabulary, model and trainer bases, array helpers";
    emalign::publish_array_helpers(m);
    emalign::register_vocab(m);
    emalign::register_alignment_classes(m);
    align::register_outside_classes();
    align::register_config_classes();
    nb::module_::import_("korvo.smt.align.emalign1");
    nb::module_::import_("korvo.smt.align.emalign2");
    align::register_enumerator_variables();

    m.attr("argparse") = nb::module_::import_("argparse");
    m.attr("np") = nb::module_::import_("numpy");
    nb::module_ common = nb::module_::import_("korvo.common");
    for (const char *name : {"compat", "environ", "files", "progress", "logging"}) {
        nb::module_::import_((std::string("korvo.common.") + name).c_str());
        m.attr(name) = common.attr(name);
    }
    align::set_module_logger(m);

    m.attr("ITERATION_LIMIT") = 5;
    m.attr("THRESHOLD") = 0.001;
    m.attr("NBEST") = 100;
    m.attr("NULL_SYMBOL") = korvo::align::NULL_SYMBOL;
    emalign::register_commands(m);
}
