// The C-level variables of korvo.common.vocab: each entry of its `__capi__`
// points at a variable holding a StringEnumerator. Publisher and binders take
// the names and the declared type from here.
#pragma once
#include <Python.h>

namespace korvo::capi::vocab {

inline constexpr char MODULE[] = "korvo.common.vocab";
inline constexpr char WORD_ENUM[] = "word_enum";
inline constexpr char PHRASE_ENUM[] = "phrase_enum";

// The capsule's pointer is the address of the variable.
using EnumeratorVariable = PyObject *;
inline constexpr char ENUMERATOR_VARIABLE[] = "StringEnumerator *";

}  // namespace korvo::capi::vocab
