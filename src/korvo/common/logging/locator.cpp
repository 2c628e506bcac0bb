// Caller source locator: from a file and a line to the argument texts of the
// call that starts there. Each file is read and parsed once per process; the
// caches are module attributes, looked up by name at every use.
#include "logging/module.hpp"

#include "capi/logging.hpp"
#include "host/capi.hpp"
#include "host/entry.hpp"
#include "host/functions.hpp"
#include "host/handled.hpp"
#include "text/call_args.hpp"

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace korvo::logging_module {

bool file_exists(nb::handle path) {
    return truth(global("os").attr("path").attr("exists")(path));
}

// The file's text as the interpreter reads source: its coding cookie, else
// UTF-8.
template <class Read>
nb::object read_source(nb::handle path, Read &&read) {
    nb::object file = refs.open_source(path);
    nb::object result;
    try {
        result = read(file);
    } catch (nb::python_error &) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return result;
}

// The whole source text that the frame's code block belongs to, as the
// interpreter's source lookup finds it (linecache, module loaders), for a
// path that is no file on disk (an interactive cell, code compiled from a
// string). The caches hold one entry per path, so a single block would leave
// every other line of the same source unknown, or answered by a call of that
// block; the whole text numbers its lines as the frames do.
nb::object frame_source(nb::handle frame) {
    nb::object found = global("inspect").attr("findsource")(frame);
    nb::object parts[2];
    unpack(found, parts, 2);
    // A copy: the list found is linecache's own.
    return checked(PySequence_List(parts[0].ptr()));
}

nb::object cached_line(nb::handle path, unsigned int lineno, nb::handle fallback, nb::handle frame) {
    return catching_exception(
        [&]() -> nb::object {
            nb::object cache = global("_cached_lines");
            if (!host::contains(cache, path)) {
                if (file_exists(path)) {
                    cache[path] = read_source(path, [](nb::handle file) { return file.attr("readlines")(); });
                } else if (!frame.is_none()) {
                    cache[path] = frame_source(frame);
                }
            }
            nb::object lines = cache[path];
            Py_ssize_t count = PyObject_Length(lines.ptr());
            if (count < 0)
                throw nb::python_error();
            if (lineno < 1 || static_cast<Py_ssize_t>(lineno) > count)
                return nb::borrow(fallback);
            return lines[nb::int_(lineno - 1)];
        },
        [&](nb::python_error &) { return nb::borrow(fallback); });
}

long long attribute_number(nb::handle node, const char *name) {
    long long value = PyLong_AsLongLong(node.attr(name).ptr());
    if (value == -1 && PyErr_Occurred())
        throw nb::python_error();
    return value;
}

// Every call node of the source, sorted by where it starts; of two calls that
// start at the same place, the enclosing one (met first by the walk) first.
nb::list sorted_calls(nb::handle tree) {
    struct Located {
        long long lineno, col_offset;
        nb::object node;
    };
    std::vector<Located> calls;
    nb::object ast = global("ast");
    nb::object call_class = ast.attr("Call");
    for (nb::handle node : ast.attr("walk")(tree))
        if (host::is_instance(node, call_class))
            calls.push_back({attribute_number(node, "lineno"), attribute_number(node, "col_offset"),
                             nb::borrow(node)});
    std::stable_sort(calls.begin(), calls.end(), [](const Located &a, const Located &b) {
        return a.lineno != b.lineno ? a.lineno < b.lineno : a.col_offset < b.col_offset;
    });
    nb::list result;
    for (Located &call : calls)
        result.append(call.node);
    return result;
}

nb::object cached_calls(nb::handle path, unsigned int lineno, nb::handle fallback, nb::handle frame) {
    nb::object cache = global("_cached_calls");
    if (!host::contains(cache, path)) {
        nb::object ast = global("ast");
        nb::object tree;
        if (file_exists(path)) {
            tree = ast.attr("parse")(read_source(path, [](nb::handle file) { return file.attr("read")(); }));
        } else if (!frame.is_none()) {
            tree = ast.attr("parse")(nb::str("").attr("join")(frame_source(frame)));
        } else {
            errno = ENOENT;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_FileNotFoundError, path.ptr());
            throw nb::python_error();
        }
        cache[path] = sorted_calls(tree);
    }

    nb::object calls = cache[path];
    nb::object previous;
    for (nb::handle call : calls) {
        long long start = attribute_number(call, "lineno");
        if (start == static_cast<long long>(lineno))
            return nb::borrow(call);
        if (start > static_cast<long long>(lineno))
            return previous.is_valid() ? previous : nb::borrow(fallback);
        previous = nb::borrow(call);
    }
    // Every call starts before the line: the nearest earlier one holds it.
    return previous.is_valid() ? previous : nb::borrow(fallback);
}

nb::object call_key(nb::handle call) {
    nb::object lineno = call.attr("lineno");
    nb::object col_offset = call.attr("col_offset");
    return nb::make_tuple(lineno, col_offset);
}

std::u32string to_u32(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        host::raise_expected("str", text);
    Py_UCS4 *copy = PyUnicode_AsUCS4Copy(text.ptr());
    if (!copy)
        throw nb::python_error();
    std::u32string result(reinterpret_cast<char32_t *>(copy), PyUnicode_GET_LENGTH(text.ptr()));
    PyMem_Free(copy);
    return result;
}

nb::str from_u32(const std::u32string &text) {
    PyObject *result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                                 static_cast<Py_ssize_t>(text.size()));
    if (!result)
        throw nb::python_error();
    return nb::steal<nb::str>(result);
}

nb::object next_of(nb::handle iterator) {
    nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
    if (!item.is_valid()) {
        if (!PyErr_Occurred())
            PyErr_SetNone(PyExc_StopIteration);
        throw nb::python_error();
    }
    return item;
}

nb::tuple parse_args(nb::handle buf, nb::handle feeder, unsigned int offset, unsigned int depth) {
    korvo::text::ScanResult result;
    try {
        result = korvo::text::scan_call_args(
            to_u32(buf), [&]() { return to_u32(next_of(feeder)); }, offset, depth);
    } catch (const korvo::text::UnexpectedDepth &e) {
        raise(PyExc_Exception, "%s", e.what());
    }
    nb::object found;
    if (depth >= 2) {
        found = from_u32(result.group);
    } else {
        nb::list args;
        for (const std::u32string &arg : result.args)
            args.append(from_u32(arg));
        found = args;
    }
    return nb::make_tuple(found, nb::int_(result.pos));
}

nb::tuple seek_str(nb::handle buf, unsigned int offset) {
    korvo::text::Literal literal = korvo::text::seek_literal(to_u32(buf), offset);
    return nb::make_tuple(from_u32(literal.text), nb::int_(literal.last));
}

// The generator that _get_feeder returns: the lines of a list from a given
// line (counted from 1) to the end. It works out where to start at its first
// request, and is finished after an error, as a generator is.
struct LineFeeder {
    nb::object lines;
    nb::object lineno;
    Py_ssize_t next = 0;
    Py_ssize_t end = 0;
    bool started = false;
    bool done = false;

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(lines.ptr());
        Py_VISIT(lineno.ptr());
        return 0;
    }
    void clear() {
        done = true;
        host::drop(lines);
        host::drop(lineno);
    }
};

PyTypeObject *line_feeder_type = nullptr;

PyObject *next_line(LineFeeder &feeder) {
    if (!feeder.started) {
        feeder.started = true;
        nb::object start = checked(PyNumber_Subtract(feeder.lineno.ptr(), nb::int_(1).ptr()));
        nb::object index = checked(PyNumber_Index(start.ptr()));
        feeder.next = PyLong_AsSsize_t(index.ptr());
        if (feeder.next == -1 && PyErr_Occurred())
            throw nb::python_error();
        feeder.end = PyObject_Length(feeder.lines.ptr());
        if (feeder.end < 0)
            throw nb::python_error();
    }
    if (feeder.next >= feeder.end) {
        feeder.done = true;
        return nullptr;
    }
    nb::object index = nb::int_(feeder.next++);
    return checked(PyObject_GetItem(feeder.lines.ptr(), index.ptr())).release().ptr();
}

nb::object get_feeder(nb::handle lines, nb::handle lineno) {
    nb::object feeder = host::new_instance<LineFeeder>(line_feeder_type);
    LineFeeder *f = nb::inst_ptr<LineFeeder>(feeder);
    f->lines = nb::borrow(lines);
    f->lineno = nb::borrow(lineno);
    return feeder;
}

// The scan text of a call: its first line from the call's column on. The
// column counts bytes of the line's UTF-8 form.
nb::object from_column(nb::handle line, nb::handle col_offset) {
    if (!PyUnicode_Check(line.ptr()))
        host::raise_expected("str", line);
    Py_ssize_t size;
    const char *utf8 = PyUnicode_AsUTF8AndSize(line.ptr(), &size);
    if (!utf8)
        throw nb::python_error();
    Py_ssize_t column = PyNumber_AsSsize_t(col_offset.ptr(), PyExc_OverflowError);
    if (column == -1 && PyErr_Occurred())
        throw nb::python_error();
    column = std::clamp<Py_ssize_t>(column, 0, size);
    PyObject *text = PyUnicode_DecodeUTF8(utf8 + column, size - column, "strict");
    if (!text)
        throw nb::python_error();
    return nb::steal(text);
}

nb::object seek_args(nb::handle path, unsigned int lineno, nb::handle fallback, nb::handle frame) {
    return catching_exception(
        [&]() -> nb::object {
            nb::object call = cached_calls(path, lineno, fallback, frame);
            cached_line(path, lineno, fallback, frame);
            nb::object lines = global("_cached_lines")[path];
            // A line outside the text held for the path (changed since it
            // was read, or not the text the frame runs) has no call there:
            // the nearest earlier call of that text is another line's.
            Py_ssize_t count = PyObject_Length(lines.ptr());
            if (count < 0)
                throw nb::python_error();
            if (lineno < 1 || static_cast<Py_ssize_t>(lineno) > count)
                call = nb::borrow(fallback);
            nb::object feeder = get_feeder(lines, call.attr("lineno"));
            nb::object scan = from_column(next_of(feeder), call.attr("col_offset"));
            return parse_args(scan, feeder, 0, 0)[0];
        },
        [&](nb::python_error &error) {
            host::log_exception(global("logger"), error);
            return nb::borrow(fallback);
        });
}


// C-level entries: host errors come back as nullptr with the error set.

PyObject *get_cached_line_entry(PyObject *path, unsigned int lineno, PyObject *fallback, PyObject *frame) {
    return host::entry_result([&] { return cached_line(path, lineno, or_none(fallback), or_none(frame)); });
}

PyObject *get_cached_calls_entry(PyObject *path, unsigned int lineno, PyObject *fallback, PyObject *frame) {
    return host::entry_result([&] { return cached_calls(path, lineno, or_none(fallback), or_none(frame)); });
}

PyObject *get_call_key_entry(PyObject *call) {
    return host::entry_result([&] { return call_key(call); });
}

PyObject *seek_args_entry(PyObject *path, unsigned int lineno, PyObject *fallback, PyObject *frame) {
    return host::entry_result([&] { return seek_args(path, lineno, or_none(fallback), or_none(frame)); });
}

PyObject *parse_args_entry(PyObject *buf, PyObject *feeder, unsigned int offset, unsigned int depth) {
    return host::entry_result([&] { return nb::object(parse_args(buf, feeder, offset, depth)); });
}

PyObject *seek_str_entry(PyObject *buf, unsigned int offset) {
    return host::entry_result([&] { return nb::object(seek_str(buf, offset)); });
}


// ------------------------------------------------------------ the bindings

namespace {

constexpr auto GET_FEEDER = host::signature(
    "_get_feeder", {"lines", "lineno"},
    "A generator of the items of `lines` from the line numbered `lineno` (counted from 1) to the end.");

}  // namespace

void publish_locator(nb::module_ &m) {
    namespace capi = korvo::capi::logging;
    host::publish(m, capi::GET_CACHED_LINE, &get_cached_line_entry, capi::SOURCE_LOOKUP_SIGNATURE);
    host::publish(m, capi::GET_CACHED_CALLS, &get_cached_calls_entry, capi::SOURCE_LOOKUP_SIGNATURE);
    host::publish(m, capi::GET_CALL_KEY, &get_call_key_entry, capi::GET_CALL_KEY_SIGNATURE);
    host::publish(m, capi::SEEK_ARGS, &seek_args_entry, capi::SOURCE_LOOKUP_SIGNATURE);
    host::publish(m, capi::PARSE_ARGS, &parse_args_entry, capi::PARSE_ARGS_SIGNATURE);
    host::publish(m, capi::SEEK_STR, &seek_str_entry, capi::SEEK_STR_SIGNATURE);
    line_feeder_type = host::hidden_generator_type<LineFeeder, next_line>(m, "_LineFeeder");
}

void register_locator(nb::module_ &m) {
    m.attr("_cached_lines") = nb::dict();
    m.attr("_cached_calls") = nb::dict();
    host::add_function<GET_FEEDER, get_feeder>(m);
}

}  // namespace korvo::logging_module
