// korvo.common.vocab: the string enumerator, which gives texts dense integer
// ids in order of first registration, and the two shared enumerators
// word_enum and phrase_enum, published as C-level variables.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>

#include "capi/vocab.hpp"
#include "classes/vocab/string_enumerator.hpp"
#include "host/objects.hpp"
#include "host/module.hpp"

namespace nb = nanobind;
using korvo::classes::vocab::StringEnumerator;

namespace {

namespace capi = korvo::capi::vocab;

// The published variables. Each capsule of the table owns its variable's
// enumerator, so the module releases both when it goes.
capi::EnumeratorVariable word_enum = nullptr;
capi::EnumeratorVariable phrase_enum = nullptr;

void release_variable(PyObject *capsule) {
    auto *variable = static_cast<capi::EnumeratorVariable *>(PyCapsule_GetPointer(capsule, capi::ENUMERATOR_VARIABLE));
    if (variable)
        Py_CLEAR(*variable);
    else
        PyErr_Clear();
}

void publish_variable(nb::module_ &m, const char *name, capi::EnumeratorVariable &variable) {
    variable = korvo::classes::vocab::new_string_enumerator().release().ptr();
    nb::object capsule = korvo::host::checked(PyCapsule_New(&variable, capi::ENUMERATOR_VARIABLE, release_variable));
    if (!nb::hasattr(m, "__capi__"))
        m.attr("__capi__") = nb::dict();
    m.attr("__capi__")[name] = capsule;
}

}  // namespace

KORVO_MODULE(vocab, m) {
    m.doc() = "String enumerators: dense integer ids for texts";

    nb::class_<StringEnumerator>(m, "StringEnumerator",
                                 "Gives each registered text a dense id, from 0 in order of first registration.")
        .def(nb::init<>(), "An empty enumerator.")
        .def(
            "append", [](StringEnumerator &self, std::string_view s) { return self.intern(s); }, nb::arg("s"),
            "Registers s (a registered text keeps its id) and returns its id.")
        .def(
            "str2id", [](StringEnumerator &self, std::string_view s) { return self.intern(s); }, nb::arg("s"),
            "The id of s; an unregistered text is registered with the next id.")
        .def(
            "id2str",
            [](const StringEnumerator &self, long id) {
                std::string_view word = korvo::classes::vocab::word_at(self, id);
                return nb::str(word.data(), word.size());
            },
            nb::arg("id"), "The text registered with id (negative ids count from the end).")
        .def(
            "__len__", [](const StringEnumerator &self) { return self.size(); }, "The number of registered texts.");

    publish_variable(m, capi::WORD_ENUM, word_enum);
    publish_variable(m, capi::PHRASE_ENUM, phrase_enum);
}
