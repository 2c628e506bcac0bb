// korvo.smt.trans_models.filter: keeps the rules of a table whose counts
// satisfy every condition, cutting each run of one source side to its n best
// by egfp.
//
// With the records module's own TravatarRecord or MosesRecord as the record
// class, the lines are read, tested and written by lib/records'
// TableFilter without a host object per line. A table given by its path is
// read from the status line's reader a large block at a time while worker
// threads filter the blocks read before, and the output is written in large
// blocks. Any other record class goes through its host
// objects as the functions below describe.
#include <nanobind/nanobind.h>

#include "classes/records/shared.hpp"
#include "host/args.hpp"
#include "host/command.hpp"
#include "host/errors.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"
#include "host/replaced_output.hpp"
#include "records/conditions.hpp"
#include "records/rule_line.hpp"
#include "records/table_filter.hpp"
#include "text/utf8_escape.hpp"
#include "threads/workers.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace host = korvo::host;
namespace rec = korvo::records;
using host::checked;
using namespace nb::literals;
namespace records_host = korvo::classes::records;
using records_host::raise_line_error;
using records_host::TableLine;

namespace {

struct ModuleRefs {
    records_host::CommandServices services;
    host::ModuleRef travatar;
    host::ModuleRef moses;
} refs;

// ---------------------------------------------------------------------------
// Conditions

std::vector<std::string> condition_texts(nb::handle rules) {
    std::vector<std::string> texts;
    nb::object it = checked(PyObject_GetIter(rules.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object held = nb::steal(item);
        if (!PyUnicode_Check(item))
            host::raise(PyExc_TypeError, "a rule must be text, not %.200s", Py_TYPE(item)->tp_name);
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(item, &size);
        if (!data)
            throw nb::python_error();
        texts.emplace_back(data, (size_t)size);
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return texts;
}

double host_count(nb::handle counts, rec::Condition::Count which) {
    const char *name = which == rec::Condition::source ? "src" : which == rec::Condition::target ? "trg" : "cooc";
    nb::object value = counts.attr(name);
    double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return x;
}

// A count that cannot be compared is told at the line `at`; a condition
// outside the grammar is not the line's fault.
bool match_host_record(nb::handle record, rec::Conditions &conditions, const TableLine &at = {}) {
    nb::object counts = record.attr("counts");
    try {
        return conditions.match([&](const rec::Condition &c) { return host_count(counts, c.count); });
    } catch (const rec::RuleError &error) {
        raise_line_error(error);
    } catch (const rec::LineError &error) {
        raise_line_error(error, at);
    }
}

bool match_rules(nb::handle rec_, nb::handle rules) {
    rec::Conditions conditions(condition_texts(rules));
    return match_host_record(rec_, conditions);
}

// ---------------------------------------------------------------------------
// n-best order: egfp from high to low, the later record first on equal
// values, a NaN after every number.

template <class Item>
void sort_nbest(std::vector<Item> &items, long nbest) {
    auto before = [](const Item &x, const Item &y) { return rec::nbest_before(x.egfp, x.position, y.egfp, y.position); };
    size_t keep = std::min(items.size(), (size_t)nbest);
    std::partial_sort(items.begin(), items.begin() + keep, items.end(), before);
    items.resize(keep);
}

long nbest_of(nb::handle nbest) { return host::as_long(nbest); }

// ---------------------------------------------------------------------------
// Host records

double egfp_of(nb::handle record) {
    nb::object features = record.attr("features");
    nb::object value = checked(PyObject_GetItem(features.ptr(), nb::str("egfp").ptr()));
    double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return x;
}

void write_record(nb::handle save_file, nb::handle record) {
    save_file.attr("write")(record.attr("to_str")());
    save_file.attr("write")(nb::str("\n"));
}

void save_records(nb::handle save_file, nb::handle records, nb::handle nbest_arg) {
    long nbest = nbest_of(nbest_arg);
    nb::object list = checked(PySequence_List(records.ptr()));
    if (nbest <= 0) {
        for (nb::handle record : nb::borrow<nb::list>(list))
            write_record(save_file, record);
        return;
    }
    struct Item {
        double egfp;
        size_t position;
        nb::handle record;
    };
    std::vector<Item> items;
    size_t position = 0;
    for (nb::handle record : nb::borrow<nb::list>(list))
        items.push_back({egfp_of(record), position++, record});
    sort_nbest(items, nbest);
    for (const Item &item : items)
        write_record(save_file, item.record);
}

// The key error of a run with an n-best cut that holds a record without
// egfp, told at that record's line.
[[noreturn]] void raise_missing_feature(const rec::MissingFeature &missing, nb::handle table,
                                        nb::handle cause = nb::handle()) {
    records_host::raise_at_line(PyExc_KeyError, {table, missing.line}, nb::str(missing.what()), cause);
}

// When `error`, raised by writing the kept records `kept` (read from the
// lines `numbers`), is the key error of a record without egfp, raises it
// again at the line of the first such record; else returns.
void name_missing_egfp(nb::python_error &error, nb::handle kept, const std::vector<size_t> &numbers,
                       nb::handle table) {
    if (!error.matches(PyExc_KeyError))
        return;
    nb::handle original = host::exception_of(error);
    nb::object args = original.attr("args");
    if (nb::len(args) != 1 || !host::equals(args[0], nb::str("egfp")))
        return;
    size_t i = 0;
    for (nb::handle record : kept) {
        nb::object features = record.attr("features");
        PyObject *value = PyObject_GetItem(features.ptr(), nb::str("egfp").ptr());
        if (value) {
            Py_DECREF(value);
        } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            raise_missing_feature(rec::MissingFeature("egfp", numbers[i]), table, original);
        } else {
            throw nb::python_error();
        }
        ++i;
    }
}

void filter_host_records(nb::handle source, nb::handle table, nb::handle save_file, nb::handle save_path,
                         rec::Conditions &conditions, nb::handle nbest, nb::handle record_class) {
    nb::object save_records_fn = refs.services.module.attr("saveRecords");
    nb::list kept;
    std::vector<size_t> kept_lines;
    auto save = [&] {
        try {
            host::naming_file(save_path, [&] { save_records_fn(save_file, kept, nbest); });
        } catch (nb::python_error &error) {
            name_missing_egfp(error, kept, kept_lines, table);
            throw;
        }
        kept = nb::list();
        kept_lines.clear();
    };
    nb::object current = nb::str("");
    size_t number = 0;
    for (nb::handle line : source) {
        ++number;
        nb::object record;
        try {
            record = record_class(line);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception))
                throw;
            records_host::reraise_with_line(error, {table, number});
        }
        nb::object src = record.attr("src");
        if (!host::equals(src, current)) {
            current = src;
            if (nb::len(kept) > 0)
                save();
        }
        if (match_host_record(record, conditions, {table, number})) {
            kept.append(record);
            kept_lines.push_back(number);
        }
    }
    if (nb::len(kept) > 0)
        save();
}

// ---------------------------------------------------------------------------
// Lines through lib/records

// The filter's output into a host stream. An output opened here takes the
// kept lines in large blocks, as the bytes of its UTF-8 byte stream when it
// has one; a caller's stream sees each record as two writes. A write error
// names the output's path, when it has one.
class HostOutput : public rec::FilterOutput {
  public:
    HostOutput(nb::handle save_file, nb::handle path) : save_file_(save_file), path_(path) {}

    // An output opened here in text mode as UTF-8 takes the text's bytes
    // straight into its byte stream.
    void write_bytes_to(nb::object stream) { byte_output_ = std::move(stream); }

    void lines(std::string_view text) override {
        host::naming_file(path_, [&] {
            if (byte_output_.is_valid() && korvo::text::is_utf8(text)) {
                byte_output_.attr("write")(nb::bytes(text.data(), text.size()));
                return;
            }
            save_file_.attr("write")(decoded(text));
            // Later bytes go after this text.
            if (byte_output_.is_valid())
                save_file_.attr("flush")();
        });
    }

    void line(std::string_view text) override {
        host::naming_file(path_, [&] {
            save_file_.attr("write")(decoded(text));
            save_file_.attr("write")(nb::str("\n"));
        });
    }

    void warn(const rec::Feature &f) override {
        nb::object name = decoded(f.name);
        nb::object value = f.value().integral ? checked(PyLong_FromDouble(f.value().value)) : nb::float_(f.value().value);
        nb::object logger = refs.services.records.attr("logging").attr("getColorLogger")("korvo.smt.trans_models.records");
        logger.attr("warning")(nb::str(nb::repr(nb::make_tuple(name, value))));
    }

  private:
    static nb::object decoded(std::string_view text) {
        return checked(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "surrogatepass"));
    }

    nb::handle save_file_, path_;
    nb::object byte_output_;
};

// A line given as host text. Lone surrogates travel as "surrogatepass"
// UTF-8, and back.
void filter_text_line(rec::TableFilter &filter, nb::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        host::raise(PyExc_TypeError, "a table line must be text, not %.200s", Py_TYPE(text.ptr())->tp_name);
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data) {
        filter.line(std::string_view(data, (size_t)size));
        return;
    }
    PyErr_Clear();
    nb::object bytes = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    filter.line(std::string_view(PyBytes_AS_STRING(bytes.ptr()), (size_t)PyBytes_GET_SIZE(bytes.ptr())));
}

// ---------------------------------------------------------------------------
// The table filter

// Blocks read from a path's reader at a time: small enough that a batch of
// them for the worker threads stays a few MiB.
constexpr size_t READ_BLOCK = size_t(1) << 18;

// Hands the lines of a path's reader to the filter, each with its "\n" as
// the reader's byte lines have it, reading the file in large blocks on this
// thread while the worker threads filter those read before; closes the
// reader once its last line is read, as its line generator does.
void filter_blocks(nb::handle reader, rec::TableFilter &filter) {
    nb::object read = reader.attr("read");
    // A reader's read() may give more than it was asked for: the rest waits
    // in `block`, from `taken` on, for the next call.
    nb::object block;
    size_t taken = 0;
    auto read_block = [&](char *into, size_t capacity) -> size_t {
        if (!block.is_valid()) {
            nb::object got = read(capacity);
            if (got.is_none() || !PyBytes_Check(got.ptr()))
                return 0;
            block = std::move(got);
            taken = 0;
        }
        size_t held = (size_t)PyBytes_GET_SIZE(block.ptr());
        size_t size = std::min(capacity, held - taken);
        std::memcpy(into, PyBytes_AS_STRING(block.ptr()) + taken, size);
        taken += size;
        if (taken == held)
            block.reset();
        return size;
    };
    // The reading takes a CPU of its own.
    unsigned workers = korvo::threads::usable_cpus() - 1;
    rec::filter_blocks(filter, read_block, READ_BLOCK, workers, [](const std::function<void()> &wait) {
        nb::gil_scoped_release unlocked;
        wait();
    });
    reader.attr("close")();
}

// The byte stream under a text output that encodes as UTF-8, or nothing.
nb::object utf8_byte_stream(nb::handle text_file) {
    nb::object encoding = nb::getattr(text_file, "encoding", nb::none());
    nb::object buffer = nb::getattr(text_file, "buffer", nb::none());
    if (encoding.is_none() || buffer.is_none())
        return nb::object();
    nb::object normal = nb::module_::import_("codecs").attr("lookup")(encoding).attr("name");
    if (!host::equals(normal, nb::str("utf-8")))
        return nb::object();
    return buffer;
}

void filter_table(nb::handle src_file, nb::handle save_file_arg, nb::handle rules, nb::handle nbest,
                  nb::handle record_class) {
    bool own_output = PyUnicode_CheckExact(save_file_arg.ptr());
    if (own_output)
        records_host::refuse_same_file(src_file, save_file_arg);
    rec::Conditions conditions(condition_texts(rules));
    nb::object save_path = own_output ? nb::borrow(save_file_arg) : nb::none();
    if (own_output)
        host::check_output_place(save_file_arg);
    // The input first: a path that cannot be read leaves the output as it was.
    nb::object source = refs.services.view(src_file, "processing");
    std::optional<host::ReplacedOutput> output;
    nb::object save_file = own_output
                               ? records_host::replaced_output(refs.services.files.attr("open"), save_file_arg, output)
                               : nb::borrow(save_file_arg);
    bool travatar = record_class.is(refs.travatar);
    bool moses = record_class.is(refs.moses);
    // Damaged gzip data names the input's path, when it has one.
    const bool src_is_path = PyUnicode_Check(src_file.ptr()) || PyBytes_Check(src_file.ptr());
    nb::object src_path = src_is_path ? nb::borrow(src_file) : nb::none();
    host::naming_gzip_input(src_path, [&] {
        if (travatar || moses) {
            rec::FilterOptions options;
            options.travatar = travatar;
            options.nbest = nbest_of(nbest);
            options.line_writes = !own_output;
            options.numbers = records_host::host_numbers();
            HostOutput out(save_file, save_path);
            if (own_output)
                out.write_bytes_to(utf8_byte_stream(save_file));
            rec::TableFilter filter(options, conditions, out);
            try {
                if (src_is_path) {
                    // The reader view() made for a path counts the bytes it
                    // hands out: a block at a time, the status line alike.
                    filter_blocks(source, filter);
                } else {
                    for (nb::handle line : source)
                        filter_text_line(filter, line);
                }
                filter.finish();
            } catch (const rec::LineError &error) {
                raise_line_error(error, {src_file, error.line});
            } catch (const rec::MissingFeature &missing) {
                raise_missing_feature(missing, src_file);
            }
        } else {
            filter_host_records(source, src_file, save_file, save_path, conditions, nbest, record_class);
        }
    });
    if (output)
        host::naming_file(save_path, [&] { output->commit(); });
    else
        save_file.attr("close")();
}

void filter_moses_table(nb::handle src_file, nb::handle save_file, nb::handle rules, nb::handle nbest) {
    filter_table(src_file, save_file, rules, nbest, refs.moses);
}

void filter_travatar_table(nb::handle src_file, nb::handle save_file, nb::handle rules, nb::handle nbest,
                           nb::handle) {
    filter_table(src_file, save_file, rules, nbest, refs.travatar);
}

// ---------------------------------------------------------------------------
// The command

constexpr char EPILOG[] = "\n"
                          "each rule should be as '{varname} {<,<=,==,>=,>} {value}'\n"
                          "varnames:\n"
                          "    c.s : source count\n"
                          "    c.t : target count\n"
                          "    c.c : co-occurrence count\n"
                          "example:\n"
                          "    %s model/rule-table.gz model/filtered-table.gz 'c.c > 1'\n"
                          "    ";

nb::object main_entry() {
    nb::object argparse = nb::module_::import_("argparse");
    nb::object argv = nb::module_::import_("sys").attr("argv");
    nb::object program = nb::len(argv) > 0 ? nb::object(argv[0]) : nb::object(nb::str(""));
    nb::object epilog = nb::str(EPILOG).attr("replace")("%s", nb::str(program));
    nb::object parser = argparse.attr("ArgumentParser")(
        "description"_a = "filter travatar rule-table by supplied rules",
        "formatter_class"_a = argparse.attr("RawDescriptionHelpFormatter"), "epilog"_a = epilog);
    parser.attr("add_argument")("srcFile", "help"_a = "file path to load rule-table");
    parser.attr("add_argument")("saveFile", "help"_a = "file path to save rule-table");
    parser.attr("add_argument")("rules", "metavar"_a = "rule", "nargs"_a = "+", "help"_a = "filtering rule to save record");
    parser.attr("add_argument")("--nbest", "-n", "dest"_a = "nbest", "type"_a = nb::module_::import_("builtins").attr("int"),
                                "default"_a = 0, "help"_a = "target variation limit for one source");
    parser.attr("add_argument")("--progress", "-p", "dest"_a = "progress", "action"_a = "store_true",
                                "help"_a = "show progress bar (pv command should be installed");
    return records_host::run_parsed_command("korvo.smt.trans_models.filter", parser, [&](nb::handle args) {
        refs.services.module.attr("filterTravatarTable")("srcFile"_a = args.attr("srcFile"), "saveFile"_a = args.attr("saveFile"),
                                                "rules"_a = args.attr("rules"), "nbest"_a = args.attr("nbest"),
                                                "progress"_a = args.attr("progress"));
    });
}

constexpr auto MATCH_RULES = host::signature("matchRules", {"rec", "rules"},
                                             "True when the counts of rec satisfy every condition of rules.");
constexpr auto SAVE_RECORDS = host::signature("saveRecords", {"saveFile", "records", "nbest"},
                                              "Writes one run's kept records, the nbest highest by egfp when nbest > 0.");
constexpr auto FILTER_TABLE = host::signature(
    "filterTable", {"srcFile", "saveFile", "rules", "nbest", {"RecordClass", "MosesRecord"}},
    "Filters a rule table by count conditions with an n-best cut per source side.");
constexpr auto FILTER_MOSES_TABLE = host::signature("filterMosesTable", {"srcFile", "saveFile", "rules", "nbest"},
                                                    "filterTable for a Moses phrase table.");
constexpr auto FILTER_TRAVATAR_TABLE =
    host::signature("filterTravatarTable", {"srcFile", "saveFile", "rules", "nbest", {"progress", "False"}},
                    "filterTable for a Travatar rule table; progress has no effect.");
constexpr auto MAIN = host::signature("main", "The korvo-filter command.");

// filterTable's default record class is no literal, which the text signature
// of a native function cannot carry, so inspect could not read its
// parameters. A host function around the native one has them, takes its
// arguments the host's own way (the same messages for a call that does not
// fit) and costs one call per table.
void register_filter_table(nb::module_ &m) {
    nb::dict ns;
    ns["__name__"] = m.attr("__name__");
    ns["__builtins__"] = nb::module_::import_("builtins");
    ns["MosesRecord"] = refs.moses;
    ns["_native"] = host::function_object<FILTER_TABLE, host::handing_signals<filter_table>>(m);
    nb::object code = checked(Py_CompileString(
        "def filterTable(srcFile, saveFile, rules, nbest, RecordClass=MosesRecord):\n"
        "    return _native(srcFile, saveFile, rules, nbest, RecordClass)\n",
        "<korvo.smt.trans_models.filter>", Py_file_input));
    checked(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    nb::object function = ns["filterTable"];
    function.attr("__doc__") = FILTER_TABLE.doc;
    m.attr("filterTable") = function;
}

}  // namespace

KORVO_MODULE(filter, m) {
    refs.services.bind(m, "filter rule tables by co-occurrence counts");
    refs.travatar = refs.services.records.attr("TravatarRecord");
    refs.moses = refs.services.records.attr("MosesRecord");
    m.attr("MosesRecord") = refs.moses;
    host::add_function<MATCH_RULES, match_rules>(m);
    host::add_function<SAVE_RECORDS, save_records>(m);
    register_filter_table(m);
    host::add_function<FILTER_MOSES_TABLE, host::handing_signals<filter_moses_table>>(m);
    host::add_function<FILTER_TRAVATAR_TABLE, host::handing_signals<filter_travatar_table>>(m);
    host::add_function<MAIN, main_entry>(m);
}
