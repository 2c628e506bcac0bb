// The model and trainer classes of the aligner as emalign registers them.
#include "emalign/module.hpp"

#include "classes/align/passes.hpp"
#include "classes/align/pickling.hpp"
#include "host/native.hpp"

namespace korvo::smt::emalign {

using namespace korvo::classes::align;

namespace {

// The classes registered in the name of emalign1 and emalign2 outlive the
// stand-in modules that named them: the interpreter keeps them from here on,
// as it keeps the classes of a loaded module.
void keep_registered() {
    for (nb::handle type : {nb::type<Model1>(), nb::type<Model1Trainer>(), nb::type<Model2>(), nb::type<Model2Trainer>()})
        type.inc_ref();
}

// What tells Model 1 and Model 2 and their trainers apart as registered.
struct Numbered {
    const char *module;
    const char *model, *model_doc, *model_init_doc, *model_restore;
    const char *trainer, *trainer_doc, *trainer_init_doc, *trainer_restore;
};

constexpr Numbered MODEL1{EMALIGN1,
                          "Model1",
                          "IBM Model 1: the pair entropy of the word translation table alone.",
                          "Model1(): a model with an empty vocabulary.",
                          "_unpickle_Model1",
                          "Model1Trainer",
                          "EM trainer of IBM Model 1.",
                          "Model1Trainer(conf, **others), as Trainer.",
                          "_unpickle_Model1Trainer"};

constexpr Numbered MODEL2{EMALIGN2,
                          "Model2",
                          "IBM Model 2: the pair entropy of the translation table weighted by the position "
                          "alignment table.",
                          "Model2(): a model with an empty vocabulary.",
                          "_unpickle_Model2",
                          "Model2Trainer",
                          "EM trainer of IBM Model 2.",
                          "Model2Trainer(conf, **others), as Trainer.",
                          "_unpickle_Model2Trainer"};

// A numbered model class and its trainer, each derived from the one before.
template <class M, class MBase, class T, class TBase>
void register_numbered(nb::module_ &into, const Numbered &n) {
    const Numbered *names = &n;
    nb::class_<M, MBase>(into, n.model, nb::type_slots(host::gc_slots<Model>), n.model_doc)
        .def("__init__", [](M *self) { init_model(self); }, n.model_init_doc)
        .def("__reduce__", [names](nb::handle self) { return model_reduce(self, names->module, names->model_restore); })
        .def("__setstate__", [](nb::handle self, nb::handle state) { apply_model_state(self, state); },
             nb::arg("state").none());
    nb::class_<T, TBase>(into, n.trainer, nb::type_slots(host::gc_slots<Trainer>), n.trainer_doc)
        .def("__init__", [](T *self, nb::handle conf, nb::kwargs others) { init_trainer(self, conf, others); },
             nb::arg("conf").none(), nb::arg("others"), n.trainer_init_doc)
        .def("__reduce__",
             [names](nb::handle self) { return trainer_reduce(self, names->module, names->trainer_restore); })
        .def("__setstate__", [](nb::handle self, nb::handle state) { apply_trainer_state(self, state); },
             nb::arg("state").none());
}

}  // namespace

// All six classes are registered while emalign loads, before it imports
// emalign1 and emalign2, so they exist whatever module a program imports
// first; Model1 and Model2 and their trainers are registered in the name of
// their own modules, which show them.
void register_alignment_classes(nb::module_ &m) {
    nb::class_<Model>(m, "Model", nb::type_slots(host::gc_slots<Model>),
                      "Base of the word alignment models: the corpus vocabulary and the translation and alignment "
                      "tables. Host code can construct one and nothing more.")
        .def("__init__", [](Model *self) { init_model(self); }, "Model(): a model with an empty vocabulary.")
        .def("__reduce__", [](nb::handle) { refuse_pickling(); })
        .def("__setstate__", [](nb::handle, nb::handle) { refuse_pickling(); });
    nb::class_<Trainer>(m, "Trainer", nb::type_slots(host::gc_slots<Trainer>),
                        "Base of the EM trainers of the word alignment models.")
        .def("__init__", [](Trainer *self, nb::handle conf, nb::kwargs others) { init_trainer(self, conf, others); },
             nb::arg("conf").none(), nb::arg("others"),
             "Trainer(conf, **others): a trainer configured by `conf` (a Config or a mapping) with the keyword "
             "entries on top.")
        .def("__reduce__", [](nb::handle self) { return trainer_reduce(self, EMALIGN, "_unpickle_Trainer"); })
        .def("__setstate__", [](nb::handle self, nb::handle state) { apply_trainer_state(self, state); },
             nb::arg("state").none());
    host::add_function<RESTORE_TRAINER, unpickle_trainer>(m);

    nb::module_ one = nb::borrow<nb::module_>(host::checked(PyModule_New(EMALIGN1)));
    register_numbered<Model1, Model, Model1Trainer, Trainer>(one, MODEL1);
    nb::module_ two = nb::borrow<nb::module_>(host::checked(PyModule_New(EMALIGN2)));
    register_numbered<Model2, Model1, Model2Trainer, Model1Trainer>(two, MODEL2);
    keep_registered();
}

}  // namespace korvo::smt::emalign
