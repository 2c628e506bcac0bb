// korvo-scrub's text of a line on the host's side: the normaliser, the
// escape table REPLACE_MAP (and its native copy), word counts and bounds.
#include <climits>
#include <utility>
#include <vector>

#include "scrub/module.hpp"

namespace korvo::scrub {

using host::checked;
using host::truth;

std::u32string code_points(nb::handle text) {
    PyObject *s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    std::u32string out(static_cast<size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i)
        out[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
    return out;
}

namespace {

nb::str text_of(std::u32string_view cps) {
    return nb::borrow<nb::str>(checked(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), static_cast<Py_ssize_t>(cps.size()))));
}

nb::str ascii_text(std::string_view s) {
    return nb::borrow<nb::str>(checked(PyUnicode_DecodeASCII(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr)));
}

std::string_view ascii_view(nb::handle text) {
    return std::string_view(static_cast<const char *>(PyUnicode_DATA(text.ptr())),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
}

nb::object unicode_normalize(nb::handle form, nb::handle text) {
    return checked(PyObject_CallFunctionObjArgs(refs.unicode_normalize.ptr(), form.ptr(), text.ptr(), nullptr));
}

// The native copy of REPLACE_MAP, with references to the entries it was
// made from so that their identities stay meaningful.
struct TableCopy {
    nb::object table;
    std::vector<std::pair<nb::object, nb::object>> entries;
    // Shared with runs that release the interpreter lock while they use it.
    std::shared_ptr<corpus::EscapeTable> escape;
    bool usable = false;

    bool matches(PyObject *dict) const {
        if (!table.is(dict) || PyDict_GET_SIZE(dict) != static_cast<Py_ssize_t>(entries.size()))
            return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        for (const auto &[k, v] : entries)
            if (!PyDict_Next(dict, &pos, &key, &value) || !k.is(key) || !v.is(value))
                return false;
        return true;
    }

    void take(PyObject *dict) {
        table = nb::borrow(dict);
        entries.clear();
        escape = std::make_shared<corpus::EscapeTable>();
        usable = true;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            entries.emplace_back(nb::borrow(key), nb::borrow(value));
            if (!PyUnicode_CheckExact(key) || !PyUnicode_CheckExact(value))
                usable = false;
            else if (PyUnicode_GET_LENGTH(key) == 1)
                escape->add(PyUnicode_READ_CHAR(key, 0), code_points(value));
        }
    }
};
// Never destroyed: its references must not be released after the
// interpreter is gone.
TableCopy &table_copy = *new TableCopy;

PyObject *module_global(nb::handle name) {
    PyObject *found = PyDict_GetItemWithError(PyModule_GetDict(refs.module.ptr()), name.ptr());
    if (!found && PyErr_Occurred())
        throw nb::python_error();
    return found;
}

// A global the functions read at each call, as host-language code would.
nb::handle required_global(nb::handle name) {
    PyObject *found = module_global(name);
    if (!found) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw nb::python_error();
    }
    return found;
}

// replaceChar(c) for every character of `text`, joined.
nb::object escape_by_calls(nb::handle text) {
    nb::object replace = nb::borrow(required_global(refs.replace_char_name));
    nb::list parts;
    for (nb::handle c : text)
        parts.append(replace(c));
    return checked(PyUnicode_Join(refs.empty.ptr(), parts.ptr()));
}

nb::object collapse(nb::handle text) {
    if (PyUnicode_IS_ASCII(text.ptr())) {
        std::string out;
        corpus::normalize_ascii(ascii_view(text), nullptr, out);
        return ascii_text(out);
    }
    return text_of(corpus::collapse_whitespace(code_points(text)));
}

}  // namespace

std::shared_ptr<const corpus::EscapeTable> current_table() {
    if (module_global(refs.replace_char_name) != refs.replace_char.ptr())
        return nullptr;
    PyObject *table = module_global(refs.replace_map_name);
    if (!table || !PyDict_CheckExact(table))
        return nullptr;
    if (!table_copy.matches(table))
        table_copy.take(table);
    return table_copy.usable ? table_copy.escape : nullptr;
}

nb::object normalize_text(nb::handle line, bool escape, const corpus::EscapeTable *table) {
    if (PyUnicode_IS_ASCII(line.ptr()) && (!escape || table)) {
        std::string out;
        if (corpus::normalize_ascii(ascii_view(line), escape ? table : nullptr, out))
            return ascii_text(out);
    }
    // The composition of the compatibility decomposition is NFKC: one call
    // of the host's normaliser does both when nothing is escaped between.
    if (!escape)
        return collapse(unicode_normalize(refs.nfkc, line));
    nb::object text = unicode_normalize(refs.nfkd, line);
    text = table ? text_of(corpus::escape_code_points(code_points(text), *table)) : escape_by_calls(text);
    text = unicode_normalize(refs.nfc, text);
    return collapse(text);
}

// The steps as they stand, for a line of another type: the host's
// normaliser refuses what is no text, and what it accepts passes through
// compat.to_str and the host's regular expressions.
nb::object normalize_other(nb::handle line, nb::handle escape) {
    nb::object text = unicode_normalize(refs.nfkd, line);
    if (truth(escape))
        text = escape_by_calls(text);
    text = unicode_normalize(refs.nfc, text);
    text = module_attr("compat").attr("to_str")(text);
    return module_attr("re").attr("sub")("\\s+", " ", text);
}

nb::object normalize(nb::handle line, nb::handle escape) {
    if (!PyUnicode_CheckExact(line.ptr()))
        return normalize_other(line, escape);
    bool escaping = truth(escape);
    std::shared_ptr<const corpus::EscapeTable> table;
    if (escaping)
        table = current_table();
    return normalize_text(line, escaping, table.get());
}

nb::object replace_char(nb::handle c) {
    nb::handle table = required_global(refs.replace_map_name);
    int found = PySequence_Contains(table.ptr(), c.ptr());
    if (found < 0)
        throw nb::python_error();
    return found ? checked(PyObject_GetItem(table.ptr(), c.ptr())) : nb::borrow(c);
}

// --- lengths --------------------------------------------------------------

size_t words_of(nb::handle line) {
    if (PyUnicode_CheckExact(line.ptr())) {
        if (PyUnicode_IS_ASCII(line.ptr()))
            return corpus::count_words(ascii_view(line));
        return corpus::count_words(code_points(line));
    }
    return nb::len(line.attr("split")());
}

// checkLength for one word count, with the bounds as host objects.
bool within(size_t words, nb::handle min_length, nb::handle max_length) {
    nb::object count = nb::int_(words);
    return !host::compare(count, min_length, Py_LT) && !host::compare(count, max_length, Py_GT);
}

bool check_length(nb::handle lines, nb::handle min_length, nb::handle max_length) {
    for (nb::handle line : lines)
        if (!within(words_of(line), min_length, max_length))
            return false;
    return true;
}

// A bound the core can compare, when it is a plain number.
std::optional<corpus::LengthBound> numeric_bound(nb::handle value) {
    if (PyFloat_CheckExact(value.ptr()))
        return corpus::LengthBound{true, 0, PyFloat_AS_DOUBLE(value.ptr())};
    if (!PyLong_CheckExact(value.ptr()) && !PyBool_Check(value.ptr()))
        return std::nullopt;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (overflow)
        n = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return corpus::LengthBound{false, n, 0.0};
}

}  // namespace korvo::scrub
