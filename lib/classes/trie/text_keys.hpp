// Text keys of the key index (trie/key_index.hpp) as the host hands them
// over: a host text becomes its UTF-8 bytes, and stored bytes come back as
// text. Shared by the trie package binding and the string ID maps.
#pragma once
#include <nanobind/nanobind.h>

#include "host/objects.hpp"

#include <string_view>

namespace korvo::trie {

namespace nb = nanobind;

// The UTF-8 bytes of a host text (the view lives as long as the text); a
// text that cannot be encoded (a lone surrogate) raises UnicodeEncodeError.
inline std::string_view utf8_of(nb::handle text) {
    Py_ssize_t size;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data)
        throw nb::python_error();
    return {data, static_cast<size_t>(size)};
}

// The host text of stored UTF-8 bytes.
inline nb::object text_of(std::string_view bytes) {
    return host::checked(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
}

}  // namespace korvo::trie
