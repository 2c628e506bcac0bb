// korvo.common.vocab: the string enumerator, which gives texts dense integer
// ids in order of first registration, and the two shared enumerators
// word_enum and phrase_enum, published as C-level variables.
#include <nanobind/nanobind.h>

#include "capi/vocab.hpp"
#include "classes/vocab/string_enumerator.hpp"
#include "host/args.hpp"
#include "host/functions.hpp"
#include "host/objects.hpp"
#include "host/module.hpp"

namespace nb = nanobind;
namespace host = korvo::host;
using korvo::classes::vocab::StringEnumerator;

namespace {

namespace capi = korvo::capi::vocab;

// The published variables. Each capsule of the table owns its variable's
// enumerator, so the module releases both when it goes.
capi::EnumeratorVariable word_enum = nullptr;
capi::EnumeratorVariable phrase_enum = nullptr;

// Runs as the capsule's destructor. The capsule points at the static variable, not at the
// enumerator, and Py_CLEAR sets that variable to null before dropping its reference, so code run
// by the release cannot find a dying object there.
void release_variable(PyObject *capsule) {
    auto *variable = static_cast<capi::EnumeratorVariable *>(PyCapsule_GetPointer(capsule, capi::ENUMERATOR_VARIABLE));
    if (variable)
        Py_CLEAR(*variable);
    else
        PyErr_Clear();
}

void publish_variable(nb::module_ &m, const char *name, capi::EnumeratorVariable &variable) {
    // release() hands the reference to the variable, which is filled before the capsule exists, so
    // whoever follows the capsule finds an enumerator.
    variable = korvo::classes::vocab::new_string_enumerator().release().ptr();
    nb::object capsule = korvo::host::checked(PyCapsule_New(&variable, capi::ENUMERATOR_VARIABLE, release_variable));
    // The table is made only once. A fresh dict on the second call would drop the first capsule,
    // and its destructor would clear word_enum.
    if (!nb::hasattr(m, "__capi__"))
        m.attr("__capi__") = nb::dict();
    m.attr("__capi__")[name] = capsule;
}

// The reference points into the Python object, so it is valid only while self is alive.
StringEnumerator &enumerator(nb::handle self) { return nb::cast<StringEnumerator &>(self); }

std::size_t intern_text(nb::handle self, nb::handle s) {
    StringEnumerator &words = enumerator(self);
    if (!PyUnicode_Check(s.ptr()))
        host::raise_expected("str", s);
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str and must not be freed here. The explicit size keeps
    // embedded null characters, so "a\0b" is registered with length 3. A lone surrogate cannot be
    // encoded and raises before anything is registered.
    const char *text = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!text)
        throw nb::python_error();
    return words.intern(std::string_view(text, static_cast<std::size_t>(size)));
}

std::size_t append(nb::handle self, nb::handle s) { return intern_text(self, s); }
// Shares its path with append, so a lookup can grow the enumerator: after "a" and "b" took ids 0
// and 1, asking for "c" registers it as 2.
std::size_t str2id(nb::handle self, nb::handle s) { return intern_text(self, s); }

nb::object id2str(nb::handle self, nb::handle id) {
    std::string_view word = korvo::classes::vocab::word_at(enumerator(self), host::as_long(id));
    // Building the str from pointer and size needs no terminator and keeps embedded nulls.
    return nb::str(word.data(), word.size());
}

constexpr std::tuple ENUMERATOR_METHODS{
    host::def<append>(host::signature("StringEnumerator.append", {"self", "s"},
                                      "Registers s (a registered text keeps its id) and returns its id.")),
    host::def<str2id>(host::signature("StringEnumerator.str2id", {"self", "s"},
                                      "The id of s; an unregistered text is registered with the next id.")),
    host::def<id2str>(host::signature("StringEnumerator.id2str", {"self", "id"},
                                      "The text registered with id (negative ids count from the end).")),
};

}  // namespace

KORVO_MODULE(vocab, m) {
    m.doc() = "String enumerators: dense integer ids for texts";

    nb::class_<StringEnumerator> cls(m, "StringEnumerator",
                                     "Gives each registered text a dense id, from 0 in order of first registration.");
    // Defining `__len__` also makes an empty enumerator false in a Python condition.
    cls.def(nb::init<>(), "An empty enumerator.")
        .def(
            "__len__", [](const StringEnumerator &self) { return self.size(); }, "The number of registered texts.");
    host::add_methods<ENUMERATOR_METHODS>(m, cls);

    // Comes after the class binding, since nanobind can make instances only of a type it already
    // knows.
    publish_variable(m, capi::WORD_ENUM, word_enum);
    publish_variable(m, capi::PHRASE_ENUM, phrase_enum);
}
