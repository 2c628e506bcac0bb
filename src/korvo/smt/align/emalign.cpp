// korvo.smt.align.emalign: the EM word alignment base. It publishes the
// array helpers in its C-level table, registers the alignment classes of
// libkorvo under its own path, binds the outside classes it builds on and
// loads the model modules emalign1 and emalign2.
//
// The modules load in any order: this one asks nothing of emalign1 and
// emalign2 while it loads, and they find here what they bind (the helpers
// and the classes) before this module imports them.
#include <nanobind/nanobind.h>

#include "align/corpus_loader.hpp"
#include "capi/emalign.hpp"
#include "classes/align/array_helpers.hpp"
#include "classes/align/binding.hpp"
#include "classes/align/commands.hpp"
#include "classes/align/models.hpp"
#include "classes/align/vocab.hpp"
#include "host/args.hpp"
#include "host/capi.hpp"
#include "host/module.hpp"

#include <string>

namespace nb = nanobind;
namespace align = korvo::classes::align;

namespace {

namespace capi = korvo::capi::emalign;

void publish_table(nb::module_ &m) {
    korvo::host::publish<capi::GridIndices>(m, capi::GRID_INDICES, &align::grid_indices, capi::GRID_INDICES_SIGNATURE);
    korvo::host::publish<capi::SubMatrix>(m, capi::SUB_MATRIX, &align::sub_matrix, capi::SUB_MATRIX_SIGNATURE);
    korvo::host::publish<capi::Normalize>(m, capi::NORMALIZE, &align::normalize, capi::NORMALIZE_SIGNATURE);
}

int vocab_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    return nb::inst_ready(self) ? nb::inst_ptr<align::Vocab>(self)->traverse(visit, arg) : 0;
}

int vocab_clear(PyObject *self) noexcept {
    if (nb::inst_ready(self))
        nb::inst_ptr<align::Vocab>(self)->clear();
    return 0;
}

PyType_Slot vocab_slots[] = {
    {Py_tp_traverse, (void *)vocab_traverse},
    {Py_tp_clear, (void *)vocab_clear},
    {0, nullptr},
};

[[noreturn]] void refuse_pickling() { korvo::host::raise(PyExc_TypeError, "%s", align::NO_DEFAULT_REDUCE); }

void register_vocab(nb::module_ &m) {
    nb::class_<align::Vocab>(m, "Vocab", nb::type_slots(vocab_slots),
                             "Vocabulary of a sentence-aligned parallel corpus: a string enumerator per side "
                             "and the longest sentence lengths loaded.")
        .def(
            "__init__",
            [](align::Vocab *self, nb::args, nb::kwargs) {
                new (self) align::Vocab();
                self->init();
            },
            "Vocab(): an empty vocabulary (arguments are ignored).")
        .def("__reduce__", [](nb::handle) { refuse_pickling(); })
        .def("__setstate__", [](nb::handle, nb::handle) { refuse_pickling(); });
}

}  // namespace

KORVO_MODULE(emalign, m) {
    m.doc() = "EM word alignment base: corpus vocabulary, model and trainer bases, array helpers";
    publish_table(m);
    register_vocab(m);
    align::register_alignment_classes(m);
    align::bind_outside_classes();
    align::bind_config_classes();
    nb::module_::import_("korvo.smt.align.emalign1");
    nb::module_::import_("korvo.smt.align.emalign2");
    align::bind_enumerator_variables();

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
    align::register_commands(m);
}
