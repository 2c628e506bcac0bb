/*
 * Tells the empty key from texts, rejects keys of other types, and gives the map classes direct
 * access to the trie's index and its stored bytes as text.
 */
#include "trie/maps.hpp"

namespace korvo::trie_module {

bool is_empty_key(nb::handle key) {
    return key.is_none() || (PyUnicode_Check(key.ptr()) && PyUnicode_GET_LENGTH(key.ptr()) == 0);
}

void raise_key_error(nb::handle key) {
    // The instance is built first because PyErr_SetObject would spread a tuple key over several
    // arguments and drop None.
    nb::object error = host::checked(PyObject_CallOneArg(PyExc_KeyError, key.ptr()));
    PyErr_SetObject(PyExc_KeyError, error.ptr());
    throw nb::python_error();
}

std::string full_name(PyTypeObject *type) {
    nb::handle cls(reinterpret_cast<PyObject *>(type));
    nb::str name = nb::str("{}.{}").format(cls.attr("__module__"), cls.attr("__qualname__"));
    return name.c_str();
}

void require_text(nb::handle key) {
    if (!key.is_none() && !PyUnicode_CheckExact(key.ptr()))
        host::raise_expected("unicode", key);
}

void require_key(nb::handle key) { host::require_exact(key, &PyUnicode_Type, "key"); }

KeyIndex *key_index(nb::handle dict) {
    // Subclasses are refused too, since they may replace the dictionary's operations.
    if (Py_TYPE(dict.ptr()) != refs.trie_dict.type() || !nb::inst_ready(dict))
        return nullptr;
    return nb::inst_ptr<KeyIndex>(dict);
}

bool is_lookup_failure() {
    // KeyboardInterrupt, for one, lies outside Exception and is passed on.
    return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

// Decoded here while compat's own function is in place, else through
// whatever the module attribute now holds.
nb::object key_text(std::string_view bytes) {
    nb::object to_str = host::checked(PyObject_GetAttr(refs.compat.ptr(), refs.to_str_name.ptr()));
    // Bytes that are not valid UTF-8 do not fail: a stray byte FF becomes a backslash followed by
    // xff.
    if (to_str.is(refs.to_str))
        return host::checked(
            PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace"));
    return to_str(nb::bytes(bytes.data(), bytes.size()));
}

}  // namespace korvo::trie_module
