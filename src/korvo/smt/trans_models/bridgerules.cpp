// korvo.smt.trans_models.bridgerules: glue rules and unknown-word rules from
// the labels of a Travatar rule table's source sides.
#include <nanobind/nanobind.h>

#include "host/args.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"
#include "records/rule_line.hpp"

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace nb = nanobind;
namespace host = korvo::host;
namespace rec = korvo::records;
using host::checked;
using host::truth;
using namespace nb::literals;

namespace {

struct ModuleRefs {
    host::ModuleRef module;
    host::ModuleRef files;
    host::ModuleRef view;
    host::ModuleRef records;
} refs;

// The labels a table's source sides give.
struct Labels {
    std::set<std::string> heads;  // setTags
    std::set<std::string> pos;    // setPOSTags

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
            if (!tokens[0].empty() && tokens[0][0] == '"' && tokens[1] == "@")
                pos.emplace(tokens[2]);
        } else if (n > 2 && tokens[n - 2] == "@") {
            heads.emplace(tokens[n - 1]);
        }
    }
};

double host_float_of_token(std::string_view token, void *) {
    nb::object text = checked(PyUnicode_DecodeUTF8(token.data(), (Py_ssize_t)token.size(), "surrogatepass"));
    nb::object value = checked(PyFloat_FromString(text.ptr()));
    return PyFloat_AS_DOUBLE(value.ptr());
}

[[noreturn]] void raise_line_error(const rec::LineError &error, size_t number) {
    std::string message = "line " + std::to_string(number) + ": " + error.what();
    if (error.kind == rec::LineError::range) {
        errno = ERANGE;
        PyErr_SetFromErrno(PyExc_OverflowError);
        throw nb::python_error();
    }
    PyObject *type = error.kind == rec::LineError::index  ? PyExc_IndexError
                     : error.kind == rec::LineError::value ? PyExc_ValueError
                                                           : PyExc_OverflowError;
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

// The source side of one table line, read (and checked) as a TravatarRecord
// reads it. Text lines are read by lib/records; anything else becomes a
// TravatarRecord first.
std::string source_side(nb::handle line, size_t number) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_CheckExact(line.ptr()) ? PyUnicode_AsUTF8AndSize(line.ptr(), &size) : nullptr;
    if (data) {
        static const rec::NumberReader numbers{host_float_of_token, nullptr};
        rec::RuleLine rule;
        try {
            rec::read_travatar_line(std::string_view(data, (size_t)size), "|||", rule, numbers);
        } catch (const rec::LineError &error) {
            raise_line_error(error, number);
        }
        return std::string(rule.src);
    }
    PyErr_Clear();
    nb::object record = refs.records.attr("TravatarRecord")(line);
    nb::object src = record.attr("src");
    Py_ssize_t src_size = 0;
    const char *src_data = PyUnicode_AsUTF8AndSize(src.ptr(), &src_size);
    if (!src_data)
        throw nb::python_error();
    return std::string(src_data, (size_t)src_size);
}

std::optional<std::pair<dev_t, ino_t>> file_identity(nb::handle path) {
    nb::object fspath = nb::module_::import_("os").attr("fsencode")(path);
    struct stat st;
    if (::stat(PyBytes_AS_STRING(fspath.ptr()), &st) != 0)
        return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

void write_line(nb::handle out, const std::string &line) {
    out.attr("write")(checked(PyUnicode_DecodeUTF8(line.data(), (Py_ssize_t)line.size(), "surrogatepass")));
}

void write_rules(nb::handle out, const Labels &labels) {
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

// Closes what the call opened itself, also when an error ends it.
struct Opened {
    nb::object file;
    ~Opened() {
        if (!file.is_valid())
            return;
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        try {
            file.attr("close")();
        } catch (nb::python_error &error) {
            error.discard_as_unraisable("korvo.smt.trans_models.bridgerules.bridgeRules");
        }
        PyErr_Restore(type, value, traceback);
    }
};

void bridge_rules(nb::handle src_rule_table, nb::handle save_rules, bool progress) {
    Labels labels;
    nb::object source = nb::borrow(src_rule_table);
    nb::object output = nb::borrow(save_rules);
    Opened opened_input, opened_output;
    bool src_is_path = PyUnicode_Check(source.ptr());
    if (src_is_path) {
        if (PyUnicode_Check(output.ptr())) {
            auto a = file_identity(source), b = file_identity(output);
            if (a && b && *a == *b)
                host::raise(PyExc_ValueError,
                            "the output %R is the input table %R: it would be emptied before it is read",
                            output.ptr(), source.ptr());
        }
        source = refs.files.attr("open")(source, "rt");
        opened_input.file = source;
    }
    if (PyUnicode_Check(output.ptr())) {
        output = nb::module_::import_("builtins").attr("open")(output, "wt");
        opened_output.file = output;
    }
    if (progress)
        source = refs.view(source);
    size_t number = 0;
    for (nb::handle line : source)
        labels.add_source_side(source_side(line, ++number));
    write_rules(output, labels);
}

void main_entry() {
    nb::object argparse = nb::module_::import_("argparse");
    nb::object parser = argparse.attr("ArgumentParser")("description"_a = "generate glue rules from travatar rule table");
    parser.attr("add_argument")("srcRuleTable", "help"_a = "file path to load rule-table");
    parser.attr("add_argument")("saveRules", "help"_a = "file path to save glue rules");
    parser.attr("add_argument")("--progress", "-p", "dest"_a = "progress", "action"_a = "store_true",
                                "help"_a = "show progress bar (pv command should be installed");
    nb::object argv = nb::module_::import_("sys").attr("argv");
    nb::object args = parser.attr("parse_args")(checked(PySequence_GetSlice(argv.ptr(), 1, PY_SSIZE_T_MAX)));
    nb::object logger =
        nb::module_::import_("korvo.common.logging").attr("getColorLogger")("korvo.smt.trans_models.bridgerules");
    try {
        refs.module.attr("bridgeRules")("srcRuleTable"_a = args.attr("srcRuleTable"),
                                        "saveRules"_a = args.attr("saveRules"), "progress"_a = args.attr("progress"));
    } catch (nb::python_error &error) {
        int status = error.matches(PyExc_KeyboardInterrupt) ? 130 : 1;
        if (status == 1 && !error.matches(PyExc_Exception))
            throw;
        logger.attr("error")(status == 130 ? nb::str("interrupted")
                                           : nb::str("{}: {}").format(nb::handle(error.type()).attr("__name__"),
                                                                      nb::str(error.value())));
        PyErr_SetObject(PyExc_SystemExit, nb::int_(status).ptr());
        throw nb::python_error();
    }
}

constexpr auto BRIDGE_RULES = host::signature(
    "bridgeRules", {"srcRuleTable", "saveRules", {"progress", "False"}},
    "Writes the glue rules and unknown-word rules of a Travatar rule table's labels.");
constexpr auto MAIN = host::signature("main", "The korvo-bridgerules command.");

}  // namespace

KORVO_MODULE(bridgerules, m) {
    m.doc() = "glue rules extracting function";
    refs.module = m;
    refs.files = nb::module_::import_("korvo.common.files");
    refs.view = nb::module_::import_("korvo.common.progress").attr("view");
    refs.records = nb::module_::import_("korvo.smt.trans_models.records");
    m.attr("files") = refs.files;
    m.attr("view") = refs.view;
    m.attr("records") = refs.records;
    host::add_function<BRIDGE_RULES, bridge_rules>(m);
    host::add_function<MAIN, main_entry>(m);
}
