// Terminal colours: the table of ANSI colour sequences and put_color, which
// the logging formatter and the progress line call for every text they colour.
#include <nanobind/nanobind.h>

#include "capi/colors.hpp"
#include "host/capi.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"
#include "text/whitespace.hpp"

#include <cstring>

namespace nb = nanobind;
namespace capi = korvo::capi::colors;
using korvo::host::checked;
using korvo::host::get_or_none;
using korvo::host::truth;

// COLOR_MAP is looked up in the module's namespace at every call, so that
// entries a host program adds, replaces or removes (or a new table bound in
// its place) take effect at once. The C-level entry has no module argument:
// it reads the namespace of the module that published it last.
// What the module keeps once loaded (host/objects.hpp): the namespace the
// C-level entry reads COLOR_MAP from, and the names it looks up.
struct ModuleRefs {
    korvo::host::ModuleRef entry_namespace, color_map_name, clear;
};
static ModuleRefs refs;

static const char *const COLORS[][2] = {
    {"clear", "\x1b[0m"},  {"black", "\x1b[30m"},  {"red", "\x1b[31m"},
    {"green", "\x1b[32m"}, {"yellow", "\x1b[33m"}, {"blue", "\x1b[34m"},
    {"purple", "\x1b[35m"}, {"cyan", "\x1b[36m"},  {"white", "\x1b[37m"},
};

// str(value); an exact text is its own text form, and skipping PyObject_Str
// for it spares a signal check on every call.
static nb::object text_of(PyObject *value) {
    if (PyUnicode_CheckExact(value))
        return nb::borrow(value);
    return checked(PyObject_Str(value));
}

static nb::object color_map(PyObject *namespace_) {
    PyObject *map = PyDict_GetItemWithError(namespace_, refs.color_map_name.ptr());
    if (!map) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", refs.color_map_name.ptr());
        throw nb::python_error();
    }
    return nb::borrow(map);
}

// COLOR_MAP["clear"]
static nb::object reset_sequence(nb::handle map) {
    if (!PyDict_CheckExact(map.ptr()))
        return checked(PyObject_GetItem(map.ptr(), refs.clear.ptr()));
    PyObject *reset = PyDict_GetItemWithError(map.ptr(), refs.clear.ptr());
    if (!reset) {
        if (!PyErr_Occurred())
            PyErr_SetObject(PyExc_KeyError, refs.clear.ptr());
        throw nb::python_error();
    }
    return nb::borrow(reset);
}

// Calls fn(start, end) for each line of text[0:length] split at "\n", with
// `end` past the line's last character that is not white space (as the host's
// str.rstrip() sees it). Every piece counts, empty ones included.
template <class Fn>
static void for_each_line(PyObject *text, Fn &&fn) {
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Py_ssize_t start = 0;
    for (;;) {
        Py_ssize_t end;
        if (kind == PyUnicode_1BYTE_KIND) {
            const void *found = std::memchr(static_cast<const char *>(data) + start, '\n', length - start);
            end = found ? static_cast<const char *>(found) - static_cast<const char *>(data) : length;
        } else {
            end = PyUnicode_FindChar(text, '\n', start, length, 1);
            if (end < 0)
                end = length;
        }
        Py_ssize_t kept = end;
        while (kept > start && korvo::text::is_space(PyUnicode_READ(kind, data, kept - 1)))
            --kept;
        fn(start, kept);
        if (end == length)
            return;
        start = end + 1;
    }
}

static Py_UCS4 max_char(PyObject *text, Py_ssize_t start, Py_ssize_t end, Py_UCS4 found) {
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    for (Py_ssize_t i = start; i < end; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c > found)
            found = c;
    }
    return found;
}

static void copy(PyObject *to, Py_ssize_t &at, PyObject *from, Py_ssize_t start, Py_ssize_t end) {
    int kind = PyUnicode_KIND(to);
    if (kind == PyUnicode_KIND(from)) {
        std::memcpy(static_cast<char *>(PyUnicode_DATA(to)) + at * kind,
                    static_cast<const char *>(PyUnicode_DATA(from)) + start * kind, (end - start) * kind);
    } else if (PyUnicode_CopyCharacters(to, at, from, start, end - start) < 0) {
        throw nb::python_error();
    }
    at += end - start;
}

// sequence + line + reset for every line of `text` (each line stripped at its
// end when `eachline`, the whole text as one line otherwise), joined by "\n".
// Built in one allocation: the logging formatter calls this for every record.
static nb::object colorize(PyObject *text, PyObject *sequence, PyObject *reset, bool eachline) {
    Py_ssize_t pieces = 0, kept = 0;
    // The result must use the narrowest representation its characters allow;
    // stripped characters may be the only wide ones in the text.
    Py_UCS4 bound = PyUnicode_MAX_CHAR_VALUE(sequence);
    if (PyUnicode_MAX_CHAR_VALUE(reset) > bound)
        bound = PyUnicode_MAX_CHAR_VALUE(reset);
    bool scan = PyUnicode_MAX_CHAR_VALUE(text) > bound;
    Py_UCS4 widest = bound;
    auto measure = [&](Py_ssize_t start, Py_ssize_t end) {
        ++pieces;
        kept += end - start;
        if (scan)
            widest = max_char(text, start, end, widest);
    };
    if (eachline)
        for_each_line(text, measure);
    else
        measure(0, PyUnicode_GET_LENGTH(text));

    Py_ssize_t wrap = PyUnicode_GET_LENGTH(sequence) + PyUnicode_GET_LENGTH(reset);
    Py_ssize_t total;
    if (__builtin_mul_overflow(pieces, wrap, &total) || __builtin_add_overflow(total, kept, &total) ||
        __builtin_add_overflow(total, pieces - 1, &total)) {
        PyErr_NoMemory();
        throw nb::python_error();
    }
    nb::object result = checked(PyUnicode_New(total, widest));
    int kind = PyUnicode_KIND(result.ptr());
    void *data = PyUnicode_DATA(result.ptr());
    Py_ssize_t at = 0;
    bool first = true;
    auto write = [&](Py_ssize_t start, Py_ssize_t end) {
        if (!first)
            PyUnicode_WRITE(kind, data, at++, '\n');
        first = false;
        copy(result.ptr(), at, sequence, 0, PyUnicode_GET_LENGTH(sequence));
        copy(result.ptr(), at, text, start, end);
        copy(result.ptr(), at, reset, 0, PyUnicode_GET_LENGTH(reset));
    };
    if (eachline)
        for_each_line(text, write);
    else
        write(0, PyUnicode_GET_LENGTH(text));
    return result;
}

static nb::object put_color_in(nb::handle namespace_, nb::handle content, nb::handle color, bool eachline) {
    nb::object map = color_map(namespace_.ptr());
    nb::object sequence = get_or_none(map, color);
    if (!truth(sequence))
        return nb::borrow(content);
    nb::object text = text_of(content.ptr());
    nb::object sequence_text = text_of(sequence.ptr());
    nb::object reset_text = text_of(reset_sequence(map).ptr());
    return colorize(text.ptr(), sequence_text.ptr(), reset_text.ptr(), eachline);
}

// The C-level entry: a left-out colour is None, a left-out `eachline` true.
static PyObject *put_color(PyObject *content, PyObject *color, PyObject *eachline) {
    return korvo::host::entry_result([&] {
        return put_color_in(refs.entry_namespace, content, color ? color : Py_None, !eachline || truth(eachline));
    });
}

static nb::object put_color_function(nb::module_ module, nb::handle content, nb::handle color, bool eachline) {
    return put_color_in(module.attr("__dict__"), content, color, eachline);
}

static constexpr auto PUT_COLOR = korvo::host::signature(
    "put_color", {"content", {"color", "None"}, {"eachline", "True"}},
    "Wraps `content` in the escape sequence of `color` and the reset sequence,\n"
    "line by line unless `eachline` is false; without a known colour returns\n"
    "`content` itself.");

KORVO_MODULE(colors, m) {
    m.doc() = "Terminal colours: ANSI colour sequences and put_color";
    refs.color_map_name.intern("COLOR_MAP");
    refs.clear.intern("clear");
    korvo::host::publish<capi::PutColor>(m, capi::PUT_COLOR, &put_color, capi::PUT_COLOR_SIGNATURE);

    nb::module_ logshim = nb::module_::import_("korvo.backends.logshim");
    m.attr("logging") = logshim;
    m.attr("logger") = logshim.attr("getLogger")(m.attr("__name__"));

    // Interned names, as a dict written in source would have: a caller's
    // literal colour name then matches its key by identity.
    nb::dict table;
    for (const auto &entry : COLORS)
        table[checked(PyUnicode_InternFromString(entry[0]))] = entry[1];
    m.attr("COLOR_MAP") = table;

    korvo::host::add_function<PUT_COLOR, put_color_function>(m);
    refs.entry_namespace = m.attr("__dict__");
}
