/*
 * Reads rule sides as tokens and rewrites them: it picks out terminal words and variable labels,
 * renumbers variables, flattens trees and copies tags from source to target. The small helpers at
 * the top take either a host text or a sequence of texts, with a direct path for texts, and the
 * rule operations below are built on them. A side is split on single blanks, and its tokens are
 * then told apart by their first characters. Host failures leave as C++ exceptions.
 */
#include "records/module.hpp"

namespace korvo::records_module {

// --- Symbol and term views ---------------------------------------------------

// Character tests on a token that is text, or any sequence of texts.

// A text index as text[index] takes it (negative from the end).
Py_ssize_t text_index(nb::handle text, Py_ssize_t index) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (index < 0)
        index += n;
    if (index < 0 || index >= n)
        host::raise(PyExc_IndexError, "string index out of range");
    return index;
}

nb::object item_at(nb::handle item, Py_ssize_t index) {
    if (PyUnicode_Check(item.ptr())) {
        // The index is made non-negative first because PyUnicode_Substring, unlike
        // PySequence_GetItem, does not count from the end.
        index = text_index(item, index);
        return checked(PyUnicode_Substring(item.ptr(), index, index + 1));
    }
    return checked(PySequence_GetItem(item.ptr(), index));
}

bool equals(nb::handle a, nb::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0)
        throw nb::python_error();
    return result != 0;
}

bool char_is(nb::handle item, Py_ssize_t index, Py_UCS4 ch) {
    if (PyUnicode_Check(item.ptr()))
        return PyUnicode_READ_CHAR(item.ptr(), text_index(item, index)) == ch;
    // In a sequence the whole item must equal the one-character text, so ["x", "0"] has 'x' at 0
    // but ["x0"] does not.
    nb::object c = item_at(item, index);
    nb::object expected = checked(PyUnicode_FromOrdinal((int)ch));
    return equals(c, expected);
}

bool digit_at(nb::handle item, Py_ssize_t index) {
    if (PyUnicode_Check(item.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(item.ptr());
        // Only the upper end is tested, so the index must not be negative; the callers here pass
        // 1.
        if (index >= n)
            host::raise(PyExc_IndexError, "string index out of range");
        return Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(item.ptr(), index));
    }
    return truth(item_at(item, index).attr("isdigit")());
}

bool text_is(nb::handle item, const char *text) {
    if (PyUnicode_CheckExact(item.ptr()))
        return PyUnicode_CompareWithASCIIString(item.ptr(), text) == 0;
    return equals(item, nb::str(text));
}

nb::object slice_of(nb::handle item, Py_ssize_t start, Py_ssize_t stop = PY_SSIZE_T_MAX) {
    // Bounds are clipped as in a host slice: taking "x0" from 2 gives an empty text, not an error.
    return checked(PySequence_GetSlice(item.ptr(), start, stop));
}

nb::object split_blanks(nb::handle side) {
    if (side.is_none())
        host::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'split'");
    if (PyUnicode_Check(side.ptr()))
        return checked(PyUnicode_Split(side.ptr(), nb::str(" ").ptr(), -1));
    return side.attr("split")(nb::str(" "));
}

// A variable: "x" and a digit (tokens of fewer than two characters are none).
bool is_variable(nb::handle token) {
    // The length test comes first, since the two character tests raise IndexError on a text that
    // is too short.
    return host::length(token) >= 2 && char_is(token, 0, 'x') && digit_at(token, 1);
}

nb::object base_view(nb::handle phrase) {
    if (PyUnicode_CheckExact(phrase.ptr()))
        return checked(PyUnicode_Split(phrase.ptr(), nb::str(" ").ptr(), -1));
    return nb::borrow(phrase);
}

nb::object base_symbols(nb::handle phrase, nb::handle) { return base_view(phrase); }

// Appends the token's text between its double quotes, when it is a terminal;
// returns true at the head marker "@", which ends the scan.
template <class Other>
bool scan_token(nb::handle s, nb::list &out, Other &&other) {
    // A lone double quote ends up here too, so it is not taken for a terminal; an empty token is
    // passed over.
    if (host::length(s) <= 1)
        return text_is(s, "@");
    if (char_is(s, 0, '"') && char_is(s, -1, '"'))
        out.append(slice_of(s, 1, host::length(s) - 1));
    else
        other(s);
    return false;
}

nb::object travatar_symbols(nb::handle rule, bool hiero) {
    nb::object tokens = split_blanks(rule);
    nb::list symbols;
    // The callback cannot end the loop, so `stop` makes it ignore what follows "@". With `"the"
    // x0:NP @ NP` the result is the and [NP]; the last NP is not looked at.
    for_each_item(tokens, [&, stop = false](nb::handle s) mutable {
        if (stop)
            return;
        stop = scan_token(s, symbols, [&](nb::handle v) {
            // Index 1 exists here, because scan_token hands over only tokens of two or more
            // characters.
            if (!(char_is(v, 0, 'x') && digit_at(v, 1)))
                return;
            // The label starts at 3, after "x", one digit and ":". So "x0:NP" gives [NP], while a
            // bare "x0" gives [X].
            if (!hiero && host::length(v) > 3)
                symbols.append(nb::str("[") + slice_of(v, 3) + nb::str("]"));
            else
                symbols.append(nb::str("[X]"));
        });
    });
    return symbols;
}

nb::object travatar_terms(nb::handle symbols) {
    nb::object tokens = PyUnicode_CheckExact(symbols.ptr()) ? split_blanks(symbols) : nb::borrow(symbols);
    if (tokens.is_none())
        host::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    nb::list terms;
    for_each_item(tokens, [&, stop = false](nb::handle s) mutable {
        if (!stop)
            stop = scan_token(s, terms, [](nb::handle) {});
    });
    return terms;
}


// --- Rule-symbol operations ----------------------------------------------------

nb::object is_tree(nb::handle symbols) {
    // The second token is the bracket after the root label, as in NP ( x0:NN ), which has the
    // minimum of four tokens.
    if (host::length(symbols) > 3 && text_is(item_at(symbols, 1), "("))
        return nb::bool_(true);
    return nb::bool_(false);
}

bool module_is_tree(nb::handle symbols) {
    // Looked up on the module at each call, so a function put in its place there is the one that
    // answers.
    return truth(nb::borrow(refs.module).attr(refs.is_tree_name)(symbols));
}

nb::object fix_order_strings(nb::handle src, nb::handle trg) {
    nb::object src_tokens = split_blanks(src);
    nb::list src_elements;
    nb::dict replace;
    bool changed = false;
    for_each_item(src_tokens, [&](nb::handle s) {
        if (char_is(s, 0, 'x') && digit_at(s, 1)) {
            nb::object digit = item_at(s, 1);
            // The size is read before the insert, so new digits get 0, 1, 2 in order of
            // appearance. For "x1:NP x0:VP", 1 becomes 0 and 0 becomes 1, giving "x0:NP x1:VP".
            replace[digit] = nb::str(nb::int_(PyDict_GET_SIZE(replace.ptr())));
            nb::object number = replace[digit];
            // Only the single digit after "x" is replaced; whatever follows, such as ":NP", is
            // carried over.
            nb::object symbol = nb::str("x") + number + slice_of(s, 2);
            src_elements.append(symbol);
            if (!equals(item_at(symbol, 1), digit))
                changed = true;
        } else {
            src_elements.append(s);
        }
    });
    // With the source already in order the same two objects go back, and the target is not even
    // split.
    if (!changed)
        return nb::make_tuple(src, trg);
    nb::object trg_tokens = split_blanks(trg);
    nb::list trg_elements;
    for_each_item(trg_tokens, [&](nb::handle s) {
        if (char_is(s, 0, 'x') && digit_at(s, 1)) {
            nb::object digit = item_at(s, 1);
            // A missing key sets no error by itself, so the KeyError is raised here: a target
            // variable must have its digit in the source.
            PyObject *number = PyDict_GetItemWithError(replace.ptr(), digit.ptr());
            if (!number) {
                if (!PyErr_Occurred())
                    PyErr_SetObject(PyExc_KeyError, digit.ptr());
                throw nb::python_error();
            }
            trg_elements.append(nb::str("x") + nb::borrow(number) + slice_of(s, 2));
        } else {
            trg_elements.append(s);
        }
    });
    nb::str blank(" ");
    return nb::make_tuple(checked(PyUnicode_Join(blank.ptr(), src_elements.ptr())),
                          checked(PyUnicode_Join(blank.ptr(), trg_elements.ptr())));
}

nb::object flatten_symbols(nb::handle symbols, nb::handle grammar) {
    // Anything but a tree comes back as the same object, not a copy.
    if (!module_is_tree(symbols))
        return nb::borrow(symbols);
    nb::object tag = item_at(symbols, 0);
    bool scfg = text_is(grammar, "scfg");
    nb::list flattened;
    for_each_item(symbols, [&](nb::handle s) {
        // Brackets and inner labels match neither test and drop out. NP ( DT ( "the" ) x0:NN )
        // becomes "the" x0:X @ X for hiero and "the" x0:NN @ NP for scfg; other grammars give
        // "the" x0:X @ NP.
        if (char_is(s, 0, '"')) {
            flattened.append(s);
        } else if (char_is(s, 0, 'x')) {
            if (scfg) {
                flattened.append(s);
            } else {
                nb::object head = item_at(s.attr("split")(nb::str(":")), 0);
                flattened.append(head + nb::str(":X"));
            }
        }
    });
    flattened.append(nb::str("@"));
    flattened.append(text_is(grammar, "hiero") ? nb::str("X") : tag);
    return flattened;
}

bool is_tagged(nb::handle symbols) {
    Py_ssize_t n = host::length(symbols);
    // The head marker stands second to last, with the head label after it.
    return n > 1 && text_is(item_at(symbols, n - 2), "@");
}

void append_to(nb::handle list, nb::handle item) {
    if (PyList_Check(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr()) < 0)
            throw nb::python_error();
        return;
    }
    list.attr("append")(item);
}

void set_item(nb::handle sequence, Py_ssize_t i, nb::handle item) {
    if (PySequence_SetItem(sequence.ptr(), i, item.ptr()) < 0)
        throw nb::python_error();
}

nb::object sync_tags(nb::handle src_symbols, nb::handle trg_symbols, nb::handle sync) {
    // The pair holds the caller's own objects, so the edits made below to trg_symbols show in it
    // and in the caller's sequence.
    nb::object pair = nb::make_tuple(src_symbols, trg_symbols);
    if (!module_is_tree(src_symbols) || is_tagged(trg_symbols))
        return pair;
    nb::object src_tag = item_at(src_symbols, 0);
    nb::list non_terminals;
    for_each_item(src_symbols, [&](nb::handle s) {
        if (is_variable(s))
            non_terminals.append(s);
    });
    bool scfg = text_is(sync, "scfg");
    bool hiero = text_is(sync, "hiero");
    Py_ssize_t n = host::length(trg_symbols);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object s = item_at(trg_symbols, i);
        // Tokens longer than three characters, such as "x0:X", already have a label and are kept.
        if (!is_variable(s) || host::length(s) > 3)
            continue;
        nb::object index = nb::int_(item_at(s, 1));
        // The digit is a position among the source variables, so the source must be numbered in
        // order. With x0:DT x1:NN there, a target "x1" becomes "x1:NN"; a digit past the last one
        // raises IndexError.
        if (scfg)
            set_item(trg_symbols, i, checked(PyObject_GetItem(non_terminals.ptr(), index.ptr())));
        else if (hiero)
            set_item(trg_symbols, i, s + nb::str(":X"));
    }
    append_to(trg_symbols, nb::str("@"));
    append_to(trg_symbols, hiero ? nb::str("X") : src_tag);
    return pair;
}

}  // namespace korvo::records_module
