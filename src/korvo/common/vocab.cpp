// korvo.common.vocab: the string enumerator, which gives texts dense integer
// ids in order of first registration, and the two shared enumerators
// word_enum and phrase_enum, published as C-level variables.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>

#include "capi/vocab.hpp"
#include "classes/vocab/string_enumerator.hpp"
#include "host/capi.hpp"
#include "host/module.hpp"

namespace nb = nanobind;
using korvo::classes::vocab::StringEnumerator;

namespace {

namespace capi = korvo::capi::vocab;

// The published variables; the module keeps their enumerators for good.
capi::EnumeratorVariable word_enum = nullptr;
capi::EnumeratorVariable phrase_enum = nullptr;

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
        .def("__len__", &StringEnumerator::size, "The number of registered texts.");

    word_enum = korvo::classes::vocab::new_string_enumerator().release().ptr();
    phrase_enum = korvo::classes::vocab::new_string_enumerator().release().ptr();
    korvo::host::publish(m, capi::WORD_ENUM, &word_enum, capi::ENUMERATOR_VARIABLE);
    korvo::host::publish(m, capi::PHRASE_ENUM, &phrase_enum, capi::ENUMERATOR_VARIABLE);
}
