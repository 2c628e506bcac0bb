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
//
// The registration and the command; the run and the host's side of a
// line's text are in the folder scrub/.
#include "scrub/module.hpp"

#include "host/command.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"

namespace nb = nanobind;
namespace corpus = korvo::corpus;
namespace host = korvo::host;

namespace korvo::scrub {

ModuleRefs refs;

nb::object module_attr(const char *name) { return nb::getattr(refs.module, name); }

void log(const char *level, nb::handle message) { module_attr("logger").attr(level)(message); }

nb::object percent(const char *pattern, nb::handle value) {
    nb::tuple args = nb::make_tuple(value);
    return host::checked(PyUnicode_Format(nb::str(pattern).ptr(), args.ptr()));
}

nb::object format(const char *pattern, nb::handle value) { return nb::str(pattern).attr("format")(value); }

}  // namespace korvo::scrub

namespace {

using namespace korvo::scrub;
using host::checked;
using host::truth;

constexpr long DEFAULT_MIN_LENGTH = 1;
constexpr long DEFAULT_MAX_LENGTH = 80;
constexpr double DEFAULT_RATIO = 9.0;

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

    host::add_function<GET_LONGEST_COMMON_PREFIX, longest_common_prefix>(m);
    host::add_function<GET_LONGEST_COMMON_SUFFIX, longest_common_suffix>(m);
    host::add_function<REPLACE_CHAR, replace_char>(m);
    host::add_function<NORMALIZE, normalize>(m);
    host::add_function<CHECK_LENGTH, check_length_entry>(m);
    host::add_function<GET_DIFF, diff>(m);
    host::add_function<SCRUB, host::handing_signals<scrub_entry>>(m);
    host::add_function<MAIN, scrub_main>(m);
    refs.prefix_function = m.attr("getLongestCommonPrefix");
    refs.suffix_function = m.attr("getLongestCommonSuffix");
    refs.replace_char = m.attr("replaceChar");
}
