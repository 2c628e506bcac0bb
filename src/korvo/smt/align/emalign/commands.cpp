// The train and score commands of emalign: their option parsers, their
// engines (train_emalign, score_emalign with the reader of saved tables) and
// their front ends (train_model, score_model, main_train, main_score).
//
// The engines keep their results (True, or False for a configuration they
// refuse) and go on after a failure they log, as host programs calling them
// expect; the front ends then end the command with the status the run
// deserves: SystemExit(1) after a refused configuration, a logged failure
// or a failed output, SystemExit(130) after an interrupt, None otherwise.
#include "emalign/module.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "align/saved_tables.hpp"
#include "classes/align/models.hpp"
#include "classes/align/vocab.hpp"
#include "host/args.hpp"
#include "host/command.hpp"
#include "host/functions.hpp"
#include "host/handled.hpp"
#include "host/objects.hpp"
#include "host/unraisable.hpp"

namespace korvo::smt::emalign {

using namespace korvo::classes::align;

namespace {

using namespace nb::literals;
namespace core = korvo::align;

constexpr char EMALIGN[] = "korvo.smt.align.emalign";

nb::object emalign() { return nb::module_::import_(EMALIGN); }
nb::object logger() { return emalign().attr("logger"); }
void info(nb::handle message) { logger().attr("info")(message); }
void info(const char *text) { info(nb::str(text)); }

// ---------------------------------------------------------------- run outcome

// What a front end needs to know of its engine's run beyond the result:
// whether a failure was logged and the run went on, and whether it was
// interrupted. A front end watches while it runs its engine; an engine
// called by a host program directly has nobody watching.
struct RunOutcome {
    bool failed = false;
    bool interrupted = false;
};

RunOutcome *watching = nullptr;

void note(nb::python_error &error) {
    if (!watching) return;
    if (error.matches(PyExc_KeyboardInterrupt))
        watching->interrupted = true;
    else
        watching->failed = true;
}

class Watch {
public:
    explicit Watch(RunOutcome &outcome) : previous_(watching) { watching = &outcome; }
    ~Watch() { watching = previous_; }
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

private:
    RunOutcome *previous_;
};

// Runs `body`, turning a C++ error of the core into the host error it
// stands for, so every failure reaches the handlers as a host error.
template <class Body>
void hosted(Body &&body) {
    try {
        body();
    } catch (nb::python_error &) {
        throw;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        throw nb::python_error();
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
        throw nb::python_error();
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        throw nb::python_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        throw nb::python_error();
    }
}

// The scores writer and the decoder report their own failures, naming
// themselves, and the command goes on with its next output.
template <class Body>
void reporting(const char *operation, Body &&body) {
    try {
        hosted(body);
    } catch (nb::python_error &e) {
        note(e);
        host::report_unraisable(e, operation);
    }
}

// The model's vocabulary, which construction always gives it.
Vocab &vocab_of(Model &model) {
    if (model.vocab.is_none()) host::raise(PyExc_TypeError, "the model has no vocabulary");
    return *nb::inst_ptr<Vocab>(model.vocab);
}

// ---------------------------------------------------------------- saved tables

// The status line of a table being read: lines against the file's size on
// disk, nothing in quiet mode.
class ReadingLine {
public:
    explicit ReadingLine(nb::handle file) {
        nb::object quiet = nb::module_::import_("korvo.common.logging").attr("get_quiet_status")();
        if (host::truth(quiet)) return;
        nb::object files = nb::module_::import_("korvo.common.files");
        nb::object size = files.attr("rawsize")(file);
        counter_ = nb::module_::import_("korvo.common.progress").attr("SpeedCounter")("max_count"_a = size);
        rawtell_ = files.attr("rawtell");
    }
    ~ReadingLine() {
        if (counter_.is_valid())
            host::run_reporting("korvo.common.progress.SpeedCounter.reset", [&] { counter_.attr("reset")(); });
    }
    ReadingLine(const ReadingLine &) = delete;
    ReadingLine &operator=(const ReadingLine &) = delete;

    void show(nb::handle file, std::uint64_t lines) {
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
        if (!counter_.is_valid()) return;
        counter_.attr("add")(lines - counted_);
        counted_ = lines;
        counter_.attr("set_position")(rawtell_(file));
        counter_.attr("view")();
    }

private:
    nb::object counter_;
    nb::object rawtell_;
    std::uint64_t counted_ = 0;
};

// A line error as the host's value error, naming the file.
[[noreturn]] void raise_line_error(nb::handle path, const core::TableLineError &e) {
    nb::object what = host::checked(PyUnicode_DecodeUTF8(e.what(), static_cast<Py_ssize_t>(std::strlen(e.what())),
                                                         "backslashreplace"));
    PyErr_SetObject(PyExc_ValueError, (nb::str("{}, {}").format(path, what)).ptr());
    throw nb::python_error();
}

// Warns of each line the reader skipped for its number of fields.
template <class Reader>
void warn_skipped(nb::handle path, Reader &reader) {
    if (reader.skipped.empty()) return;
    nb::object warning = logger().attr("warning");
    for (const core::SkippedLine &skipped : reader.skipped)
        warning(nb::str("{}, line {}: skipped, a line of {} fields where {} are expected")
                    .format(path, skipped.line, skipped.fields, Reader::FIELDS));
    reader.skipped.clear();
}

// Reads a table file through files.open in mode "rb" (plain, or gzip by
// content) block by block into `reader`, closing the file on every way out.
template <class Reader>
void read_table(nb::handle path, Reader &reader) {
    constexpr Py_ssize_t BLOCK = 1 << 20;
    nb::object file = nb::module_::import_("korvo.common.files").attr("open")(path, "rb");
    try {
        ReadingLine line(file);
        nb::object read = file.attr("read");
        while (true) {
            nb::object block = read(BLOCK);
            char *data;
            Py_ssize_t size;
            if (PyBytes_AsStringAndSize(block.ptr(), &data, &size) < 0) throw nb::python_error();
            if (size == 0) break;
            try {
                nb::gil_scoped_release unlocked;
                reader.feed(std::string_view(data, static_cast<std::size_t>(size)));
            } catch (const core::TableLineError &e) {
                raise_line_error(path, e);
            }
            warn_skipped(path, reader);
            line.show(file, reader.lines());
        }
        try {
            reader.finish();
        } catch (const core::TableLineError &e) {
            raise_line_error(path, e);
        }
        warn_skipped(path, reader);
        line.show(file, reader.lines());
    } catch (...) {
        try {
            file.attr("close")();
        } catch (nb::python_error &) {
        }
        throw;
    }
    file.attr("close")();
}

// ---------------------------------------------------------------- engines

nb::object new_config(nb::handle conf, nb::dict others) {
    nb::object record = nb::module_::import_("korvo.common.config").attr("Config")(conf);
    record.attr("update")(others);
    return record;
}

bool check_train_config(nb::handle conf) {
    logger().attr("debug")(nb::str("conf => ") + nb::str(nb::repr(conf)));
    return true;
}

bool check_test_config(nb::handle conf) {
    logger().attr("debug")(nb::str("conf => ") + nb::str(nb::repr(conf)));
    nb::object scores = conf.attr("get")("save_scores", nb::none());
    nb::object decoded = conf.attr("get")("decode_align", nb::none());
    if (host::truth(scores) || host::truth(decoded)) return true;
    nb::object log = logger();
    log.attr("error")("At least one of following arguments is necessary:");
    log.attr("error")("* --save-scores | --scores | -s");
    log.attr("error")("* --decode-align | --decode | -d");
    return false;
}

// Logs a failure of the training or loading steps and lets the command go
// on; errors outside the host's ordinary class pass.
void log_step_failure(nb::python_error &e) {
    if (!e.matches(PyExc_Exception) && !e.matches(PyExc_KeyboardInterrupt)) throw;
    note(e);
    host::log_exception(logger(), e);
}

// Gives the model a cell index of `pairs` over its translation table, so the
// scorer and the decoder gather the table values of each sentence pair
// without searching, as the training passes do; the table is read as it
// stands. The index is dropped when the guard goes.
class CorpusIndex {
public:
    CorpusIndex(Model &model, const Corpus &pairs) : model_(model) { model.build_index(pairs, false); }
    ~CorpusIndex() { model_.drop_index(); }
    CorpusIndex(const CorpusIndex &) = delete;
    CorpusIndex &operator=(const CorpusIndex &) = delete;

private:
    Model &model_;
};

// What both engines start from: the record built from `conf` and the
// overrides, and a Model 2 trainer constructed with them.
struct EngineRun {
    nb::object conf;
    nb::object data;
    nb::object trainer_object;
    Model2Trainer *trainer;
    bool character;
};

// An input of a command: the entry of the record that names it and what it
// is to the user.
struct NamedFile {
    const char *entry;
    const char *kind;
};

constexpr NamedFile TRAIN_INPUTS[] = {{"src_path", "corpus"}, {"trg_path", "corpus"}};
constexpr const char *TRAIN_OUTPUTS[] = {"save_trans_path", "save_align_path", "save_scores", "decode_align"};
constexpr NamedFile SCORE_INPUTS[] = {
    {"src_path", "corpus"}, {"trg_path", "corpus"}, {"trans_path", "table"}, {"align_path", "table"}};
constexpr const char *SCORE_OUTPUTS[] = {"save_scores", "decode_align"};

// The identity of the file a path names, following links; none for what
// names no file (or is no path).
std::optional<std::pair<dev_t, ino_t>> file_identity(nb::handle path) {
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) && !PyObject_HasAttrString(path.ptr(), "__fspath__"))
        return std::nullopt;
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw nb::python_error();
    nb::object bytes = nb::steal(encoded);
    struct stat st;
    if (::stat(PyBytes_AS_STRING(encoded), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

// Refuses, before anything is read or written, an output that names one of
// the inputs by any spelling, link or hard link: the run would replace the
// input with its own output.
template <std::size_t I, std::size_t O>
void refuse_outputs_over_inputs(nb::handle conf, const NamedFile (&inputs)[I], const char *const (&outputs)[O]) {
    auto entry = [&](const char *name) { return conf.attr("get")(name, nb::none()); };
    for (const char *output : outputs) {
        nb::object out = entry(output);
        if (!host::truth(out)) continue;
        std::optional<std::pair<dev_t, ino_t>> written = file_identity(out);
        if (!written) continue;
        for (const NamedFile &input : inputs) {
            nb::object in = entry(input.entry);
            if (in.is_none() || file_identity(in) != written) continue;
            PyErr_Format(PyExc_ValueError, "the output %R is the input %s %R: the run would overwrite its own input",
                         out.ptr(), input.kind, in.ptr());
            throw nb::python_error();
        }
    }
}

// The run of an engine, or none when `check` refuses its record.
template <std::size_t I, std::size_t O>
std::optional<EngineRun> start_engine(nb::handle conf_arg, nb::dict others, bool (*check)(nb::handle),
                                      const NamedFile (&inputs)[I], const char *const (&outputs)[O]) {
    nb::object conf = new_config(conf_arg, others);
    if (!check(conf)) return std::nullopt;
    refuse_outputs_over_inputs(conf, inputs, outputs);
    nb::object trainer = nb::type<Model2Trainer>()(conf, **others);
    bool character = host::truth(conf.attr("get")("character", false));
    return EngineRun{conf, conf.attr("data"), trainer, nb::inst_ptr<Model2Trainer>(trainer), character};
}

// The per-pair outputs of both commands: the scores, then the decoded
// alignments, each reporting its own failure.
void write_pair_outputs(const EngineRun &run, const std::function<Model &()> &model,
                        const std::function<const Corpus &()> &pairs) {
    nb::object scores = run.data.attr("save_scores");
    if (host::truth(scores))
        reporting("korvo.smt.align.emalign.Model.calc_and_save_scores",
                  [&] { model().calc_and_save_scores(scores, pairs(), run.character); });
    nb::object decoded = run.data.attr("decode_align");
    if (host::truth(decoded))
        reporting("korvo.smt.align.emalign.Model.decode_and_save_align",
                  [&] { model().decode_and_save_align(decoded, pairs(), run.character); });
}

// An n-best of 0 keeps no target word of any source word; say so before
// the training, not after it.
void warn_of_no_best(nb::handle nbest) {
    if (!PyIndex_Check(nbest.ptr())) return;
    nb::object index = host::checked(PyNumber_Index(nbest.ptr()));
    if (host::truth(index)) return;
    logger().attr("warning")("nbest 0 keeps no target word of any source word: the translation table will be empty");
}

nb::object train_emalign(nb::handle conf_arg, nb::dict others) {
    std::optional<EngineRun> run = start_engine(conf_arg, others, check_train_config, TRAIN_INPUTS, TRAIN_OUTPUTS);
    if (!run) return nb::bool_(false);
    Model2Trainer &trainer = *run->trainer;
    nb::object data = run->data;
    warn_of_no_best(data.attr("nbest"));
    // A run that could not load its corpus has nothing to write: the files
    // at the output paths stay as they are.
    bool loading = false;
    try {
        hosted([&] {
            int32_t limit = host::as_int(data.attr("iteration_limit"));
            loading = true;
            trainer.setup();
            loading = false;
            trainer.Model1Trainer::train(limit);
            trainer.Model2Trainer::train(host::as_int(data.attr("iteration_limit")));
        });
    } catch (nb::python_error &e) {
        if (loading) {
            if (e.matches(PyExc_KeyboardInterrupt)) throw;
            log_step_failure(e);
            return nb::bool_(true);
        }
        if (e.matches(PyExc_KeyboardInterrupt)) {
            note(e);
            logger().attr("warning")("interuppted by keyboard");
            info("forcing to dump alignments and scores");
        } else {
            log_step_failure(e);
        }
    }
    info("----");
    nb::object threshold = data.attr("threshold");
    trainer.save_trans_dist(data.attr("save_trans_path"), threshold, data.attr("nbest"));
    nb::object align_path = data.attr("save_align_path");
    if (host::truth(align_path)) trainer.save_align_dist(align_path, threshold);
    write_pair_outputs(*run, [&]() -> Model & { return trainer.the_model(); },
                       [&]() -> const Corpus & { return trainer.the_pairs(); });
    info("----");
    return nb::bool_(true);
}

nb::object score_emalign(nb::handle conf_arg, nb::dict others) {
    std::optional<EngineRun> run = start_engine(conf_arg, others, check_test_config, SCORE_INPUTS, SCORE_OUTPUTS);
    if (!run) return nb::bool_(false);
    Model2Trainer &trainer = *run->trainer;
    nb::object data = run->data;
    try {
        hosted([&] {
            Model &model = trainer.the_model();
            Vocab &vocab = vocab_of(model);
            Corpus pairs = vocab.load_sent_pairs(data.attr("src_path"), data.attr("trg_path"), run->character);

            // The words of the translation table join the vocabulary before
            // the set-up sizes the tables by it; its cells are set after.
            nb::object trans_path = data.attr("trans_path");
            core::TransTableReader translations(vocab.src_words(), vocab.trg_words());
            read_table(trans_path, translations);
            trainer.setup();
            info(nb::str("loading word translation distribution file: {}").format(trans_path));
            if (translations.bad_line) raise_line_error(trans_path, *translations.bad_line);
            if (!model.trans_dist) host::raise(PyExc_TypeError, "the model has no translation table");
            {
                nb::gil_scoped_release unlocked;
                core::fill_translations(*model.trans_dist, std::move(translations.cells));
            }

            nb::object align_path = data.attr("align_path");
            if (!align_path.is_none()) {
                info(nb::str("loading alignment distribution file: {}").format(align_path));
                if (!model.align_dist) host::raise(PyExc_TypeError, "the model has no alignment table");
                core::AlignTableReader alignments(*model.align_dist);
                read_table(align_path, alignments);
            }
            CorpusIndex index(model, pairs);
            write_pair_outputs(*run, [&]() -> Model & { return model; }, [&]() -> const Corpus & { return pairs; });
        });
    } catch (nb::python_error &e) {
        log_step_failure(e);
    }
    return nb::bool_(true);
}

// ---------------------------------------------------------------- parsers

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

nb::object create_train_parser() {
    nb::object module = emalign();
    nb::object builtins = nb::module_::import_("builtins");
    nb::object parser = new_parser();
    nb::object add = parser.attr("add_argument");
    add_corpus_arguments(parser);
    add("save_trans_path", "help"_a = "output file to save translation probabilities");
    add("save_align_path", "nargs"_a = "?", "help"_a = "output file to save alignment probabilities");
    add_output_options(parser);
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
    nb::object parser = new_parser();
    nb::object add = parser.attr("add_argument");
    add_corpus_arguments(parser);
    add("trans_path", "help"_a = "path to load trained translation probabilities");
    add("align_path", "nargs"_a = "?", "help"_a = "path to load trained alignment probabilities");
    add_output_options(parser);
    add_mode_options(parser);
    return parser;
}

// ---------------------------------------------------------------- front ends

// The text of a failure that ends a command: the error's kind and message.
nb::str failure_text(nb::python_error &e) {
    nb::object value = host::exception_object(e);
    nb::str kind(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))).attr("__name__"));
    nb::str message(value);
    if (!host::truth(message)) return kind;
    return nb::str("{}: {}").format(kind, message);
}

// Runs the engine of a command, watching its outcome: an error it raises
// is logged, not raised. Whether the run succeeded.
bool run_engine(RunOutcome &outcome, const std::function<nb::object()> &engine) {
    Watch watch(outcome);
    try {
        nb::object result = engine();
        return result.ptr() != Py_False && !outcome.failed;
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            logger().attr("error")("interrupted");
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
// goes on as the interrupt, to its exit status.
bool finish(const RunOutcome &outcome, bool succeeded) {
    if (outcome.interrupted) {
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
        nb::object layer = module.attr("logging").attr("using_config")(loggers, "debug"_a = args.attr("debug"),
                                                                      "quiet"_a = args.attr("quiet"));
        layer.attr("__enter__")();
        RunOutcome outcome;
        bool succeeded;
        try {
            succeeded = run_engine(outcome, [&] {
                nb::object dprint = module.attr("dprint");
                dprint(args);
                dprint(conf);
                return nb::borrow(train_func)(conf);
            });
        } catch (nb::python_error &e) {
            layer.attr("__exit__")(e.type(), e.value(), e.traceback());
            throw;
        }
        layer.attr("__exit__")(nb::none(), nb::none(), nb::none());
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

// ---------------------------------------------------------------- host functions

void main_train() { train_model(create_train_parser(), emalign().attr("train_emalign")); }
void main_score() { score_model(create_score_parser(), emalign().attr("score_emalign")); }

constexpr auto CHECK_TRAIN_CONFIG = host::signature(
    "check_train_config", {"conf"}, "Logs the configuration of a training run at debug level and accepts it: True.");
constexpr auto CHECK_TEST_CONFIG = host::signature(
    "check_test_config", {"conf"},
    "True when the configuration of a scoring run asks for scores (save_scores) or decoded alignments "
    "(decode_align); otherwise logs which options are missing and returns False.");
constexpr auto TRAIN_EMALIGN = host::signature(
    "train_emalign", {"conf", "**others"},
    "Trains IBM Model 1 and then IBM Model 2 on the corpus src_path/trg_path of `conf` (a Config or a "
    "mapping; keyword entries override it) and writes the translation table to save_trans_path, and, when "
    "given, the alignment table to save_align_path, the entropy scores to save_scores and the decoded "
    "alignments to decode_align. A failure or an interrupt while training is logged and the tables are "
    "written as they stand. Returns True.\n\n"
    ">>> train_emalign({'src_path': 'corpus.en', 'trg_path': 'corpus.fr', 'save_trans_path': 'trans.gz',\n"
    "...                'save_align_path': 'align.gz', 'iteration_limit': 5, 'threshold': 0.001,\n"
    "...                'nbest': 100})");
constexpr auto SCORE_EMALIGN = host::signature(
    "score_emalign", {"conf", "**others"},
    "Loads the saved tables trans_path (and align_path when given) of `conf` (a Config or a mapping; "
    "keyword entries override it) into an IBM Model 2 model and writes, for every sentence pair of the "
    "corpus src_path/trg_path, its entropy to save_scores and its most probable alignment to decode_align. "
    "Returns False when neither output is asked for, else True; a failure is logged.\n\n"
    ">>> score_emalign({'src_path': 'test.en', 'trg_path': 'test.fr', 'trans_path': 'trans.gz',\n"
    "...                'align_path': 'align.gz', 'decode_align': 'test.align'})");
constexpr auto CREATE_TRAIN_PARSER =
    host::signature("create_train_parser", "The argument parser of the train command.");
constexpr auto CREATE_SCORE_PARSER =
    host::signature("create_score_parser", "The argument parser of the score command.");
constexpr auto TRAIN_MODEL = host::signature(
    "train_model", {"parser", "train_func"},
    "Parses the process arguments with `parser` and runs `train_func` with them as a Config, with logging "
    "switched to debug or quiet mode by the --debug and --quiet options. Raises SystemExit(1) after a failed "
    "run and SystemExit(130) after an interrupt.");
constexpr auto SCORE_MODEL = host::signature(
    "score_model", {"parser", "score_func"},
    "Parses the process arguments with `parser` and runs `score_func` with them as a Config, with logging "
    "switched to debug or quiet mode by the --debug and --quiet options. Raises SystemExit(1) after a failed "
    "run and SystemExit(130) after an interrupt.");
constexpr auto MAIN_TRAIN = host::signature("main_train", "The korvo-emalign-train command.");
constexpr auto MAIN_SCORE = host::signature("main_score", "The korvo-emalign-score command.");

}  // namespace

void register_commands(nb::module_ &m) {
    host::add_function<CHECK_TRAIN_CONFIG, check_train_config>(m);
    host::add_function<CHECK_TEST_CONFIG, check_test_config>(m);
    host::add_function<TRAIN_EMALIGN, train_emalign>(m);
    host::add_function<SCORE_EMALIGN, score_emalign>(m);
    host::add_function<CREATE_TRAIN_PARSER, create_train_parser>(m);
    host::add_function<CREATE_SCORE_PARSER, create_score_parser>(m);
    host::add_function<TRAIN_MODEL, train_model>(m);
    host::add_function<SCORE_MODEL, score_model>(m);
    host::add_function<MAIN_TRAIN, main_train>(m);
    host::add_function<MAIN_SCORE, main_score>(m);
}

}  // namespace korvo::smt::emalign
