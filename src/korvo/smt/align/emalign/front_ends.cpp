// The front ends of the train and score commands: their option parsers,
// train_model and score_model, which run an engine and end the command with
// the status its run deserves, and main_train and main_score.
#include "emalign/commands.hpp"

#include <cstdint>
#include <functional>

#include "host/args.hpp"
#include "host/command.hpp"
#include "host/functions.hpp"
#include "host/handled.hpp"
#include "host/objects.hpp"

namespace korvo::smt::emalign {

namespace {

using namespace nb::literals;

nb::object new_parser() { return emalign().attr("argparse").attr("ArgumentParser")(); }

void add_corpus_arguments(nb::handle parser) {
    nb::object add = parser.attr("add_argument");
    add("src_path", "metavar"_a = "src_path (in)", "help"_a = "file containing source-side lines of parallel text");
    add("trg_path", "help"_a = "file containing target-side lines of parallel text");
}

void add_output_options(nb::handle parser) {
    nb::object add = parser.attr("add_argument");
    add("--save-scores", "--scores", "-s", "dest"_a = "save_scores", "default"_a = nb::none(),
        "help"_a = "output file to save entropy of each alignment");
    add("--decode-align", "--decode", "-d", "dest"_a = "decode_align", "default"_a = nb::none(),
        "help"_a = "output file to save decoded alignment each alignment");
}

void add_mode_options(nb::handle parser) {
    nb::object add = parser.attr("add_argument");
    add("--character", "-c", "dest"_a = "character", "action"_a = "store_true",
        "help"_a = "chacacter based alignment mode");
    add("--debug", "-D", "dest"_a = "debug", "action"_a = "store_true", "help"_a = "debug mode");
    add("--quiet", "-q", "dest"_a = "quiet", "action"_a = "store_true", "help"_a = "not showing staging log");
}

// The iteration limit's reader: a decimal integer as int() reads one, which
// the training loops take as a 32-bit count, so a larger one is a usage
// error when the arguments are parsed. Named "int" so that text that is no
// integer gets the parser's usual "invalid int value".
nb::object iteration_limit_argument() {
    return nb::cpp_function(
        [](nb::handle text) {
            nb::object value = nb::module_::import_("builtins").attr("int")(text);
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            if (n == -1 && PyErr_Occurred()) throw nb::python_error();
            if (overflow || n < INT32_MIN || n > INT32_MAX) {
                nb::object error = nb::module_::import_("argparse").attr("ArgumentTypeError");
                PyErr_SetObject(error.ptr(),
                                nb::str("{!r} does not fit a 32-bit integer (-2147483648 to 2147483647)")
                                    .format(text)
                                    .ptr());
                throw nb::python_error();
            }
            return value;
        },
        nb::name("int"));
}

// A parser of the corpus, the path of the translation probabilities, the
// optional path of the alignment probabilities and the output options.
nb::object tables_parser(const char *trans, const char *trans_help, const char *align, const char *align_help) {
    nb::object parser = new_parser();
    nb::object add = parser.attr("add_argument");
    add_corpus_arguments(parser);
    add(trans, "help"_a = trans_help);
    add(align, "nargs"_a = "?", "help"_a = align_help);
    add_output_options(parser);
    return parser;
}

nb::object create_train_parser() {
    nb::object module = emalign();
    nb::object builtins = nb::module_::import_("builtins");
    nb::object parser = tables_parser("save_trans_path", "output file to save translation probabilities",
                                      "save_align_path", "output file to save alignment probabilities");
    nb::object add = parser.attr("add_argument");
    add("--iteration-limit", "-I", "dest"_a = "iteration_limit", "type"_a = iteration_limit_argument(),
        "default"_a = module.attr("ITERATION_LIMIT"),
        "help"_a = "maximum iteration number of EM algorithm (default: %(default)s)");
    add("--threshold", "-t", "dest"_a = "threshold", "type"_a = builtins.attr("float"),
        "default"_a = module.attr("THRESHOLD"), "help"_a = "threshold of translation distribution to save");
    add("--nbest", "-n", "dest"_a = "nbest", "type"_a = builtins.attr("int"), "default"_a = module.attr("NBEST"),
        "help"_a = "limit number of records to save, taking top-n of \"p(trg|src)\"");
    add_mode_options(parser);
    return parser;
}

nb::object create_score_parser() {
    nb::object parser = tables_parser("trans_path", "path to load trained translation probabilities", "align_path",
                                      "path to load trained alignment probabilities");
    add_mode_options(parser);
    return parser;
}

// ---------------------------------------------------------------- front ends

// Runs the engine of a command, watching its outcome: an error it raises
// is logged, not raised; an interrupt is kept in the outcome for finish.
// Whether the run succeeded.
bool run_engine(RunOutcome &outcome, const std::function<nb::object()> &engine) {
    Watch watch(outcome);
    try {
        nb::object result = engine();
        return result.ptr() != Py_False && !outcome.failed;
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            outcome.interrupted = true;
        } else if (e.matches(PyExc_Exception)) {
            logger().attr("error")(failure_text(e));
        } else {
            throw;
        }
        return false;
    }
}

// The end of a command, once its logging layer is left: an interrupted run
// (whether the engine went on to write its outputs or not) logs it as its
// last line and goes on as the interrupt, to its exit status.
bool finish(const RunOutcome &outcome, bool succeeded) {
    if (outcome.interrupted) {
        host::log_interrupted(logger());
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw nb::python_error();
    }
    return succeeded;
}

nb::object vars_of(nb::handle args) { return nb::module_::import_("builtins").attr("vars")(args); }

void train_model(nb::handle parser, nb::handle train_func) {
    nb::object args = parser.attr("parse_args")();
    nb::object conf = nb::module_::import_("korvo.common.config").attr("Config")(vars_of(args));
    nb::object module = emalign();
    // The package logger too, whose level the model modules' loggers
    // follow, so that quiet mode silences their training lines as well.
    nb::list loggers;
    loggers.append(module.attr("__name__"));
    loggers.append("korvo");
    loggers.append("__main__");
    host::command_exit([&] {
        RunOutcome outcome;
        bool succeeded;
        host::with_logging_switches(loggers, args.attr("debug"), args.attr("quiet"), [&] {
            succeeded = run_engine(outcome, [&] {
                nb::object dprint = module.attr("dprint");
                dprint(args);
                dprint(conf);
                return nb::borrow(train_func)(conf);
            });
        });
        return finish(outcome, succeeded);
    });
}

void score_model(nb::handle parser, nb::handle score_func) {
    nb::object args = parser.attr("parse_args")();
    nb::object conf = nb::module_::import_("korvo.common.config").attr("Config")(vars_of(args));
    nb::object data = conf.attr("data");
    nb::list loggers;
    loggers.append("korvo");
    loggers.append("__main__");
    host::command_exit([&] {
        RunOutcome outcome;
        bool succeeded;
        host::with_logging_switches(loggers, host::truth(data.attr("debug")), host::truth(data.attr("quiet")), [&] {
            succeeded = run_engine(outcome, [&] {
                logger().attr("debug")(conf);
                return nb::borrow(score_func)(conf);
            });
        });
        return finish(outcome, succeeded);
    });
}

void main_train() { train_model(create_train_parser(), emalign().attr("train_emalign")); }
void main_score() { score_model(create_score_parser(), emalign().attr("score_emalign")); }

constexpr std::tuple COMMAND_FUNCTIONS{
    host::def<create_train_parser>(host::signature("create_train_parser", "The argument parser of the train command.")),
    host::def<create_score_parser>(host::signature("create_score_parser", "The argument parser of the score command.")),
    host::def<train_model>(host::signature(
        "train_model", {"parser", "train_func"},
        "Parses the process arguments with `parser` and runs `train_func` with them as a Config, with logging "
        "switched to debug or quiet mode by the --debug and --quiet options. Raises SystemExit(1) after a failed "
        "run and SystemExit(130) after an interrupt (143 after SIGTERM, 129 after SIGHUP).")),
    host::def<score_model>(host::signature(
        "score_model", {"parser", "score_func"},
        "Parses the process arguments with `parser` and runs `score_func` with them as a Config, with logging "
        "switched to debug or quiet mode by the --debug and --quiet options. Raises SystemExit(1) after a failed "
        "run and SystemExit(130) after an interrupt (143 after SIGTERM, 129 after SIGHUP).")),
    host::def<main_train>(host::signature("main_train", "The korvo-emalign-train command.")),
    host::def<main_score>(host::signature("main_score", "The korvo-emalign-score command.")),
};

}  // namespace

void register_commands(nb::module_ &m) {
    register_engines(m);
    host::add_functions<COMMAND_FUNCTIONS>(m);
}

}  // namespace korvo::smt::emalign

