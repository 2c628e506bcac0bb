// korvo.smt.trans_models.rulemorph: converts a table of extracted rules line
// by line (tag syncing, flattening, reversal, dropping rules without
// terminals, renumbering of the variables), through the rule-symbol helpers
// of the records module.
#include <nanobind/nanobind.h>

#include "classes/records/shared.hpp"
#include "host/command.hpp"
#include "host/errors.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"
#include "host/replaced_output.hpp"
#include "records/rule_line.hpp"

#include <optional>
#include <string>

namespace nb = nanobind;
namespace host = korvo::host;
namespace rec = korvo::records;
namespace records_host = korvo::classes::records;
using host::checked;
using host::truth;
using namespace nb::literals;

namespace {

struct ModuleRefs {
    records_host::CommandServices services;
    host::ModuleRef blank;      // " "
    host::ModuleRef separator;  // " ||| "
} refs;

struct Options {
    nb::object sync, flatten;
    bool reverse = false, no_unary = false;
};

// The trimmed "|||" fields of a line.
nb::object fields_of(nb::handle line) {
    nb::object stripped = checked(PyObject_CallMethod(line.ptr(), "strip", nullptr));
    nb::object parts = checked(PyUnicode_Split(stripped.ptr(), nb::str("|||").ptr(), -1));
    Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object part = checked(PyObject_CallMethod(PyList_GET_ITEM(parts.ptr(), i), "strip", nullptr));
        PyList_SetItem(parts.ptr(), i, part.release().ptr());
    }
    return parts;
}

nb::object split_blanks(nb::handle side) { return checked(PyUnicode_Split(side.ptr(), refs.blank.ptr(), -1)); }

// --- Faults told in the user's words --------------------------------------
//
// The records helpers fail with the host's bare errors ("5", "need more than
// 1 value to unpack"); a failed step is looked at again here to say which
// token of the line is wrong. The error keeps its type.

// Thrown once the host error of a line is set with its line number.
struct LineFault {};

using host::exception_of;
using records_host::TableLine;

[[noreturn]] void fail(nb::python_error &error, const TableLine &at, nb::handle sentence) {
    try {
        records_host::raise_at_line(error.type(), at, sentence, exception_of(error));
    } catch (nb::python_error &told) {
        told.restore();
    }
    throw LineFault{};
}

bool is_variable(nb::handle token) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(token.ptr());
    return n >= 2 && PyUnicode_READ_CHAR(token.ptr(), 0) == 'x' &&
           Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(token.ptr(), 1));
}

// The text tokens of a side as a list (a side may be any sequence).
nb::object tokens_of(nb::handle side) {
    nb::object tokens = checked(PySequence_List(side.ptr()));
    for (nb::handle token : tokens)
        if (!PyUnicode_Check(token.ptr()))
            return nb::list();
    return tokens;
}

// Tag syncing numbers the receiving side's bare variables by the giving
// tree's variables: the first one whose number the tree lacks.
nb::object variable_beyond_tree(nb::handle giving, nb::handle receiving) {
    nb::object receiving_tokens = tokens_of(receiving);
    long variables = 0;
    for (nb::handle token : tokens_of(giving))
        variables += is_variable(token);
    for (nb::handle token : receiving_tokens) {
        if (is_variable(token) && PyUnicode_GET_LENGTH(token.ptr()) <= 3 &&
            Py_UNICODE_TODECIMAL(PyUnicode_READ_CHAR(token.ptr(), 1)) >= variables)
            return nb::borrow(token);
    }
    return nb::object();
}

void sync_tags(nb::object &giving, nb::object &receiving, const char *giving_name, const char *receiving_name,
               nb::handle sync, const TableLine &at) {
    try {
        nb::object pair = refs.services.records.attr("syncTags")(giving, receiving, sync);
        giving = pair[0];
        receiving = pair[1];
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_IndexError))
            throw;
        nb::object variable = variable_beyond_tree(giving, receiving);
        if (!variable.is_valid())
            throw;
        fail(error, at, nb::str("{} variable {} has no {} variable").format(receiving_name, variable, giving_name));
    }
}

nb::object reversed_alignment(nb::handle field, const TableLine &at) {
    nb::object aligns = refs.services.records.attr("getAlignSet")(field);
    try {
        return checked(PySequence_List(refs.services.records.attr("getRevAlignSet")(aligns).ptr()));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError) || !PyUnicode_Check(field.ptr()))
            throw;
        for (nb::handle point : nb::borrow(field).attr("split")()) {
            try {
                refs.services.records.attr("getRevAlignSet")(nb::make_tuple(point));
            } catch (nb::python_error &) {
                fail(error, at, nb::str("alignment point {!r} is not i-j").format(point));
            }
        }
        throw;
    }
}

// Renumbering reads the first two characters of every source token, and of
// every target token once the order changes: an empty token or a bare "x"
// cannot be read. Flattening reads the first character of every token: an
// empty token cannot be read (`bare_x` false).
nb::object unreadable_side(nb::handle text, const char *name, bool bare_x = true) {
    for (nb::handle token : checked(PyUnicode_Split(text.ptr(), refs.blank.ptr(), -1))) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(token.ptr());
        if (n == 0)
            return nb::str("{} side {!r} has an empty token").format(name, text);
        if (bare_x && n == 1 && PyUnicode_READ_CHAR(token.ptr(), 0) == 'x')
            return nb::str("{} token 'x' has no variable number").format(name);
    }
    return nb::object();
}

nb::object flattened(nb::handle side, const char *name, nb::handle style, const TableLine &at) {
    try {
        return refs.services.records.attr("getFlattenSymbols")(side, style);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_IndexError))
            throw;
        nb::object sentence = unreadable_side(checked(PyUnicode_Join(refs.blank.ptr(), side.ptr())), name, false);
        if (!sentence.is_valid())
            throw;
        fail(error, at, sentence);
    }
}

nb::object fixed_order(nb::handle src_text, nb::handle trg_text, const TableLine &at) {
    try {
        return refs.services.records.attr("TravatarRecord").attr("fixOrderStrings")(src_text, trg_text);
    } catch (nb::python_error &error) {
        if (error.matches(PyExc_KeyError)) {
            nb::object args = exception_of(error).attr("args");
            if (nb::len(args) == 1)
                fail(error, at, nb::str("target variable x{} has no source variable").format(args[0]));
        } else if (error.matches(PyExc_IndexError)) {
            nb::object sentence = unreadable_side(src_text, "source");
            if (!sentence.is_valid())
                sentence = unreadable_side(trg_text, "target");
            if (sentence.is_valid())
                fail(error, at, sentence);
        }
        throw;
    }
}

// The converted line, or nothing for a line that is skipped; `short_line`
// tells a line of fewer than four fields.
nb::object convert_line(nb::handle line, const Options &o, const TableLine &at, bool &short_line) {
    nb::object fields = fields_of(line);
    short_line = PyList_GET_SIZE(fields.ptr()) < 4;
    if (short_line)
        return nb::object();
    nb::object src = split_blanks(PyList_GET_ITEM(fields.ptr(), 0));
    nb::object trg = split_blanks(PyList_GET_ITEM(fields.ptr(), 1));
    if (truth(o.sync)) {
        sync_tags(src, trg, "source", "target", o.sync, at);
        sync_tags(trg, src, "target", "source", o.sync, at);
    }
    if (truth(o.flatten)) {
        src = flattened(src, "source", o.flatten, at);
        trg = flattened(trg, "target", o.flatten, at);
    }
    if (o.reverse) {
        std::swap(src, trg);
        nb::object reversed = reversed_alignment(nb::handle(PyList_GET_ITEM(fields.ptr(), 3)), at);
        if (PyList_Sort(reversed.ptr()) < 0)
            throw nb::python_error();
        PyList_SetItem(fields.ptr(), 3, checked(PyUnicode_Join(refs.blank.ptr(), reversed.ptr())).release().ptr());
    }
    if (o.no_unary && nb::len(refs.services.records.attr("TravatarRecord").attr("getTerms")(src)) == 0)
        return nb::object();
    nb::object src_text = checked(PyUnicode_Join(refs.blank.ptr(), src.ptr()));
    nb::object trg_text = checked(PyUnicode_Join(refs.blank.ptr(), trg.ptr()));
    nb::object pair = fixed_order(src_text, trg_text, at);
    PyList_SetItem(fields.ptr(), 0, nb::object(pair[0]).release().ptr());
    PyList_SetItem(fields.ptr(), 1, nb::object(pair[1]).release().ptr());
    nb::object joined = checked(PyUnicode_Join(refs.separator.ptr(), fields.ptr()));
    return joined + nb::str("\n");
}

// The lines of fewer than four fields a run skipped, told once at its end
// rather than line by line.
struct Skipped {
    size_t count = 0, first = 0;

    void add(size_t number) {
        if (count++ == 0)
            first = number;
    }
    void report() const {
        if (count == 0)
            return;
        nb::object logger =
            nb::module_::import_("korvo.common.logging").attr("getColorLogger")("korvo.smt.trans_models.rulemorph");
        logger.attr("warning")(nb::str("skipped {} line{} of fewer than four fields, the first at line {}")
                                   .format(count, count == 1 ? "" : "s", first));
    }
};

// Fails the run of an input that is not empty but holds no rule line, all
// `lines` of it too short: it is no rule table, and its output stays.
[[noreturn]] void refuse_ruleless(nb::handle src_file, size_t lines) {
    nb::object name = PyUnicode_Check(src_file.ptr()) ? nb::borrow(src_file) : nb::getattr(src_file, "name", nb::none());
    nb::str input = name.is_none() ? nb::str("the input") : nb::str(nb::repr(name));
    nb::str why = lines == 1 ? nb::str("its one line has fewer than four fields")
                             : nb::str("all its {} lines have fewer than four fields").format(lines);
    PyErr_SetObject(PyExc_ValueError, nb::str("{} holds no rule: {}").format(input, why).ptr());
    throw nb::python_error();
}

void convert_travatar_extract(nb::handle src_file, nb::handle save_file, nb::handle sync, nb::handle flatten,
                              bool reverse, bool no_unary, bool progress) {
    nb::object source = nb::borrow(src_file);
    nb::object sink = nb::borrow(save_file);
    // Damaged gzip data names the input's path, when it has one.
    nb::object src_path = PyUnicode_Check(source.ptr()) ? source : nb::none();
    records_host::OpenedFile opened_input;
    if (PyUnicode_Check(source.ptr()) && PyUnicode_Check(sink.ptr()))
        records_host::refuse_same_file(source, sink);
    // A write error names the output's path, when it has one.
    nb::object save_path = PyUnicode_Check(sink.ptr()) ? sink : nb::none();
    if (!save_path.is_none())
        host::check_output_place(save_path);
    source = refs.services.open_input(source, opened_input);
    std::optional<host::ReplacedOutput> output;
    sink = records_host::replaced_output(refs.services.files.attr("open"), sink, output);
    host::WholeRead whole;
    if (progress)
        source = refs.services.view(source);
    else
        whole = host::WholeRead(source, src_path);
    Options o{nb::borrow(sync), nb::borrow(flatten), reverse, no_unary};
    size_t number = 0;
    Skipped skipped;
    host::naming_gzip_input(src_path, [&] {
        records_host::each_table_line(source, whole, [&](nb::handle line) {
            ++number;
            nb::object converted;
            bool short_line = false;
            try {
                converted = convert_line(line, o, {src_file, number}, short_line);
            } catch (LineFault &) {
                throw nb::python_error();
            } catch (nb::python_error &error) {
                if (!error.matches(PyExc_Exception))
                    throw;
                records_host::reraise_with_line(error, {src_file, number});
            }
            if (converted.is_valid())
                host::naming_file(save_path, [&] { sink.attr("write")(converted); });
            else if (short_line)
                skipped.add(number);
        });
    });
    if (number > 0 && skipped.count == number)
        refuse_ruleless(src_file, number);
    if (output)
        host::naming_file(save_path, [&] { output->commit(); });
    else
        sink.attr("close")();
    skipped.report();
}

nb::object main_entry() {
    nb::object argparse = nb::module_::import_("argparse");
    nb::object parser = argparse.attr("ArgumentParser")();
    nb::object options = refs.services.module.attr("CONVERT_OPTIONS");
    parser.attr("add_argument")("src_table", "help"_a = "source rule table");
    parser.attr("add_argument")("save_table", "help"_a = "save path");
    parser.attr("add_argument")("--sync", "choices"_a = options, "help"_a = "transfer the phrase tags from subtrees");
    parser.attr("add_argument")("--flatten", "choices"_a = options,
                                "help"_a = "flatten the trees into symbols string in specified style");
    parser.attr("add_argument")("--reverse", "action"_a = "store_true",
                                "help"_a = "reverse the trasnlation direction of records");
    parser.attr("add_argument")("--no-unary", "action"_a = "store_true", "help"_a = "avoid unary cycle");
    parser.attr("add_argument")("--progress", "-p", "action"_a = "store_true", "help"_a = "show progress");
    return records_host::run_parsed_command("korvo.smt.trans_models.rulemorph", parser, [&](nb::handle args) {
        refs.services.module.attr("convertTravatarExtract")(args.attr("src_table"), args.attr("save_table"), args.attr("sync"),
                                                   args.attr("flatten"), args.attr("reverse"), args.attr("no_unary"),
                                                   args.attr("progress"));
    });
}

constexpr auto CONVERT = host::signature(
    "convertTravatarExtract",
    {"srcFile", "saveFile", {"sync", "None"}, {"flatten", "None"}, {"reverse", "False"}, {"no_unary", "False"},
     {"progress", "False"}},
    "Converts an extracted rule table line by line: tag syncing, flattening, reversal, "
    "dropping rules without terminals, renumbering of the variables.");
constexpr auto MAIN = host::signature("main", "The korvo-rulemorph command.");

}  // namespace

KORVO_MODULE(rulemorph, m) {
    refs.services.bind(m, "function converting rule table");
    refs.blank = nb::str(" ");
    refs.separator = nb::str(" ||| ");
    nb::list options;
    for (const char *style : {"scfg", "hiero", "tag"})
        options.append(nb::str(style));
    m.attr("CONVERT_OPTIONS") = options;
    host::add_function<CONVERT, host::handing_signals<convert_travatar_extract>>(m);
    host::add_function<MAIN, main_entry>(m);
}
