// The engines of the train and score commands, train_emalign and
// score_emalign, and the checks of their configurations.
#include "emalign/commands.hpp"

#include <csignal>
#include <optional>
#include <utility>
#include <vector>

#include "classes/align/models.hpp"
#include "classes/align/passes.hpp"
#include "host/args.hpp"
#include "host/command.hpp"
#include "host/errors.hpp"
#include "host/functions.hpp"
#include "host/objects.hpp"
#include "host/shared_files.hpp"
#include "host/replaced_output.hpp"
#include "io/replaced_file.hpp"
#include "memory/allocation.hpp"

namespace korvo::smt::emalign {

using namespace korvo::classes::align;
namespace core = korvo::align;

namespace {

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

// What both engines start from: the record built from `conf` and the
// overrides, and a Model 2 trainer constructed with them.
struct EngineRun {
    nb::object conf;
    nb::object data;
    nb::object trainer_object;
    Model2Trainer *trainer;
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

// Refuses, before anything is read or written, an output that names one of
// the inputs by any spelling, link or hard link: the run would replace the
// input with its own output.
template <std::size_t I, std::size_t O>
void refuse_outputs_over_inputs(nb::handle conf, const NamedFile (&inputs)[I], const char *const (&outputs)[O]) {
    auto entry = [&](const char *name) { return conf.attr("get")(name, nb::none()); };
    std::vector<std::optional<io::FileIdentity>> read, written;
    for (const NamedFile &input : inputs) read.push_back(host::existing_identity_of(entry(input.entry)));
    for (const char *output : outputs) {
        nb::object out = entry(output);
        written.push_back(host::truth(out) ? host::existing_identity_of(out) : std::nullopt);
    }
    std::optional<host::SharedFile> shared = host::shared_file(read, written, false);
    if (!shared) return;
    const NamedFile &input = inputs[*shared->input];
    PyErr_Format(PyExc_ValueError, "the output %R is the input %s %R: the run would overwrite its own input",
                 entry(outputs[shared->output]).ptr(), input.kind, entry(input.entry).ptr());
    throw nb::python_error();
}

// Checks, before anything is read, that every output asked for can be put
// in place: an output whose folder is missing or takes no temporary folder
// fails the run at once, not after hours of training.
template <std::size_t O>
void check_output_places(nb::handle conf, const char *const (&outputs)[O]) {
    for (const char *output : outputs) {
        nb::object path = conf.attr("get")(output, nb::none());
        if (host::truth(path)) host::check_output_place(path);
    }
}

// The run of an engine, or none when `check` refuses its record.
template <std::size_t I, std::size_t O>
std::optional<EngineRun> start_engine(nb::handle conf_arg, nb::dict others, bool (*check)(nb::handle),
                                      const NamedFile (&inputs)[I], const char *const (&outputs)[O]) {
    nb::object conf = new_config(conf_arg, others);
    if (!check(conf)) return std::nullopt;
    refuse_outputs_over_inputs(conf, inputs, outputs);
    check_output_places(conf, outputs);
    nb::object trainer = nb::type<Model2Trainer>()(conf, **others);
    return EngineRun{conf, conf.attr("data"), trainer, nb::inst_ptr<Model2Trainer>(trainer)};
}

// A path of the record that asks for its file when it is true.
nb::object asked(nb::handle path) { return host::truth(path) ? nb::borrow(path) : nb::object(); }

// The warning of a training stopped by a signal: Ctrl-C's own line, or the
// name of the signal that stopped it.
nb::object interrupted_line() {
    const int signal = host::interrupting_signal();
    if (signal == SIGINT) return nb::str("interuppted by keyboard");
    return nb::str("interrupted by {}").format(nb::module_::import_("signal").attr("Signals")(signal).attr("name"));
}

// Logs why a training run stopped, and whether it has a result to write:
// once Model 1 finished an iteration, the tables as they stand; before, they
// are the uniform start, which would replace good tables with nothing.
bool keeps_its_result(nb::python_error &e, bool learned) {
    const bool interrupted = e.matches(PyExc_KeyboardInterrupt);
    if (interrupted) {
        note(e);
        host::log_interrupted_as(logger(), interrupted_line());
    } else {
        log_step_failure(e);
    }
    if (!learned) {
        logger().attr("warning")("no iteration of the training finished, so nothing was written");
        return false;
    }
    if (interrupted) info("forcing to dump alignments and scores");
    return true;
}

// An n-best of 0 keeps no target word of any source word; say so before
// the training, not after it.
void warn_of_no_best(nb::handle nbest) {
    if (!PyIndex_Check(nbest.ptr())) return;
    nb::object index = host::checked(PyNumber_Index(nbest.ptr()));
    if (host::truth(index)) return;
    logger().attr("warning")("nbest 0 keeps no target word of any source word: the translation table will be empty");
}

// The tables are written after the training, with the record's threshold
// and n-best: a threshold that is missing or no number, or an n-best that is
// no integer, fails the run before the corpus is read, naming the entry.
void check_table_cuts(nb::handle data) {
    nb::object threshold = data.attr("threshold");
    if (threshold.is_none())
        host::raise(PyExc_TypeError,
                    "the configuration has no threshold: the tables need one, a real number "
                    "(the train command's default is %R)",
                    emalign().attr("THRESHOLD").ptr());
    if (PyFloat_AsDouble(threshold.ptr()) == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        host::raise(PyExc_TypeError, "the threshold should be a real number, not %.200s", Py_TYPE(threshold.ptr())->tp_name);
    }
    nb::object nbest = data.attr("nbest");
    if (!nbest.is_none() && !PyIndex_Check(nbest.ptr()))
        host::raise(PyExc_TypeError, "nbest should be an integer or None, not %.200s", Py_TYPE(nbest.ptr())->tp_name);
}

nb::object train_run(nb::handle conf_arg, nb::dict others) {
    std::optional<EngineRun> run = start_engine(conf_arg, others, check_train_config, TRAIN_INPUTS, TRAIN_OUTPUTS);
    if (!run) return nb::bool_(false);
    Model2Trainer &trainer = *run->trainer;
    nb::object data = run->data;
    check_table_cuts(data);
    warn_of_no_best(data.attr("nbest"));
    // A run that could not load its corpus has nothing to write: the files
    // at the output paths stay as they are. One whose training failed writes
    // what it learned, and is no good run.
    bool loading = false, model1_done = false, failed = false;
    RunPaths paths{.translations = data.attr("save_trans_path"),
                   .alignments = asked(data.attr("save_align_path")),
                   .scores = asked(data.attr("save_scores")),
                   .links = asked(data.attr("decode_align")),
                   .threshold = data.attr("threshold"),
                   .nbest = data.attr("nbest")};
    // Model 2's last entropy pass keeps each pair's score and links for
    // their files, where it can.
    core::KeptPairs kept{.entropies_wanted = paths.scores.is_valid(), .links_wanted = paths.links.is_valid()};
    try {
        host::raising_host_errors([&] {
            int32_t limit = host::as_int(data.attr("iteration_limit"));
            loading = true;
            trainer.setup();
            loading = false;
            trainer.train_both(limit, limit, model1_done, &kept);
        });
    } catch (nb::python_error &e) {
        if (loading) {
            if (e.matches(PyExc_KeyboardInterrupt)) throw;
            log_step_failure(e);
            return nb::bool_(false);
        }
        if (!keeps_its_result(e, model1_done || trainer.iterations_done > 0)) return nb::bool_(false);
        failed = !e.matches(PyExc_KeyboardInterrupt);
    }
    info("----");
    {
        io::OutputSet outputs;
        write_files(trainer.the_model(), &trainer, &trainer.the_pairs(), paths, &kept);
        host::put_in_place(outputs);
    }
    info("----");
    return nb::bool_(!failed);
}

nb::object score_run(nb::handle conf_arg, nb::dict others) {
    std::optional<EngineRun> run = start_engine(conf_arg, others, check_test_config, SCORE_INPUTS, SCORE_OUTPUTS);
    if (!run) return nb::bool_(false);
    Model2Trainer &trainer = *run->trainer;
    nb::object data = run->data;
    core::InfiniteScores infinite;
    std::size_t total = 0;
    try {
        host::raising_host_errors([&] {
            Model &model = trainer.the_model();
            Vocab &vocab = vocab_of(model);
            // The corpus words take the first ids and the words of the
            // translation table the next ones, before the set-up sizes the
            // tables by the vocabulary; the table's cells are set after.
            trainer.load_corpus();
            nb::object trans_path = data.attr("trans_path");
            core::TransTableReader translations(vocab.src_words(), vocab.trg_words());
            read_table(trans_path, translations);
            trainer.log_vocabulary();
            trainer.cooccurrence_cells = false;
            trainer.setup();
            info(nb::str("loading word translation distribution file: {}").format(trans_path));
            if (translations.bad_line) raise_line_error(trans_path, *translations.bad_line);
            if (!model.trans_dist) host::raise(PyExc_TypeError, "the model has no translation table");
            {
                nb::gil_scoped_release unlocked;
                memory::allocating_for("the translation table", [&] {
                    core::fill_translations(*model.trans_dist, std::move(translations.cells));
                });
            }

            nb::object align_path = data.attr("align_path");
            if (!align_path.is_none()) {
                info(nb::str("loading alignment distribution file: {}").format(align_path));
                if (!model.align_dist) host::raise(PyExc_TypeError, "the model has no alignment table");
                core::AlignTableReader alignments(*model.align_dist);
                read_table(align_path, alignments);
            }
            const Corpus &pairs = trainer.the_pairs();
            io::OutputSet outputs;
            infinite = write_files(
                model, nullptr, &pairs,
                {.scores = asked(data.attr("save_scores")), .links = asked(data.attr("decode_align"))});
            host::put_in_place(outputs);
            total = pairs.size();
        });
    } catch (nb::python_error &e) {
        log_step_failure(e);
        return nb::bool_(false);
    }
    if (infinite.count)
        logger().attr("warning")(
            nb::str("{} of {} sentence pairs scored inf (a word with no probability left in the tables), "
                    "the first on line {}")
                .format(infinite.count, total, infinite.first_line));
    return nb::bool_(true);
}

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
    "alignments to decode_align, all put in place together once all are complete. Every output's folder, the "
    "threshold (a real number) and nbest (an integer or None) are checked before the corpus is read. A failure or an interrupt while training is logged and the tables are "
    "written as they stand, once Model 1 has finished an iteration; before, nothing is written. A failure or an "
    "interrupt while writing is raised and replaces no output. Returns True after a good run; False when nothing "
    "was written (a corpus that cannot be loaded, a stop before Model 1's first iteration finished) or the "
    "training failed. SIGINT, SIGTERM and SIGHUP stop the run alike; once it has written what a stop writes, the "
    "signal goes to the caller's own handler: Ctrl-C raises KeyboardInterrupt.\n\n"
    ">>> train_emalign({'src_path': 'corpus.en', 'trg_path': 'corpus.fr', 'save_trans_path': 'trans.gz',\n"
    "...                'save_align_path': 'align.gz', 'iteration_limit': 5, 'threshold': 0.001,\n"
    "...                'nbest': 100})");
constexpr auto SCORE_EMALIGN = host::signature(
    "score_emalign", {"conf", "**others"},
    "Loads the saved tables trans_path (and align_path when given) of `conf` (a Config or a mapping; "
    "keyword entries override it) into an IBM Model 2 model and writes, for every sentence pair of the "
    "corpus src_path/trg_path, its entropy to save_scores and its most probable alignment to decode_align, "
    "both put in place together once both are complete; the pairs scored inf are counted in a warning. "
    "Returns True once its outputs are in place; False when neither output is asked for, or after a failure or an "
    "interrupt, which is logged and replaces no output. SIGINT, SIGTERM and SIGHUP stop the run alike, then go to "
    "the caller's own handler of the signal: Ctrl-C raises KeyboardInterrupt.\n\n"
    ">>> score_emalign({'src_path': 'test.en', 'trg_path': 'test.fr', 'trans_path': 'trans.gz',\n"
    "...                'align_path': 'align.gz', 'decode_align': 'test.align'})");

}  // namespace

void register_engines(nb::module_ &m) {
    host::add_function<CHECK_TRAIN_CONFIG, check_train_config>(m);
    host::add_function<CHECK_TEST_CONFIG, check_test_config>(m);
    host::add_function<TRAIN_EMALIGN, host::handing_signals<train_run>>(m);
    host::add_function<SCORE_EMALIGN, host::handing_signals<score_run>>(m);
}

}  // namespace korvo::smt::emalign
