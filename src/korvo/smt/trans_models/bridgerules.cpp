// korvo.smt.trans_models.bridgerules: glue rules and unknown-word rules from
// the labels of a Travatar rule table's source sides.
#include <nanobind/nanobind.h>

#include "classes/records/shared.hpp"
#include "host/args.hpp"
#include "host/command.hpp"
#include "host/errors.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"
#include "host/replaced_output.hpp"
#include "records/rule_line.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace host = korvo::host;
namespace rec = korvo::records;
using namespace nb::literals;
namespace records_host = korvo::classes::records;

namespace {

// Filled once when the module loads; source_side, bridge_rules and main_entry all reach their
// Python services through it.
struct ModuleRefs {
    records_host::CommandServices services;
} refs;

// The labels a table's source sides give.
struct Labels {
    std::set<std::string> heads;  // setTags
    std::set<std::string> pos;    // setPOSTags

    // Splits at single blanks and files the last token by the shape of the side. `"dog" @ NN` has
    // three tokens and a quoted first one, so NN goes to pos; `x0:NP x1:VP @ S` has four with "@"
    // next to last, so S goes to heads. A three-token side such as `x0:NN @ NP` adds nothing.
    void add_source_side(std::string_view src) {
        std::vector<std::string_view> tokens;
        size_t start = 0;
        for (;;) {
            size_t blank = src.find(' ', start);
            tokens.push_back(src.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
            if (blank == std::string_view::npos)
                break;
            start = blank + 1;
        }
        size_t n = tokens.size();
        if (n == 3) {
            // Two blanks in a row, or a leading one, give an empty token, so emptiness is tested
            // before the first character is read.
            if (!tokens[0].empty() && tokens[0][0] == '"' && tokens[1] == "@")
                pos.emplace(tokens[2]);
        } else if (n > 2 && tokens[n - 2] == "@") {
            heads.emplace(tokens[n - 1]);
        }
    }
};

// The source side of the table line `at`, read (and checked) as a
// TravatarRecord reads it. Text lines are read by lib/records; anything else
// becomes a TravatarRecord first.
std::string source_side(nb::handle line, const records_host::TableLine &at) {
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the line object. A null result means either another type than
    // str or a str that UTF-8 cannot encode, such as one with a lone surrogate; both take the
    // TravatarRecord route below.
    const char *data = PyUnicode_CheckExact(line.ptr()) ? PyUnicode_AsUTF8AndSize(line.ptr(), &size) : nullptr;
    if (data) {
        rec::RuleLine rule;
        try {
            rec::read_travatar_line(std::string_view(data, (size_t)size), "|||", rule, records_host::host_numbers());
        } catch (const rec::LineError &error) {
            records_host::raise_line_error(error, at);
        }
        return std::string(rule.src);
    }
    // A failed encoding leaves a Python error set, which must be gone before further Python calls
    // are made.
    PyErr_Clear();
    nb::object record;
    try {
        record = refs.services.records.attr("TravatarRecord")(line);
    } catch (nb::python_error &error) {
        // Ordinary exceptions are raised again with the table line; an interrupt or a SystemExit
        // passes through unchanged.
        if (!error.matches(PyExc_Exception))
            throw;
        records_host::reraise_with_line(error, at);
    }
    nb::object src = record.attr("src");
    Py_ssize_t src_size = 0;
    const char *src_data = PyUnicode_AsUTF8AndSize(src.ptr(), &src_size);
    if (!src_data)
        throw nb::python_error();
    return std::string(src_data, (size_t)src_size);
}

void write_line(nb::handle out, const std::string &line) {
    out.attr("write")(host::checked(PyUnicode_DecodeUTF8(line.data(), (Py_ssize_t)line.size(), "surrogatepass")));
}

// Both sets are sorted and free of duplicates, so the same labels give the same output whatever
// the order of the table. An empty table still yields two lines: the glue rule for X and the
// closing rule that joins two X.
void write_rules(nb::handle out, const Labels &labels) {
    // Works on a copy, since X joins the heads for the output only. S is left out of the first
    // loop and X out of the second, as each would give a rule from a label to itself.
    std::set<std::string> heads = labels.heads;
    heads.emplace("X");
    for (const std::string &t : heads)
        if (t != "S")
            write_line(out, "x0:" + t + " @ S ||| x0:" + t + " @ S ||| glue=1\n");
    for (const std::string &t : labels.pos)
        if (t != "X")
            write_line(out, "x0:X @ " + t + " ||| x0:X @ " + t + " ||| glue=1 unk=1\n");
    write_line(out, "x0:X x1:X @ X ||| x0:X x1:X @ X ||| glue=1 unk=1\n");
}

// Reads the whole table into the label sets before writing any rule, because a label may turn up
// on any line. Source and output may each be a path or another object; the checks on paths come
// before either is opened.
void bridge_rules(nb::handle src_rule_table, nb::handle save_rules, bool progress) {
    Labels labels;
    nb::object source = nb::borrow(src_rule_table);
    nb::object output = nb::borrow(save_rules);
    records_host::OpenedFile opened_input;
    if (PyUnicode_Check(source.ptr()))
        records_host::refuse_same_file(source, output);
    // None when the caller passed something other than a path: the check of the output place is
    // then skipped, and naming_file below gets None too.
    nb::object save_path = PyUnicode_Check(output.ptr()) ? output : nb::none();
    if (!save_path.is_none())
        host::check_output_place(save_path);
    source = refs.services.open_input(source, opened_input);
    std::optional<host::ReplacedOutput> replaced;
    output = records_host::replaced_output(nb::module_::import_("builtins").attr("open"), output, replaced);
    // Damaged gzip data names the input's path, when it has one.
    nb::object src_path = PyUnicode_Check(src_rule_table.ptr()) ? nb::borrow(src_rule_table) : nb::none();
    // Stays default-constructed when progress is on, where the source is wrapped in a view
    // instead.
    host::WholeRead whole;
    if (progress)
        source = refs.services.view(source);
    else
        whole = host::WholeRead(source, src_path);
    // Raised before each line is parsed, so the first line is number 1 and an error carries the
    // number of the line that caused it.
    size_t number = 0;
    host::naming_gzip_input(src_path, [&] {
        records_host::each_table_line(source, whole, [&](nb::handle line) {
            labels.add_source_side(source_side(line, {src_rule_table, ++number}));
        });
    });
    host::naming_file(save_path, [&] {
        write_rules(output, labels);
        // Reached only once all rules are written; an exception while reading or writing skips the
        // commit.
        if (replaced)
            replaced->commit();
    });
}

nb::object main_entry() {
    nb::object argparse = nb::module_::import_("argparse");
    nb::object parser = argparse.attr("ArgumentParser")("description"_a = "generate glue rules from travatar rule table");
    parser.attr("add_argument")("srcRuleTable", "help"_a = "file path to load rule-table");
    parser.attr("add_argument")("saveRules", "help"_a = "file path to save glue rules");
    parser.attr("add_argument")("--progress", "-p", "dest"_a = "progress", "action"_a = "store_true",
                                "help"_a = "show progress bar (pv command should be installed");
    return records_host::run_parsed_command("korvo.smt.trans_models.bridgerules", parser, [&](nb::handle args) {
        // Looks bridgeRules up on the module and calls it as Python code would, so the command
        // takes the same signal-handling wrapper as a direct call.
        refs.services.module.attr("bridgeRules")("srcRuleTable"_a = args.attr("srcRuleTable"),
                                        "saveRules"_a = args.attr("saveRules"), "progress"_a = args.attr("progress"));
    });
}

constexpr auto BRIDGE_RULES = host::signature(
    "bridgeRules", {"srcRuleTable", "saveRules", {"progress", "False"}},
    "Writes the glue rules and unknown-word rules of a Travatar rule table's labels.");
constexpr auto MAIN = host::signature("main", "The korvo-bridgerules command.");

}  // namespace

KORVO_MODULE(bridgerules, m) {
    // The services are bound before the functions are added, since both functions use them.
    refs.services.bind(m, "glue rules extracting function");
    host::add_function<BRIDGE_RULES, host::handing_signals<bridge_rules>>(m);
    host::add_function<MAIN, main_entry>(m);
}
