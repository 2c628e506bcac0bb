#include "align/training.hpp"

#include "align/allocation.hpp"
#include "align/numeric.hpp"
#include "text/float_repr.hpp"

namespace korvo::align {

namespace {

constexpr char CALCULATING[] = "calculating entropy";

// The count tables a pass fills: the trainer's, or the loop's spare ones.
struct Counts {
    std::optional<TransTable> *trans;
    std::optional<AlignTable> *align;
};

void log_expect_lines(ModelKind steps, TrainingObserver &observer) {
    if (steps == ModelKind::Model1) {
        observer.log(LogVoice::Model, "computing expected co-occurrence counts of source word and target word");
        return;
    }
    observer.log(LogVoice::Model, "computing:");
    observer.log(LogVoice::Model, "* expected co-occurrence counts of source word and target word");
    observer.log(LogVoice::Model, "* expected alignment counts of source index and target index");
}

// The pass of an E-step into `counts`, with the entropy of the table it
// reads tallied when asked.
void expect_pass(const TrainingTables &t, ModelKind steps, Counts counts, EntropyTally *tally,
                 TrainingObserver &observer, unsigned threads) {
    if (!t.trans || (steps == ModelKind::Model2 && !t.align)) throw MissingTable();
    if (!*counts.trans) counts.trans->emplace();
    if (steps == ModelKind::Model2)
        counts.align->emplace(t.align->max_len_src(), t.align->max_len_trg(), AlignTable::Base::Zero);
    std::unique_ptr<Progress> hook = observer.watch(PassKind::Expect);
    if (steps == ModelKind::Model1)
        expect_model1(t.pairs, *t.trans, **counts.trans, *hook, tally, threads);
    else
        expect_model2(t.pairs, *t.trans, *t.align, **counts.trans, **counts.align, *hook, tally, threads);
}

// The entropy of the table an E-step reads, summed along that E-step; the
// line that announces it is left to the caller when `announce` is false.
double tallied_entropy(const TrainingTables &t, ModelKind steps, Counts counts, TrainingObserver &observer,
                       unsigned threads, bool announce = true) {
    if (announce) observer.log(LogVoice::Base, CALCULATING);
    EntropyTally tally{*t.kind, t.align};
    expect_pass(t, steps, counts, &tally, observer, threads);
    return mean_entropy(tally.total, t.pairs.size());
}

// Whether an entropy can be summed along the E-step that follows it.
bool sums_along_expect(const TrainingTables &t, const TrainingOptions &options) {
    return options.iteration_limit >= 1 && t.kind && t.trans && t.pairs.size() > 0;
}

// Whether it is, into a spare count table (one that fits the limit).
bool sums_into_spare(const TrainingTables &t, const TrainingOptions &options) {
    return sums_along_expect(t, options) && t.trans->val.size() * sizeof(double) <= options.fused_counts_limit;
}

// The observer is told of an entropy before its line is logged: the step
// that found it counts as finished once the log shows it, also when a stop
// lands while the line goes out (the host runs its signal handlers in its
// logging).
double reported(double entropy, const char *label, TrainingObserver &observer) {
    observer.entropy(entropy);
    observer.log(LogVoice::Model, label + text::float_repr(entropy));
    return entropy;
}

// The corpus entropy of a pass that was announced by another loop: the
// value comes out of the pass without this loop's own announcement.
// Refuses an entropy pass that has no pair, no kind or a missing table.
void check_entropy_pass(const TrainingTables &t) {
    if (t.pairs.size() == 0) throw ZeroDivision("float division");
    if (!t.kind) throw NoModelKind();
    if (!t.trans || (*t.kind == ModelKind::Model2 && !t.align)) throw MissingTable();
}

double unannounced_entropy(const TrainingTables &t, TrainingObserver &observer, unsigned threads) {
    check_entropy_pass(t);
    std::unique_ptr<Progress> hook = observer.watch(PassKind::Entropy);
    return corpus_entropy(*t.kind, t.pairs, *t.trans, t.align, *hook, threads);
}

// The corpus entropy of the loop's last pass, which keeps what `keep` asks
// of each pair on the way; what it keeps is whole once the pass is over. It
// keeps nothing, and is the plain pass, unless the count table memory just
// given back (`given_back` bytes) is at least what it would keep, and the
// memory for it can be had.
double keeping_entropy(const TrainingTables &t, KeptPairs &keep, uint64_t given_back, TrainingObserver &observer,
                       unsigned threads) {
    observer.log(LogVoice::Base, CALCULATING);
    keep = {keep.entropies_wanted, keep.links_wanted};
    check_entropy_pass(t);
    const std::size_t n = t.pairs.size();
    const bool links = keep.links_wanted && t.kind == ModelKind::Model2;
    if (!keep.entropies_wanted && !links) return unannounced_entropy(t, observer, threads);
    // The links take at most 4 bytes a target word.
    const uint64_t kept_bytes = (keep.entropies_wanted ? n * sizeof(double) : 0) +
                                (links ? (t.pairs.trg.offsets[n] - t.pairs.trg.offsets[0]) * sizeof(uint32_t) : 0);
    if (kept_bytes > given_back) return unannounced_entropy(t, observer, threads);
    try {
        if (keep.entropies_wanted) keep.entropies.reserve(t.pairs.size());
        if (links) keep.decoded.emplace(t.pairs);
    } catch (const std::bad_alloc &) {
        keep = {keep.entropies_wanted, keep.links_wanted};
        return unannounced_entropy(t, observer, threads);
    }
    std::unique_ptr<Progress> hook = observer.watch(PassKind::Entropy);
    double total = 0.0;
    auto visit = [&](double h) {
        total += h;
        if (keep.entropies_wanted) keep.entropies.push_back(h);
    };
    if (links)
        each_pair_entropy_and_decoded(
            t.pairs, *t.trans, *t.align, *hook, visit,
            [&](std::size_t k, std::span<const uint32_t> best) { keep.decoded->keep(k, best); }, threads);
    else
        each_pair_entropy(*t.kind, t.pairs, *t.trans, t.align, *hook, visit, threads);
    keep.whole = true;
    return mean_entropy(total, t.pairs.size());
}

// The value of a handed-on pass, reported to the loop that handed it on;
// this loop's own lines follow.
void hand_over(HandedEntropy &handed, double entropy, ModelKind steps, TrainingObserver &observer) {
    handed.pending = false;
    reported(entropy, "entropy: ", *handed.from);
    observer.begins(steps);
}

// The counts of a finished pass into the spare tables become the loop's.
// A spare count table in the room beside the translation values keeps that
// room for the next pass: its counts stay there until the next M-step takes
// them, copying them out as it divides them (true then).
bool adopt_spare_counts(const TransTable &trans, Counts mine, Counts spare) {
    bool in_room = false;
    if (*spare.trans) {
        if ((*spare.trans)->val.beside(trans.val))
            in_room = true;
        else
            std::swap(*mine.trans, *spare.trans);
    }
    if (*spare.align) std::swap(*mine.align, *spare.align);
    return in_room;
}

// Once the loop adds no more counts and hands nothing on to a loop that
// follows on the same tables, the translation values give up the room
// beside them, which the spare count table held: the passes left read them
// one after another. The bytes of the count table given back, the spare
// one's or the room's, if either was held.
uint64_t close_counts_room(const TrainingTables &t, const TrainingOptions &options,
                           std::optional<TransTable> &spare) {
    if (options.hand_on || !t.trans) return 0;
    const bool spare_held = spare.has_value();
    spare.reset();
    const bool room_closed = t.trans->val.close_room(options.threads);
    return room_closed || spare_held ? t.trans->val.size() * sizeof(double) : 0;
}

// The loop's counts made again from the record of the M-step that divided
// them, after an entropy summed along the E-step that replaced them: the
// loop stopped there, or the pass did not end.
void restore_loop_counts(const CountsRecord &record, const TrainingTables &t, Counts mine,
                         std::optional<AlignTable> &align_before, unsigned threads) {
    restore_counts(record, *t.trans, **mine.trans, threads);
    if (align_before) *mine.align = std::move(align_before);
}

// Whether the loop fills spare count tables: one that sums into a spare
// and goes on past its first step.
bool fills_spare(bool fused, const TrainingOptions &options) { return fused && options.iteration_limit >= 2; }

// Where the loop stands between its passes.
struct LoopState {
    // The loop's counts are still the spare's, beside the values.
    bool in_room = false;
    // The step's E-step was the pass of the entropy before.
    bool expected = false;
};

// The first entropy of the loop. With the last entropy of the loop before
// handed on, the same pass finds both: that loop's value is reported to its
// observer first, then this loop's lines begin. The first E-step of a loop
// that goes on to a second one fills the spare count tables, so that the
// counts of the loop before stay whole until it is over.
double initial_entropy(const TrainingTables &t, const TrainingOptions &options, bool fused, bool recorded,
                       Counts mine, Counts spare, LoopState &state, TrainingObserver &observer) {
    HandedEntropy *handed = options.take_over && options.take_over->pending ? options.take_over : nullptr;
    if (!handed) observer.begins(options.steps);
    const bool into_spare = fills_spare(fused, options);
    // Without a spare table, the first E-step sums the first entropy into
    // the loop's own counts where the counts before it can be made again
    // (from the record handed on with the entropy) or there are none.
    std::shared_ptr<const CountsRecord> before = handed ? std::move(handed->record) : nullptr;
    if (recorded && (handed ? before != nullptr : !*mine.trans)) {
        const bool had_align = mine.align->has_value();
        std::optional<AlignTable> align_before;
        if (had_align) align_before = **mine.align;
        double first;
        try {
            first = tallied_entropy(t, options.steps, mine, observer, options.threads, !handed);
        } catch (...) {
            if (before)
                restore_loop_counts(*before, t, mine, align_before, options.threads);
            else
                mine.trans->reset();
            if (!had_align) mine.align->reset();
            throw;
        }
        state.expected = true;
        if (handed) {
            hand_over(*handed, first, options.steps, observer);
            observer.log(LogVoice::Base, CALCULATING);
        }
        return reported(first, "initial entropy: ", observer);
    }
    if (handed && fused && !into_spare) {
        // A single step keeps no spare tables: the counts of the loop before
        // are not risked on the first E-step, which gets a pass of its own.
        hand_over(*handed, unannounced_entropy(t, observer, options.threads), options.steps, observer);
        handed = nullptr;
    }
    double first;
    if (!fused)
        first = handed ? unannounced_entropy(t, observer, options.threads)
                       : calculated_entropy(t, observer, options.threads);
    else
        first = tallied_entropy(t, options.steps, into_spare ? spare : mine, observer, options.threads, !handed);
    if (into_spare) state.in_room = adopt_spare_counts(*t.trans, mine, spare);
    if (handed) {
        hand_over(*handed, first, options.steps, observer);
        observer.log(LogVoice::Base, CALCULATING);
    }
    return reported(first, "initial entropy: ", observer);
}

}  // namespace

TransTable starting_table(PatternPtr pattern, double value) {
    return TransTable::with_counts_room(std::move(pattern), value);
}

void expect_step(const TrainingTables &tables, ModelKind steps, TrainingObserver &observer, unsigned threads) {
    log_expect_lines(steps, observer);
    expect_pass(tables, steps, {tables.counts, tables.align_counts}, nullptr, observer, threads);
}

namespace {
// The M-step, of the loop's counts or of those still in `room`, keeping
// in `record`, when given, what makes the loop's counts again.
void maximize_from(const TrainingTables &t, ModelKind steps, TransTable *room, TrainingObserver &observer,
                   unsigned threads, CountsRecord *record = nullptr) {
    observer.log(LogVoice::Model, "estimating word translation distribution");
    bool model2 = steps == ModelKind::Model2;
    if ((!room && !*t.counts) || !t.trans || (model2 && (!*t.align_counts || !t.align))) throw MissingTable();
    std::unique_ptr<Progress> hook = observer.watch(PassKind::Maximize);
    if (room) {
        if (!*t.counts) t.counts->emplace();
        // Made here, so that a shortage names the table; the M-step keeps it.
        allocating("translation count table", (room->val.size() + room->fill.size()) * sizeof(double),
                   [&] { (*t.counts)->val.own(room->val.size()); });
        maximize_from_room(*room, *t.trans, **t.counts, hook.get(), threads);
    } else {
        maximize_trans(**t.counts, *t.trans, hook.get(), threads, record);
    }
    if (model2) maximize_align(**t.align_counts, *t.align);
}
}  // namespace

void maximize_step(const TrainingTables &t, ModelKind steps, TrainingObserver &observer, unsigned threads) {
    maximize_from(t, steps, nullptr, observer, threads);
}

double calculated_entropy(const TrainingTables &t, TrainingObserver &observer, unsigned threads) {
    observer.log(LogVoice::Base, CALCULATING);
    return unannounced_entropy(t, observer, threads);
}

// The corpus entropy after an M-step is the entropy of the table the next
// E-step reads, so while an extra count table is affordable each entropy is
// summed along the next E-step instead of in a pass of its own; that E-step
// goes to the spare count tables, which replace the counts only when the
// loop goes on. Without room for those, the E-step goes to the loop's own
// counts, and the M-step before it keeps what makes them again (a few bits
// an entry), for a loop that stops after that entropy or a pass that does
// not end. The last entropy of a loop may be handed on to the loop
// that follows (see HandedEntropy), with its spare count table, whose memory
// the next loop's spare reuses when it keeps one. The log lines and every
// number are the same as with separate passes.
void train(const TrainingTables &t, const TrainingOptions &options, TrainingObserver &observer) {
    const int32_t limit = options.iteration_limit;
    const unsigned threads = options.threads;
    const bool fused = sums_into_spare(t, options);
    const bool recorded = !fused && sums_along_expect(t, options);
    Counts mine{t.counts, t.align_counts};
    std::optional<TransTable> spare_trans;
    std::optional<AlignTable> spare_align;
    if (options.take_over && options.take_over->pending) {
        if (fills_spare(fused, options)) spare_trans = std::move(options.take_over->spare);
        options.take_over->spare.reset();
    }
    Counts spare{&spare_trans, &spare_align};

    LoopState state;
    std::shared_ptr<CountsRecord> record;
    double last = initial_entropy(t, options, fused, recorded, mine, spare, state, observer);
    for (int32_t k = 0; k < limit; ++k) {
        observer.log(LogVoice::Model, "--");
        observer.log(LogVoice::Model, "step: " + std::to_string(k + 1) + " / " + std::to_string(limit));
        log_expect_lines(options.steps, observer);
        if (!fused && !state.expected) expect_pass(t, options.steps, mine, nullptr, observer, threads);
        state.expected = false;
        // The last step records for the loop it hands its entropy on to.
        const bool recording = recorded && (k + 1 < limit || options.hand_on);
        if (recording && !record) record = std::make_shared<CountsRecord>();
        if (!recording) record.reset();
        maximize_from(t, options.steps, state.in_room ? &**spare.trans : nullptr, observer, threads, record.get());
        state.in_room = false;
        if (recording && record->whole.load(std::memory_order_relaxed) && k + 1 < limit) {
            std::optional<AlignTable> align_before;
            if (options.steps == ModelKind::Model2 && *mine.align) align_before = **mine.align;
            double entropy;
            try {
                entropy = reported(tallied_entropy(t, options.steps, mine, observer, threads), "entropy: ", observer);
            } catch (...) {
                restore_loop_counts(*record, t, mine, align_before, threads);
                throw;
            }
            if (entropy >= last) {
                restore_loop_counts(*record, t, mine, align_before, threads);
                break;
            }
            last = entropy;
            state.expected = true;
            continue;
        }
        const bool ahead = fused && k + 1 < limit;
        if (!ahead && k + 1 == limit && options.hand_on) {
            observer.log(LogVoice::Base, CALCULATING);
            if (record && !record->whole.load(std::memory_order_relaxed)) record.reset();
            *options.hand_on = {true, &observer, std::move(spare_trans), std::move(record)};
            return;
        }
        double entropy;
        if (ahead) {
            entropy = tallied_entropy(t, options.steps, spare, observer, threads);
        } else if (k + 1 == limit) {
            const uint64_t given_back = close_counts_room(t, options, spare_trans);
            entropy = options.keep_pairs
                          ? keeping_entropy(t, *options.keep_pairs, given_back, observer, threads)
                          : calculated_entropy(t, observer, threads);
        } else {
            entropy = calculated_entropy(t, observer, threads);
        }
        reported(entropy, "entropy: ", observer);
        if (entropy >= last) break;
        last = entropy;
        if (ahead) state.in_room = adopt_spare_counts(*t.trans, mine, spare);
    }
    close_counts_room(t, options, spare_trans);
}

void train_both(const TrainingTables &t, const BothModelsOptions &options, TrainingObserver &observer) {
    HandedEntropy handed;
    train(t,
          {.steps = ModelKind::Model1, .iteration_limit = options.model1_limit,
           .fused_counts_limit = options.fused_counts_limit, .threads = options.threads, .hand_on = &handed},
          observer);
    train(t,
          {.steps = ModelKind::Model2, .iteration_limit = options.model2_limit,
           .fused_counts_limit = options.fused_counts_limit, .threads = options.threads, .take_over = &handed,
           .keep_pairs = options.keep_pairs},
          observer);
}

}  // namespace korvo::align
