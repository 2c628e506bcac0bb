// Model, Model1 and Model2: the tables, their cover of a corpus, and the
// passes over a corpus that score and decode it.
#include "classes/align/models.hpp"

#include "classes/align/passes.hpp"
#include "host/objects.hpp"
#include "host/progress_sink.hpp"
#include "host/unraisable.hpp"
#include "memory/allocation.hpp"

namespace korvo::classes::align {

namespace core = korvo::align;

Model::~Model() = default;

void Model::construct() {
    dprint(EMALIGN, nb::str("base model cinit"));
    // The qualified name binds this call to the base version, whatever class is being constructed.
    Model::init();
}

void Model::init() {
    host::run_reporting("korvo.smt.align.emalign.Model.init", [&] { vocab = nb::type<Vocab>()(); });
}

double Model::calc_pair_entropy(std::span<const uint32_t>, std::span<const uint32_t>, bool) { not_implemented(); }

double Model1::calc_pair_entropy(std::span<const uint32_t> src, std::span<const uint32_t> trg, bool normalize) {
    if (!trans_dist) no_table();
    double h = 0;
    unlocked([&] { h = core::pair_entropy(core::ModelKind::Model1, src, trg, *trans_dist, nullptr, normalize); });
    return h;
}

double Model2::calc_pair_entropy(std::span<const uint32_t> src, std::span<const uint32_t> trg, bool normalize) {
    if (!trans_dist || !align_dist) no_table();
    double h = 0;
    unlocked([&] {
        h = core::pair_entropy(core::ModelKind::Model2, src, trg, *trans_dist, &*align_dist, normalize);
    });
    return h;
}

// Makes sure that each word pair that co-occurs in `pairs` has a cell in the translation table,
// and widens the table when one is missing.
void Model::cover(const Corpus &pairs) {
    if (!trans_dist) no_table();
    // The scan is skipped only when both the corpus serial and the table's pattern are those last
    // recorded. A replaced table brings another pattern, and a pattern that has expired locks to
    // null, so either one leads to a new scan.
    if (covered_ == pairs.serial && covering_.lock() == trans_dist->pattern) return;
    host::ProgressSink signals;
    unlocked([&] {
        memory::allocating_for("the translation table", [&] {
            core::PairsView v = view_of(pairs);
            TransTable &trans = *trans_dist;
            auto cooc = core::cooccurrence_pattern(v, trans.rows(), trans.cols(), &signals);
            // The union keeps the cells the table already has, and a pattern that covers the
            // corpus is left alone.
            if (!core::pattern_covers(*trans.pattern, *cooc))
                trans.widen(core::pattern_union(*trans.pattern, *cooc));
        });
    });
    // Recorded after the widening, so that the pattern remembered is the one now in use.
    covered(pairs);
}

void Model::covered(const Corpus &pairs) {
    covering_ = trans_dist->pattern;
    covered_ = pairs.serial;
}

double Model::calc_entropy(const Corpus &sent_pairs) {
    TrainingLog log(EMALIGN);
    // The tables are gathered while the interpreter lock is still held; only the core's sum runs
    // without it.
    core::TrainingTables tables = training_tables(*this, &sent_pairs, nullptr);
    double h = 0;
    unlocked([&] { h = core::calculated_entropy(tables, log); });
    return h;
}

core::InfiniteScores Model::calc_and_save_scores(nb::handle out_path, const Corpus &sent_pairs, bool) {
    return write_files(*this, nullptr, &sent_pairs, {.scores = nb::borrow(out_path)});
}

void Model::decode_and_save_align(nb::handle out_path, const Corpus &sent_pairs, bool) {
    write_files(*this, nullptr, &sent_pairs, {.links = nb::borrow(out_path)});
}

void Model::save_align_dist(nb::handle out_path, nb::handle threshold) {
    write_files(*this, nullptr, nullptr, {.alignments = nb::borrow(out_path), .threshold = nb::borrow(threshold)});
}

void Model::save_trans_dist(nb::handle out_path, nb::handle threshold, nb::handle nbest) {
    write_files(*this, nullptr, nullptr,
                {.translations = nb::borrow(out_path), .threshold = nb::borrow(threshold), .nbest = nb::borrow(nbest)});
}

int Model::traverse(visitproc visit, void *arg) const {
    Py_VISIT(vocab.ptr());
    return 0;
}

void Model::clear() {
    // The field is None before the old vocabulary is released at the end of the scope, so code run
    // by that release finds a valid object here.
    nb::object old = std::move(vocab);
    vocab = nb::none();
}

}  // namespace korvo::classes::align
