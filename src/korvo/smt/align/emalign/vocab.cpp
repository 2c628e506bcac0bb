// The Vocab class as emalign registers it.
#include "emalign/module.hpp"

#include "classes/align/vocab.hpp"
#include "host/args.hpp"

namespace korvo::smt::emalign {

using korvo::classes::align::NO_DEFAULT_REDUCE;
using korvo::classes::align::Vocab;

namespace {

// The garbage collector's view of a Vocab: without the visit to the type, which each instance of a
// heap type keeps alive, cycles through the type could not be collected.
int vocab_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    // The collector may meet an object whose __init__ has not run yet; its C++ part is then
    // unconstructed storage and must not be touched.
    return nb::inst_ready(self) ? nb::inst_ptr<Vocab>(self)->traverse(visit, arg) : 0;
}

int vocab_clear(PyObject *self) noexcept {
    if (nb::inst_ready(self))
        nb::inst_ptr<Vocab>(self)->clear();
    return 0;
}

PyType_Slot vocab_slots[] = {
    {Py_tp_traverse, (void *)vocab_traverse},
    {Py_tp_clear, (void *)vocab_clear},
    {0, nullptr},
};

[[noreturn]] void refuse_pickling() { host::raise(PyExc_TypeError, "%s", NO_DEFAULT_REDUCE); }

}  // namespace

void register_vocab(nb::module_ &m) {
    nb::class_<Vocab>(m, "Vocab", nb::type_slots(vocab_slots),
                      "Vocabulary of a sentence-aligned parallel corpus: a string enumerator per side "
                      "and the longest sentence lengths loaded.")
        .def(
            "__init__",
            [](Vocab *self, nb::args, nb::kwargs) {
                // The storage already exists inside the Python object, so the Vocab is constructed
                // in place before init runs on it.
                new (self) Vocab();
                self->init();
            },
            "Vocab(): an empty vocabulary (arguments are ignored).")
        .def("__reduce__", [](nb::handle) { refuse_pickling(); })
        .def("__setstate__", [](nb::handle, nb::handle) { refuse_pickling(); });
}

}  // namespace korvo::smt::emalign
