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
    nb::class_<Model1, Model>(one, "Model1", nb::type_slots(host::gc_slots<Model>),
                              "IBM Model 1: the pair entropy of the word translation table alone.")
        .def("__init__", [](Model1 *self) { init_model(self); }, "Model1(): a model with an empty vocabulary.")
        .def("__reduce__", [](nb::handle self) { return model_reduce(self, EMALIGN1, "_unpickle_Model1"); })
        .def("__setstate__", [](nb::handle self, nb::handle state) { apply_model_state(self, state); },
             nb::arg("state").none());
    nb::class_<Model1Trainer, Trainer>(one, "Model1Trainer", nb::type_slots(host::gc_slots<Trainer>),
                                       "EM trainer of IBM Model 1.")
        .def("__init__",
             [](Model1Trainer *self, nb::handle conf, nb::kwargs others) { init_trainer(self, conf, others); },
             nb::arg("conf").none(), nb::arg("others"), "Model1Trainer(conf, **others), as Trainer.")
        .def("__reduce__", [](nb::handle self) { return trainer_reduce(self, EMALIGN1, "_unpickle_Model1Trainer"); })
        .def("__setstate__", [](nb::handle self, nb::handle state) { apply_trainer_state(self, state); },
             nb::arg("state").none());

    nb::module_ two = nb::borrow<nb::module_>(host::checked(PyModule_New(EMALIGN2)));
    nb::class_<Model2, Model1>(two, "Model2", nb::type_slots(host::gc_slots<Model>),
                               "IBM Model 2: the pair entropy of the translation table weighted by the position "
                               "alignment table.")
        .def("__init__", [](Model2 *self) { init_model(self); }, "Model2(): a model with an empty vocabulary.")
        .def("__reduce__", [](nb::handle self) { return model_reduce(self, EMALIGN2, "_unpickle_Model2"); })
        .def("__setstate__", [](nb::handle self, nb::handle state) { apply_model_state(self, state); },
             nb::arg("state").none());
    nb::class_<Model2Trainer, Model1Trainer>(two, "Model2Trainer", nb::type_slots(host::gc_slots<Trainer>),
                                             "EM trainer of IBM Model 2.")
        .def("__init__",
             [](Model2Trainer *self, nb::handle conf, nb::kwargs others) { init_trainer(self, conf, others); },
             nb::arg("conf").none(), nb::arg("others"), "Model2Trainer(conf, **others), as Trainer.")
        .def("__reduce__", [](nb::handle self) { return trainer_reduce(self, EMALIGN2, "_unpickle_Model2Trainer"); })
        .def("__setstate__", [](nb::handle self, nb::handle state) { apply_trainer_state(self, state); },
             nb::arg("state").none());
    keep_registered();
}

}  // namespace korvo::smt::emalign
