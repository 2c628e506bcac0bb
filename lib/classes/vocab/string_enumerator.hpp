// StringEnumerator, the class of korvo.common.vocab: dense ids for texts, in
// order of first registration. Its data is a text::Interner; these helpers
// let any module make one, reach its words and read them back.
#pragma once
#include <nanobind/nanobind.h>

#include <string_view>

#include "host/api.hpp"
#include "text/interner.hpp"

namespace korvo::classes::vocab {

namespace nb = nanobind;

// A class of its own, so that the interner can serve other classes too.
class StringEnumerator : public text::Interner {};

// A new empty enumerator (loads korvo.common.vocab when needed).
KORVO_API nb::object new_string_enumerator();

// The words of an enumerator object; TypeError for anything else.
KORVO_API text::Interner &words_of(nb::handle enumerator);

// The word of `id`, which counts from the end when negative, as a list
// index does; IndexError "list index out of range" outside.
KORVO_API std::string_view word_at(const text::Interner &words, long id);

}  // namespace korvo::classes::vocab
