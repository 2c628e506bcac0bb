// korvo.commands.scrub: cleaning of a parallel corpus by word counts, with
// optional Unicode normalisation and escaping of special characters.
//
// The per-line work runs in lib/corpus on large blocks read straight from
// the inputs' descriptors (and decompressed there when an input holds gzip
// data), with the interpreter lock released; the outputs are put in place
// only once the run is complete. An ASCII line
// is its own compatibility decomposition and composition, so the core
// normalises it alone; any other line goes to the host's `unicodedata`
// normaliser, so results follow the running interpreter's Unicode version.
// The escape table stays the host dictionary `REPLACE_MAP`: every run (and
// every call of `normalize`) checks, entry by entry, that the native copy
// still matches it, and a table the copy cannot stand for (keys or values
// that are not plain texts, a replaced `replaceChar`) is applied by calling
// `replaceChar` for every character.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "corpus/line_text.hpp"
#include "corpus/scrub.hpp"
#include "host/command.hpp"
#include "host/functions.hpp"
#include "host/gzip_error.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"
#include "host/replaced_output.hpp"
#include "io/content_source.hpp"

#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace corpus = korvo::corpus;
namespace host = korvo::host;
using host::checked;
using host::truth;

namespace {

// Line tuples per batch, and the text a batch may hold before it is handed
// on; the block size of the reads and the buffer of each output.
constexpr size_t BATCH_TUPLES = 8192;
constexpr size_t BATCH_BYTES = size_t(4) << 20;
constexpr size_t READ_BLOCK = size_t(1) << 20;
constexpr size_t WRITE_BUFFER = size_t(1) << 20;

constexpr long DEFAULT_MIN_LENGTH = 1;
constexpr long DEFAULT_MAX_LENGTH = 80;
constexpr double DEFAULT_RATIO = 9.0;

// References taken when the module loads, kept for the life of the process.
struct ModuleRefs {
    host::ModuleRef module;
    host::ModuleRef os, os_path, reduce, builtin_open, codecs_lookup;
    host::ModuleRef unicode_normalize;  // unicodedata.normalize
    host::ModuleRef nfkd, nfc, nfkc;
    host::ModuleRef empty;  // the joiner of escaped characters
    host::ModuleRef replace_map_name, replace_char_name;
    host::ModuleRef replace_char, prefix_function, suffix_function;
};
ModuleRefs refs;

std::unique_ptr<corpus::Whitespace> whitespace;

nb::object module_attr(const char *name) { return nb::getattr(refs.module, name); }

void log(const char *level, nb::handle message) { module_attr("logger").attr(level)(message); }

// "%s" % value, as the host formats one value.
nb::object percent(const char *pattern, nb::handle value) {
    nb::tuple args = nb::make_tuple(value);
    return checked(PyUnicode_Format(nb::str(pattern).ptr(), args.ptr()));
}

nb::object format(const char *pattern, nb::handle value) { return nb::str(pattern).attr("format")(value); }

// --- text ---------------------------------------------------------------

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

// The escape table as the core may apply it, or nullptr when escaping must
// call `replaceChar` for each character.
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
    return text_of(corpus::collapse_whitespace(code_points(text), *whitespace));
}

// normalize() of a line of the host's exact text type; `table` is nullptr
// when escaping goes through replaceChar.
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

// --- output names ---------------------------------------------------------

nb::object longest_common_prefix(nb::handle s1, nb::handle s2) {
    nb::object dot = nb::str(".");
    nb::list fields1 = nb::borrow<nb::list>(s1.attr("split")(dot));
    nb::list fields2 = nb::borrow<nb::list>(s2.attr("split")(dot));
    size_t index = 0;
    while (nb::len(fields1) > index && nb::len(fields2) > index && fields1[index].equal(fields2[index]))
        ++index;
    nb::list common;
    for (size_t i = 0; i < index; ++i)
        common.append(fields1[i]);
    return dot.attr("join")(common);
}

nb::object reversed(nb::handle s) {
    nb::object step = nb::int_(-1);
    nb::object backwards = checked(PySlice_New(nullptr, nullptr, step.ptr()));
    return checked(PyObject_GetItem(s.ptr(), backwards.ptr()));
}

nb::object longest_common_suffix(nb::handle s1, nb::handle s2) {
    return reversed(longest_common_prefix(reversed(s1), reversed(s2)));
}

nb::object diff(nb::handle s, nb::handle prefix, nb::handle suffix) {
    Py_ssize_t start = static_cast<Py_ssize_t>(nb::len(prefix));
    Py_ssize_t size = static_cast<Py_ssize_t>(nb::len(s));
    Py_ssize_t stop = nb::len(suffix) == 0 ? size : size - static_cast<Py_ssize_t>(nb::len(suffix));
    if (stop < start)
        stop = start;
    return checked(PySequence_GetSlice(s.ptr(), start, stop));
}

// --- lengths --------------------------------------------------------------

size_t words_of(nb::handle line) {
    if (PyUnicode_CheckExact(line.ptr())) {
        if (PyUnicode_IS_ASCII(line.ptr()))
            return corpus::count_words(ascii_view(line), *whitespace);
        return corpus::count_words(code_points(line), *whitespace);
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

// --- the engine -------------------------------------------------------------

const korvo::io::InterruptHandler check_signals = [] {
    nb::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
};

void handle_signals() {
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

struct Run {
    nb::list in_paths, out_paths;
    nb::object min_length, max_length;
    corpus::Rules rules;
    nb::list infiles, outfiles;
    // The outputs, each put in place once the whole run has succeeded.
    std::vector<std::unique_ptr<host::ReplacedOutput>> replaced;
    nb::object reader;
    std::vector<corpus::LineOutput> outputs;  // empty when the host encodes the lines
    std::vector<std::string> encodings;
};

[[noreturn]] void raise_stream_error(const Run &run, const corpus::StreamError &error) {
    nb::object path = error.output ? run.out_paths[error.index] : run.in_paths[error.index];
    errno = error.code().value();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
}

// Runs `work` with the interpreter lock released; a failed read or write
// becomes the host's OSError naming the file, broken gzip data the host
// gzip reader's error.
template <class Work>
auto without_lock(const Run &run, Work &&work) {
    try {
        nb::gil_scoped_release release;
        return work();
    } catch (const corpus::StreamError &error) {
        raise_stream_error(run, error);
    } catch (const korvo::io::GzipError &error) {
        host::raise_gzip_error(error);
    }
}

void warn_tuple(nb::python_error &error, std::uint64_t index) {
    log("warning", nb::str("{} (Line {})").attr("format")(nb::str(error.value()), index));
}

// Normalises line j of tuple t through the host. A result that has no UTF-8
// form fails when it is written, so its error waits for the tuple to pass.
void normalize_line(const Run &run, corpus::Batch &batch, size_t t, size_t j, const corpus::EscapeTable *table,
                    std::optional<nb::python_error> &unwritable) {
    std::string_view text = batch.line_text(t, j);
    nb::object line = checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    nb::object result = normalize_text(line, run.rules.escape, table);
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(result.ptr(), &size);
    if (!utf8) {
        nb::python_error error;
        if (!error.matches(PyExc_UnicodeEncodeError))
            throw error;
        if (!unwritable)
            unwritable.emplace(std::move(error));
        batch.set_line(t, j, {}, corpus::count_words(code_points(result), *whitespace));
        return;
    }
    std::string_view clean(utf8, static_cast<size_t>(size));
    batch.set_line(t, j, clean, corpus::count_words(clean, *whitespace));
}

// Finishes a tuple the core left open. An error of the host's Exception
// class drops the tuple with a warning; others (interrupts) end the run.
void resolve(const Run &run, corpus::Batch &batch, size_t t, const corpus::EscapeTable *table) {
    try {
        for (size_t j = 0; j < batch.width; ++j) {
            if (batch.line(t, j).kind != corpus::LineKind::Undecodable)
                continue;
            std::string_view bytes = batch.line_text(t, j);
            checked(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
            throw std::logic_error("a line taken for undecodable decodes");
        }
        std::optional<nb::python_error> unwritable;
        for (size_t j = 0; j < batch.width; ++j)
            if (batch.line(t, j).kind == corpus::LineKind::NeedsHost)
                normalize_line(run, batch, t, j, table, unwritable);
        bool pass;
        if (run.rules.numeric_bounds) {
            pass = corpus::judge(batch, t, run.rules) == corpus::Verdict::Pass;
        } else {
            pass = true;
            for (size_t j = 0; j < batch.width && pass; ++j)
                pass = within(batch.line(t, j).words, run.min_length, run.max_length);
            pass = pass && corpus::ratio_holds(batch, t, run.rules);
        }
        if (pass && unwritable)
            throw std::move(*unwritable);
        batch.verdicts[t] = pass ? corpus::Verdict::Pass : corpus::Verdict::Drop;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception))
            throw;
        batch.verdicts[t] = corpus::Verdict::Drop;
        warn_tuple(error, batch.first + t);
    }
}

// Outputs whose text encoding is not UTF-8 get every line encoded by the
// host first, so that a line the encoding cannot hold drops its tuple
// before any of its lines is written, and then written through the file.
void write_through_host(Run &run, const corpus::Batch &batch) {
    for (size_t t = 0; t < batch.size(); ++t) {
        if (batch.verdicts[t] != corpus::Verdict::Pass)
            continue;
        std::vector<nb::object> lines;
        try {
            for (size_t j = 0; j < batch.width; ++j) {
                std::string_view text = batch.line_text(t, j);
                nb::object line =
                    checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
                checked(PyUnicode_AsEncodedString(line.ptr(), run.encodings[j].c_str(), "strict"));
                lines.push_back(checked(PyNumber_Add(line.ptr(), nb::str("\n").ptr())));
            }
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception))
                throw;
            warn_tuple(error, batch.first + t);
            continue;
        }
        for (size_t j = 0; j < batch.width; ++j)
            run.outfiles[j].attr("write")(lines[j]);
    }
}

void prepare_outputs(Run &run) {
    bool utf8 = true;
    for (nb::handle f : run.outfiles) {
        nb::object encoding = f.attr("encoding");
        run.encodings.push_back(nb::cast<std::string>(nb::str(encoding)));
        nb::object name = checked(PyObject_CallOneArg(refs.codecs_lookup.ptr(), encoding.ptr())).attr("name");
        utf8 = utf8 && name.equal(nb::str("utf-8"));
    }
    if (!utf8)
        return;
    size_t index = 0;
    for (nb::handle f : run.outfiles)
        run.outputs.emplace_back(nb::cast<int>(f.attr("fileno")()), WRITE_BUFFER, index++);
}

void warn_lines_left(const Run &run, const corpus::Scrubber &scrubber, const std::vector<size_t> &left) {
    if (left.empty())
        return;
    nb::list names;
    for (size_t j : left)
        names.append(nb::str(run.in_paths[j]));
    std::uint64_t lines = scrubber.tuples_read();
    log("warning", nb::str("input '{}' ended after {} line{}; lines left in: {}")
                       .attr("format")(run.in_paths[scrubber.ended_input()], lines, lines == 1 ? "" : "s",
                                       nb::str(", ").attr("join")(names)));
}

// The first input is read in blocks through its progress reader, which
// counts them and moves the status line; the others straight from their
// descriptors.
corpus::Source reader_source(nb::handle reader) {
    return [read = nb::borrow(reader.attr("read"))](char *room, size_t size) -> size_t {
        nb::gil_scoped_acquire acquire;
        // A signal that came since the last check would not interrupt a
        // read that has not started yet.
        handle_signals();
        nb::object block = read(size);
        if (block.is_none())
            return 0;
        char *data = nullptr;
        Py_ssize_t length = 0;
        if (PyBytes_AsStringAndSize(block.ptr(), &data, &length) < 0)
            throw nb::python_error();
        if (static_cast<size_t>(length) > size)
            throw std::length_error("the progress reader returned more bytes than asked for");
        std::memcpy(room, data, static_cast<size_t>(length));
        return static_cast<size_t>(length);
    };
}

// An input read by its content: gzip data is decompressed, whatever the
// file's name.
corpus::Source by_content(corpus::Source raw) {
    auto content = std::make_shared<korvo::io::ContentSource>(std::move(raw));
    return [content](char *room, size_t size) { return content->read(room, size); };
}

void process(Run &run) {
    std::vector<corpus::Source> sources{by_content(reader_source(run.reader))};
    for (size_t j = 1; j < nb::len(run.infiles); ++j) {
        corpus::Source read = corpus::descriptor_source(nb::cast<int>(run.infiles[j].attr("fileno")()), j, check_signals);
        sources.push_back(by_content([read = std::move(read)](char *room, size_t size) {
            check_signals();
            return read(room, size);
        }));
    }
    corpus::Scrubber scrubber(std::move(sources), run.rules, *whitespace, READ_BLOCK);
    corpus::Batch batch(run.infiles.size());
    for (bool more = true; more;) {
        std::shared_ptr<const corpus::EscapeTable> table;
        if (run.rules.normalize && run.rules.escape)
            table = current_table();
        more = without_lock(run, [&] {
            return scrubber.fill(batch, table.get(), BATCH_TUPLES, BATCH_BYTES);
        });
        for (size_t t = 0; t < batch.size(); ++t)
            if (batch.verdicts[t] == corpus::Verdict::Open)
                resolve(run, batch, t, table.get());
        if (run.outputs.empty())
            write_through_host(run, batch);
        else
            without_lock(run, [&] { corpus::write_passing(batch, run.outputs, check_signals); });
        handle_signals();
    }
    std::vector<size_t> left = without_lock(run, [&] { return scrubber.inputs_with_lines_left(); });
    warn_lines_left(run, scrubber, left);
}

nb::object file_identity(nb::handle path) {
    try {
        nb::object st = refs.os.attr("stat")(path);
        return nb::make_tuple(st.attr("st_dev"), st.attr("st_ino"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_OSError))
            throw;
        return refs.os_path.attr("realpath")(path);
    }
}

nb::object format2(const char *pattern, nb::handle a, nb::handle b) { return nb::str(pattern).attr("format")(a, b); }

[[noreturn]] void refuse(nb::handle message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

// Writing an output that is an input, or that another output also names,
// would destroy data before it is read: refused before any file is opened.
void refuse_shared_files(const Run &run) {
    std::vector<nb::object> inputs, outputs;
    for (nb::handle p : run.in_paths)
        inputs.push_back(file_identity(p));
    for (size_t i = 0; i < nb::len(run.out_paths); ++i) {
        nb::object identity = file_identity(run.out_paths[i]);
        for (size_t k = 0; k < inputs.size(); ++k)
            if (identity.equal(inputs[k]))
                refuse(format2("output file '{}' is the same file as input file '{}'", run.out_paths[i], run.in_paths[k]));
        for (size_t k = 0; k < outputs.size(); ++k)
            if (identity.equal(outputs[k]))
                refuse(format2("output files '{}' and '{}' are the same file", run.out_paths[k], run.out_paths[i]));
        outputs.push_back(identity);
    }
}

void derive_output_paths(Run &run, nb::handle tag_option, nb::handle out_dir) {
    nb::handle os_path = refs.os_path;
    nb::list base_names;
    for (nb::handle p : run.in_paths)
        base_names.append(os_path.attr("basename")(p));
    nb::object prefix = refs.reduce(refs.prefix_function, base_names);
    nb::object suffix = refs.reduce(refs.suffix_function, base_names);
    log("info", format("common prefix: '{}'", prefix));
    log("info", format("common suffix: '{}'", suffix));
    nb::object tag = nb::borrow(tag_option);
    nb::object dot = nb::str(".");
    for (size_t i = 0; i < nb::len(run.in_paths); ++i) {
        nb::object path = run.in_paths[i];
        if (!truth(tag.attr("startswith")(dot)))
            tag = checked(PyNumber_Add(dot.ptr(), tag.ptr()));
        nb::object name;
        if (truth(suffix)) {
            name = checked(PyNumber_Add(path.ptr(), tag.ptr()));
        } else {
            nb::object d = diff(os_path.attr("basename")(path), prefix, suffix);
            log("info", nb::str("suffix {}: {}").attr("format")(i + 1, d));
            name = checked(PyNumber_Add(checked(PyNumber_Add(prefix.ptr(), tag.ptr())).ptr(), d.ptr()));
        }
        run.out_paths.append(os_path.attr("join")(out_dir, name));
    }
    log("info", percent("writing cleaned corpora into: %s ...", nb::str(" ").attr("join")(run.out_paths)));
}

// Puts every output in place once the inputs are read whole.
void finish(Run &run) {
    without_lock(run, [&] {
        for (corpus::LineOutput &output : run.outputs)
            output.flush(check_signals);
    });
    run.outputs.clear();
    if (run.reader.is_valid())
        run.reader.attr("close")();
    for (nb::handle f : run.infiles)
        f.attr("close")();
    for (auto &output : run.replaced)
        output->commit();
}

// After a failure every file is closed, errors on the way dropped for the
// one that ended the run; the outputs are left where they were.
void abandon(Run &run) noexcept {
    auto quietly = [](nb::handle object) {
        try {
            object.attr("close")();
        } catch (...) {
        }
    };
    if (run.reader.is_valid())
        quietly(run.reader);
    for (nb::handle f : run.infiles)
        quietly(f);
    run.replaced.clear();
}

void scrub(nb::dict options) {
    using host::get_or_none;
    Run run;
    nb::object paths = get_or_none(options, nb::str("srcFilePaths"));
    nb::object tag = get_or_none(options, nb::str("outTag"));
    run.min_length = get_or_none(options, nb::str("min"));
    run.max_length = get_or_none(options, nb::str("max"));
    nb::object out_dir = get_or_none(options, nb::str("target_directory"));
    run.rules.normalize = truth(get_or_none(options, nb::str("normalize")));
    run.rules.escape = run.rules.normalize && truth(get_or_none(options, nb::str("escape")));
    std::optional<corpus::LengthBound> min = numeric_bound(run.min_length), max = numeric_bound(run.max_length);
    run.rules.numeric_bounds = min && max;
    if (run.rules.numeric_bounds) {
        run.rules.min = *min;
        run.rules.max = *max;
    }
    nb::object ratio = get_or_none(options, nb::str("ratio"));
    if (!ratio.is_none()) {
        run.rules.has_ratio = true;
        run.rules.ratio = PyFloat_AsDouble(ratio.ptr());
        if (run.rules.ratio == -1.0 && PyErr_Occurred())
            throw nb::python_error();
    }

    if (!truth(refs.os_path.attr("isdir")(out_dir))) {
        log("info", percent("Making directory: %s", out_dir));
        refs.os.attr("makedirs")(out_dir);
    }
    run.in_paths = nb::borrow<nb::list>(checked(PySequence_List(paths.ptr())));
    derive_output_paths(run, tag, out_dir);
    refuse_shared_files(run);

    try {
        for (nb::handle p : run.in_paths)
            run.infiles.append(refs.builtin_open(p, "rb"));
        for (nb::handle p : run.out_paths) {
            run.replaced.push_back(std::make_unique<host::ReplacedOutput>(refs.builtin_open, p, "w"));
            run.outfiles.append(run.replaced.back()->file());
        }
        prepare_outputs(run);
        run.reader = module_attr("progress").attr("view")(run.infiles[0], "processing");
        process(run);
        finish(run);
    } catch (...) {
        abandon(run);
        throw;
    }
}

// --- the command ---------------------------------------------------------------

nb::object make_parser() {
    using namespace nb::literals;
    nb::object parser = module_attr("argparse").attr("ArgumentParser")(
        "description"_a = "Scrub corpus by length and normalize Unicode chars");
    nb::object add = parser.attr("add_argument");
    nb::handle int_type = reinterpret_cast<PyObject *>(&PyLong_Type);
    nb::handle float_type = reinterpret_cast<PyObject *>(&PyFloat_Type);
    add("srcFilePaths", "metavar"_a = "filepath", "nargs"_a = "+", "help"_a = "path of file to clean");
    add("outTag", "metavar"_a = "output_tag", "help"_a = "tag added in name of file to save");
    add("--min", "type"_a = int_type, "default"_a = DEFAULT_MIN_LENGTH,
        "help"_a = "minimum #words per line (default: %(default)s)");
    add("--max", "type"_a = int_type, "default"_a = DEFAULT_MAX_LENGTH,
        "help"_a = "maximum #words per line (default: %(default)s)");
    add("--ratio", "type"_a = float_type, "default"_a = DEFAULT_RATIO,
        "help"_a = "upper bound of maximal ratio of #words between each 2 lines (default: %(default)s)");
    add("--target-directory", "-D", "default"_a = "./",
        "help"_a = "directory to save the cleaned texts (default: %(default)s)");
    add("--escape", "action"_a = "store_true", "help"_a = "escape special characters (default: %(default)s)");
    add("--normalize", "action"_a = "store_true", "help"_a = "perform unicode normalization (default: %(default)s)");
    return parser;
}

// The command's run: true after a good one; a failure of the engine is
// logged (its type and text) and reported as false.
bool run_command() {
    nb::object args = make_parser().attr("parse_args")(host::process_arguments());
    log("debug", args);
    nb::object options = checked(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type),
                                                     nb::getattr(args, "__dict__").ptr()));
    return host::logging_failures(module_attr("logger"), [&] {
        checked(PyObject_Call(module_attr("scrub").ptr(), nb::tuple().ptr(), options.ptr()));
        return true;
    });
}

nb::object scrub_main() { return host::command_exit(run_command); }

nb::handle check_length_entry(nb::handle lines, nb::handle min_length, nb::handle max_length) {
    return check_length(lines, min_length, max_length) ? Py_True : Py_False;
}

void scrub_entry(nb::handle options) { scrub(nb::borrow<nb::dict>(options)); }

constexpr auto GET_LONGEST_COMMON_PREFIX = host::signature(
    "getLongestCommonPrefix", {"s1", "s2"}, "The leading '.'-separated fields that two file names share, joined by '.'.");
constexpr auto GET_LONGEST_COMMON_SUFFIX = host::signature(
    "getLongestCommonSuffix", {"s1", "s2"}, "The trailing '.'-separated fields that two file names share, joined by '.'.");
constexpr auto REPLACE_CHAR =
    host::signature("replaceChar", {"c"}, "The replacement of the character c in REPLACE_MAP, or c itself.");
constexpr auto NORMALIZE = host::signature(
    "normalize", {"line", {"escape", "False"}},
    "NFKD, escaping by REPLACE_MAP when escape is true, NFC, and one blank for every run of whitespace.");
constexpr auto CHECK_LENGTH = host::signature(
    "checkLength", {"lines", "minLength", "maxLength"},
    "True when the word count of every line lies within the inclusive bounds.");
constexpr auto GET_DIFF =
    host::signature("getDiff", {"s", "prefix", "suffix"}, "The part of s between the lengths of prefix and suffix.");
constexpr auto SCRUB = host::signature(
    "scrub", {"**args"}, "Clean line-aligned corpus files by word counts, optionally normalised and escaped.");
constexpr auto MAIN = host::signature(
    "main", "The korvo-scrub command: parse the process arguments and clean the corpus; exits with status 1 "
            "after a failure.");

// The code points above ASCII that the host counts as whitespace.
std::vector<char32_t> host_whitespace() {
    std::vector<char32_t> found;
    for (Py_UCS4 c = 0x80; c <= 0x10FFFF; ++c)
        if (Py_UNICODE_ISSPACE(c))
            found.push_back(c);
    return found;
}

nb::object replace_map(nb::handle to_unicode, nb::handle lookup) {
    static const char *const literal[][2] = {
        {"<", "-LT-"},  {">", "-GT-"},  {"(", "-LRB-"}, {")", "-RRB-"}, {"{", "-LCB-"},
        {"}", "-RCB-"}, {"[", "-LSB-"}, {"]", "-RSB-"}, {"|", "-BAR-"}, {"&", "-AMP-"}, {"\t", " "},
    };
    nb::dict table;
    for (const auto &[key, value] : literal)
        table[to_unicode(key)] = to_unicode(value);
    table[lookup("ZERO WIDTH SPACE")] = to_unicode(" ");
    table[lookup("ZERO WIDTH NO-BREAK SPACE")] = to_unicode(" ");
    return table;
}

}  // namespace

KORVO_MODULE(scrub, m) {
    m.doc() = "Cleaning of line-aligned parallel corpora by word counts, with Unicode normalisation and escaping";
    refs.module = m;
    nb::object argparse = nb::module_::import_("argparse");
    nb::object os = nb::module_::import_("os");
    nb::object re = nb::module_::import_("re");
    nb::object sys = nb::module_::import_("sys");
    nb::object unicodedata = nb::module_::import_("unicodedata");
    nb::object reduce = nb::module_::import_("functools").attr("reduce");
    m.attr("argparse") = argparse;
    m.attr("os") = os;
    m.attr("re") = re;
    m.attr("sys") = sys;
    m.attr("unicodedata") = unicodedata;
    m.attr("reduce") = reduce;
    nb::module_::import_("korvo.common.compat");
    nb::module_::import_("korvo.common.logging");
    nb::module_::import_("korvo.common.progress");
    nb::object common = nb::module_::import_("korvo.common");
    nb::object compat = common.attr("compat");
    nb::object logging = common.attr("logging");
    m.attr("compat") = compat;
    m.attr("logging") = logging;
    m.attr("progress") = common.attr("progress");
    m.attr("logger") = logging.attr("getColorLogger")(m.attr("__name__"));
    m.attr("REPLACE_MAP") = replace_map(compat.attr("to_unicode"), unicodedata.attr("lookup"));

    refs.os = os;
    refs.os_path = os.attr("path");
    refs.reduce = reduce;
    refs.builtin_open = nb::module_::import_("io").attr("open");
    refs.codecs_lookup = nb::module_::import_("codecs").attr("lookup");
    refs.unicode_normalize = unicodedata.attr("normalize");
    refs.nfkd.intern("NFKD");
    refs.nfc.intern("NFC");
    refs.nfkc.intern("NFKC");
    refs.empty = compat.attr("to_unicode")("");
    refs.replace_map_name.intern("REPLACE_MAP");
    refs.replace_char_name.intern("replaceChar");
    whitespace = std::make_unique<corpus::Whitespace>(host_whitespace());

    host::add_function<GET_LONGEST_COMMON_PREFIX, longest_common_prefix>(m);
    host::add_function<GET_LONGEST_COMMON_SUFFIX, longest_common_suffix>(m);
    host::add_function<REPLACE_CHAR, replace_char>(m);
    host::add_function<NORMALIZE, normalize>(m);
    host::add_function<CHECK_LENGTH, check_length_entry>(m);
    host::add_function<GET_DIFF, diff>(m);
    host::add_function<SCRUB, scrub_entry>(m);
    host::add_function<MAIN, scrub_main>(m);
    refs.prefix_function = m.attr("getLongestCommonPrefix");
    refs.suffix_function = m.attr("getLongestCommonSuffix");
    refs.replace_char = m.attr("replaceChar");
}
