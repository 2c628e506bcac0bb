// Trainer, Model1Trainer and Model2Trainer: the set-up of the corpus and
// the uniform tables, and the steps and loop of the core's training run on
// the trainer's model.
#include "classes/align/models.hpp"

#include <initializer_list>

#include "classes/align/passes.hpp"
#include "host/args.hpp"
#include "host/objects.hpp"
#include "host/progress_sink.hpp"
#include "memory/allocation.hpp"

namespace korvo::classes::align {

namespace core = korvo::align;

namespace {

// What the training's memory is for, where no table names it.
const std::string TRAINING = "memory for training";

// The product of `factors` as a host integer: a dense table of a long
// sentence's lengths can pass 64 bits, and the log must not show a wrapped
// figure.
nb::object exact_product(std::initializer_list<uint64_t> factors) {
    nb::object product = nb::int_(1);
    for (uint64_t factor : factors)
        product = host::checked(PyNumber_Multiply(product.ptr(), nb::int_(factor).ptr()));
    return product;
}

// The core's tables of a trainer's model and its corpus.
core::TrainingTables trainer_tables(Trainer &trainer) {
    const Corpus *pairs = trainer.sent_pairs ? &*trainer.sent_pairs : nullptr;
    return training_tables(trainer.the_model(), pairs, &trainer);
}

void run_step(Trainer &trainer, const char *module, core::ModelKind steps, bool expect) {
    TrainingLog log(module);
    core::TrainingTables tables = trainer_tables(trainer);
    unlocked([&] {
        memory::allocating_for(TRAINING, [&] {
            if (expect)
                core::expect_step(tables, steps, log);
            else
                core::maximize_step(tables, steps, log);
        });
    });
}

// The E-step of `steps` on the trainer's tables, which cover the corpus.
void expect_on(Trainer &trainer, const char *module, core::ModelKind steps) {
    Model &m = trainer.the_model();
    if (!m.trans_dist || (steps == core::ModelKind::Model2 && !m.align_dist)) no_table();
    trainer.cover_corpus();
    run_step(trainer, module, steps, true);
}

// A step of a trainer of class T, or its set-up while it has no tables.
template <class T>
void step_or_set_up(T &trainer) {
    if (!trainer.the_model().trans_dist) {
        trainer.setup();
        return;
    }
    trainer.T::expect_step();
    trainer.T::maximize_step();
}

// The training of the core on the trainer's tables, its lines in the logs
// of the models it trains: `train` runs it with the tables and the
// trainer's training log.
template <class Train>
void run_training(Trainer &trainer, bool *model1_done, Train &&train) {
    trainer.setup();
    // The E-steps of the loop count every cell of the corpus in the table.
    if (trainer.the_model().trans_dist) trainer.cover_corpus();
    TrainingLog log(&trainer.iterations_done, model1_done);
    core::TrainingTables tables = trainer_tables(trainer);
    unlocked([&] { memory::allocating_for(TRAINING, [&] { train(tables, log); }); });
}

// One loop of `steps`.
void run_loop(Trainer &trainer, core::ModelKind steps, int32_t iteration_limit) {
    run_training(trainer, nullptr, [&](const core::TrainingTables &tables, TrainingLog &log) {
        core::train(tables, {.steps = steps, .iteration_limit = iteration_limit}, log);
    });
}

}  // namespace

// ---------------------------------------------------------------- Trainer

Trainer::~Trainer() = default;

void Trainer::construct(nb::handle conf, nb::dict others) {
    dprint(EMALIGN, nb::str("base trainer __init__"));
    init();
    nb::object config = nb::module_::import_("korvo.common.config").attr("Config")(conf);
    config.attr("update")(**others);
    if (host::truth(config.attr("has")(nb::make_tuple("src_path", "trg_path")))) {
        nb::object data = config.attr("data");
        nb::object src = text_or_none(data.attr("src_path"));
        nb::object trg = text_or_none(data.attr("trg_path"));
        src_path = src;
        trg_path = trg;
    }
    character_based = host::truth(config.attr("get")("character", false));
}

void Trainer::init() { not_implemented(); }
void Trainer::init_trans_dist() { not_implemented(); }
void Trainer::init_align_dist() { not_implemented(); }
void Trainer::expect_step() { not_implemented(); }
void Trainer::maximize_step() { not_implemented(); }
void Trainer::train(int32_t) { not_implemented(); }

Model &Trainer::the_model() const {
    if (model.is_none()) host::raise(PyExc_TypeError, "the trainer has no model");
    return *nb::inst_ptr<Model>(model);
}

const Corpus &Trainer::the_pairs() const {
    if (!sent_pairs) host::raise(PyExc_TypeError, "the trainer has no corpus loaded");
    return *sent_pairs;
}

void Trainer::setup() {
    if (sent_pairs) return;
    load_corpus();
    log_vocabulary();
}

void Trainer::load_corpus() {
    Vocab &vocab = vocab_of(the_model());
    info(EMALIGN, "----");
    info(EMALIGN, "setting up to train/score IBM Models");
    Corpus loaded = vocab.load_sent_pairs(src_path, trg_path, character_based);
    // No table can be made of no sentence pair; say so rather than fail
    // later on a table without rows.
    if (loaded.size() == 0)
        host::raise(PyExc_ValueError, "the corpus is empty: no line pairs in %S and %S", src_path.ptr(),
                    trg_path.ptr());
    sent_pairs = std::move(loaded);
}

void Trainer::log_vocabulary() const {
    Vocab &vocab = vocab_of(the_model());
    info(EMALIGN, nb::str("source vocabulary size: {:,d}").format(vocab.src_words().size()));
    info(EMALIGN, nb::str("target vocabulary size: {:,d}").format(vocab.trg_words().size()));
    info(EMALIGN, nb::str("max source length: {:,d}").format(vocab.max_len_src));
    info(EMALIGN, nb::str("max target length: {:,d}").format(vocab.max_len_trg));
}

void Trainer::train_step() {
    Model &m = the_model();
    if (!m.trans_dist || m.trans_dist->rows() == 0) {
        setup();
        return;
    }
    expect_step();
    maximize_step();
}

void Trainer::save_align_dist(nb::handle out_path, nb::handle threshold) {
    write_files(the_model(), this, nullptr, {.alignments = nb::borrow(out_path), .threshold = nb::borrow(threshold)});
}

void Trainer::save_trans_dist(nb::handle out_path, nb::handle threshold, nb::handle nbest) {
    write_files(the_model(), this, nullptr,
                {.translations = nb::borrow(out_path), .threshold = nb::borrow(threshold), .nbest = nb::borrow(nbest)});
}

void Trainer::cover_corpus() { the_model().cover(the_pairs()); }

int Trainer::traverse(visitproc visit, void *arg) const {
    Py_VISIT(model.ptr());
    return 0;
}

void Trainer::clear() {
    nb::object old = std::move(model);
    model = nb::none();
    sent_pairs.reset();
    count_cooc_src2trg.reset();
    count_align_trg2src.reset();
}

// ---------------------------------------------------------------- Model 1

void Model1Trainer::init() {
    dprint(EMALIGN1, nb::str("trainer 1 init"));
    model = nb::type<Model1>()();
    dprint(EMALIGN1, model);
}

void Model1Trainer::setup() {
    Trainer::setup();
    if (!the_model().trans_dist) init_trans_dist();
}

void Model1Trainer::init_trans_dist() {
    Model &m = the_model();
    Vocab &vocab = vocab_of(m);
    auto len_src = static_cast<uint32_t>(vocab.src_words().size());
    auto len_trg = static_cast<uint32_t>(vocab.trg_words().size());
    info(EMALIGN1, "initializing word translation probabilities as uniform distribution");
    TransTable uniform;
    host::ProgressSink signals;
    unlocked([&] {
        memory::allocating_for("the translation table", [&] {
            if (sent_pairs && cooccurrence_cells) {
                // The table the E-steps count in, laid out for the threads they run on.
                auto pattern = core::cooccurrence_pattern(view_of(*sent_pairs), len_src, len_trg, &signals);
                uniform = core::starting_table(pattern, 1.0 / len_trg);
            } else {
                auto empty = std::make_shared<core::Pattern>();
                empty->rows = len_src;
                empty->cols = len_trg;
                empty->start.assign(static_cast<std::size_t>(len_src) + 1, 0);
                uniform = TransTable::constant(empty, 1.0 / len_trg);
            }
        });
    });
    nb::object bytes = exact_product({len_src, len_trg, 8});
    info(EMALIGN1, nb::str("word translation distribution matrix size: {} [src words] x {} [trg words] x {} [bytes] = "
                           "{:,d} [bytes]")
                       .format(len_src, len_trg, 8, bytes));
    // What the table holds: a value per co-occurring pair and its target id,
    // and per source word its row start and the value of the rest of its row.
    // A table without those pairs has nothing of the kind to tell.
    if (cooccurrence_cells) {
        const core::Pattern &held = *uniform.pattern;
        uint64_t held_bytes =
            uniform.bytes() + held.col.size() * sizeof(uint32_t) + held.start.size() * sizeof(uint64_t);
        info(EMALIGN1, nb::str("word translation distribution held: {:,d} [co-occurring pairs] in {:,d} [bytes]")
                           .format(held.size(), held_bytes));
    }
    m.trans_dist = std::move(uniform);
    if (sent_pairs) m.covered(*sent_pairs);
}

void Model1Trainer::expect_step() { expect_on(*this, EMALIGN1, core::ModelKind::Model1); }

void Model1Trainer::maximize_step() { run_step(*this, EMALIGN1, core::ModelKind::Model1, false); }

void Model1Trainer::train_step() { step_or_set_up(*this); }

void Model1Trainer::train(int32_t iteration_limit) {
    run_loop(*this, core::ModelKind::Model1, iteration_limit);
}

// ---------------------------------------------------------------- Model 2

void Model2Trainer::init() {
    dprint(EMALIGN2, nb::str("model 2"));
    model = nb::type<Model2>()();
}

void Model2Trainer::setup() {
    Model1Trainer::setup();
    if (!the_model().align_dist) init_align_dist();
}

void Model2Trainer::init_align_dist() {
    info(EMALIGN2, "initializing index alignment probabilities as uniform distribution");
    Model &m = the_model();
    Vocab &vocab = vocab_of(m);
    int32_t ms = vocab.max_len_src, mt = vocab.max_len_trg;
    if (ms < 1 || mt < 0) host::raise(PyExc_ValueError, "negative dimensions are not allowed");
    AlignTable uniform(static_cast<uint32_t>(ms), static_cast<uint32_t>(mt), AlignTable::Base::Uniform);
    {
        uint64_t slabs = static_cast<uint64_t>(ms - 1) * static_cast<uint64_t>(mt);
        host::ProgressSink line("initializing", host::quiet_status());
        line.begin(slabs);
        line.advance(slabs);
    }
    nb::object bytes = exact_product({static_cast<uint64_t>(ms - 1), static_cast<uint64_t>(mt),
                                      static_cast<uint64_t>(mt), static_cast<uint64_t>(ms), 8});
    info(EMALIGN2, nb::str("word alignment distribution matrix size: {} [src len] x {} [trg len] x {} [trg index] x {} "
                           "[src index] x {} [bytes] = {:,d} [bytes]")
                       .format(ms - 1, mt, mt, ms, 8, bytes));
    m.align_dist = std::move(uniform);
}

void Model2Trainer::expect_step() { expect_on(*this, EMALIGN2, core::ModelKind::Model2); }

void Model2Trainer::maximize_step() { run_step(*this, EMALIGN2, core::ModelKind::Model2, false); }

void Model2Trainer::train_step() { step_or_set_up(*this); }

void Model2Trainer::train(int32_t iteration_limit) {
    run_loop(*this, core::ModelKind::Model2, iteration_limit);
}

void Model2Trainer::train_both(int32_t model1_limit, int32_t model2_limit, bool &model1_done,
                               core::KeptPairs *kept) {
    run_training(*this, &model1_done, [&](const core::TrainingTables &tables, TrainingLog &log) {
        core::train_both(tables, {.model1_limit = model1_limit, .model2_limit = model2_limit, .keep_pairs = kept},
                         log);
    });
}

}  // namespace korvo::classes::align
