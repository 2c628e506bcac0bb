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

void Model::cover(const Corpus &pairs) {
    if (!trans_dist) no_table();
    if (covered_ == pairs.serial && covering_.lock() == trans_dist->pattern) return;
    host::ProgressSink signals;
    unlocked([&] {
        memory::allocating_for("the translation table", [&] {
            core::PairsView v = view_of(pairs);
            TransTable &trans = *trans_dist;
            auto cooc = core::cooccurrence_pattern(v, trans.rows(), trans.cols(), &signals);
            if (!core::pattern_covers(*trans.pattern, *cooc))
                trans.widen(core::pattern_union(*trans.pattern, *cooc));
        });
    });
    covered(pairs);
}

void Model::covered(const Corpus &pairs) {
    covering_ = trans_dist->pattern;
    covered_ = pairs.serial;
}

void Model::require_kind() const {
    if (!kind()) not_implemented();
    if (!trans_dist) no_table();
    if (kind() == core::ModelKind::Model2 && !align_dist) no_table();
}

double Model::calc_entropy(const Corpus &sent_pairs) {
    TrainingLog log(EMALIGN);
    core::TrainingTables tables = training_tables(*this, &sent_pairs, nullptr);
    double h = 0;
    unlocked([&] { h = core::calculated_entropy(tables, log); });
    return h;
}

namespace {
void log_scores_to(nb::handle out_path) {
    info(EMALIGN, nb::str("calculating and storing alignment scores into file: %s").attr("__mod__")(nb::str(out_path)));
}

void log_decoding_to(nb::handle out_path) {
    info(EMALIGN, nb::str("decoding and storing alignment into file: %s").attr("__mod__")(nb::str(out_path)));
}
}  // namespace

core::InfiniteScores Model::calc_and_save_scores(nb::handle out_path, const Corpus &sent_pairs, bool) {
    log_scores_to(out_path);
    core::InfiniteScores infinite;
    with_file(out_path, [&](HostFile &file) {
        if (sent_pairs.size() == 0) return;
        require_kind();
        host::ProgressSink line("progress", host::quiet_status());
        unlocked([&] {
            infinite = core::write_scores(*kind(), view_of(sent_pairs), *trans_dist,
                                          align_dist ? &*align_dist : nullptr, file, line);
        });
    });
    return infinite;
}

void Model::decode_and_save_align(nb::handle out_path, const Corpus &sent_pairs, bool) {
    log_decoding_to(out_path);
    with_file(out_path, [&](HostFile &file) {
        if (sent_pairs.size() == 0) return;
        if (!trans_dist || !align_dist) no_table();
        host::ProgressSink line("progress", host::quiet_status());
        unlocked([&] {
            core::write_decoded(view_of(sent_pairs), *trans_dist, *align_dist, file, line);
        });
    });
}

namespace {
// The decoded alignments' file from those a pass kept of each pair.
void save_kept_links(nb::handle out_path, const core::DecodedPairs &kept, const Corpus &sent_pairs) {
    log_decoding_to(out_path);
    with_file(out_path, [&](HostFile &file) {
        host::ProgressSink line("progress", host::quiet_status());
        unlocked([&] { core::write_decoded_kept(view_of(sent_pairs), kept, file, line); });
    });
}
}  // namespace

core::InfiniteScores Model::save_scores_and_decoded(nb::handle scores_path, nb::handle decoded_path,
                                                    const Corpus &sent_pairs, bool character_based) {
    std::optional<core::DecodedPairs> kept;
    if (kind() == core::ModelKind::Model2 && trans_dist && align_dist && sent_pairs.size() != 0)
        unlocked([&] {
            // Without the memory to keep the alignments, they are found in a
            // pass of their own.
            try {
                kept.emplace(view_of(sent_pairs));
            } catch (const std::bad_alloc &) {
            }
        });
    if (!kept) {
        core::InfiniteScores infinite = calc_and_save_scores(scores_path, sent_pairs, character_based);
        decode_and_save_align(decoded_path, sent_pairs, character_based);
        return infinite;
    }
    const core::PairsView pairs = view_of(sent_pairs);
    log_scores_to(scores_path);
    core::InfiniteScores infinite;
    with_file(scores_path, [&](HostFile &file) {
        host::ProgressSink line("progress", host::quiet_status());
        unlocked([&] {
            infinite = core::write_scores_keeping_decoded(pairs, *trans_dist, *align_dist, *kept, file, line);
        });
    });
    save_kept_links(decoded_path, *kept, sent_pairs);
    return infinite;
}

core::InfiniteScores Model::save_kept_pairs(nb::handle scores_path, nb::handle decoded_path,
                                            const core::KeptPairs &kept, const Corpus &sent_pairs) {
    core::InfiniteScores infinite;
    if (host::truth(scores_path)) {
        log_scores_to(scores_path);
        with_file(scores_path, [&](HostFile &file) {
            host::ProgressSink line("progress", host::quiet_status());
            unlocked([&] { infinite = core::write_scores_kept(kept.entropies, file, line); });
        });
    }
    if (host::truth(decoded_path)) {
        if (kept.decoded)
            save_kept_links(decoded_path, *kept.decoded, sent_pairs);
        else
            decode_and_save_align(decoded_path, sent_pairs, false);
    }
    return infinite;
}

void Model::save_align_dist(nb::handle out_path, nb::handle threshold) {
    write_alignments(*this, nullptr, false, out_path, threshold);
}

void Model::save_trans_dist(nb::handle out_path, nb::handle threshold, nb::handle nbest) {
    write_translations(*this, nullptr, false, out_path, threshold, nbest);
}

int Model::traverse(visitproc visit, void *arg) const {
    Py_VISIT(vocab.ptr());
    return 0;
}

void Model::clear() {
    nb::object old = std::move(vocab);
    vocab = nb::none();
}

}  // namespace korvo::classes::align
