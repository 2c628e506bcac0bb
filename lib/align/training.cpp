#include "align/training.hpp"

#include <utility>

#include "align/allocation.hpp"
#include "align/numeric.hpp"
#include "text/float_repr.hpp"

namespace korvo::align {

namespace {

constexpr char CALCULATING[] = "calculating entropy";

// The count tables a pass fills: the trainer's, or the training's own.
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

// The observer is told of an entropy before its line is logged: it has
// every entropy the log shows, also when a stop lands while the line goes
// out (the host runs its signal handlers in its logging).
double reported(double entropy, const char *label, TrainingObserver &observer) {
    observer.entropy(entropy);
    observer.log(LogVoice::Model, label + text::float_repr(entropy));
    return entropy;
}

// Refuses an entropy pass that has no pair, no kind or a missing table.
void check_entropy_pass(const TrainingTables &t) {
    if (t.pairs.size() == 0) throw ZeroDivision("float division");
    if (!t.kind) throw NoModelKind();
    if (!t.trans || (*t.kind == ModelKind::Model2 && !t.align)) throw MissingTable();
}

// The corpus entropy in a pass of its own, whose line was logged before.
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

// The M-step's line and hook. The M-step is not stopped part-way (em.hpp):
// a stop lands here, before it changes anything, or after it.
std::unique_ptr<Progress> maximize_begins(TrainingObserver &observer) {
    observer.log(LogVoice::Model, "estimating word translation distribution");
    std::unique_ptr<Progress> hook = observer.watch(PassKind::Maximize);
    hook->check();
    return hook;
}

// A loop of a training: whose steps it runs and up to how many. A loop that
// hands on (Model 1's in train_both) is followed by another on the same
// counts, which takes over its last entropy pass: the next loop's first
// pass reads the same tables and finds the same value, so the pass runs
// once, and the lines, their order and every value stay those of two
// passes.
struct Loop {
    ModelKind steps;
    int32_t limit;
    bool hands_on = false;
    // What the last entropy pass keeps of each pair.
    KeptPairs *keep_pairs = nullptr;
};

// The step whose values the tables hold: that of the last M-step.
struct TablesStep {
    ModelKind model;
    int32_t step, limit;
};

// How a training keeps its counts, chosen once for the training. Each
// E-step fills the counts of the M-step after it and, on the way, sums the
// entropy of the tables it reads: the entropy after the step before, or
// the first one. The trainer's count tables hold the counts of the step
// whose values the tables hold, wherever a stop lands: the counts of an
// E-step become the trainer's in the M-step that divides them, which is
// not stopped part-way.
class CountsMode {
public:
    CountsMode(const TrainingTables &t, unsigned threads) : t_(t), threads_(threads) {}
    virtual ~CountsMode() = default;

    // The entropy of the tables the loop starts from, found by the E-step
    // of its first step when it has one. With the last entropy of the loop
    // before handed on, the same pass finds both: that loop's value is
    // reported first, then this loop's lines begin.
    double first_entropy(const Loop &loop, TrainingObserver &observer) {
        const bool handed = std::exchange(entropy_handed_on_, false);
        if (!handed) {
            observer.begins(loop.steps);
            observer.log(LogVoice::Base, CALCULATING);
        }
        check_entropy_pass(t_);
        const double first =
            loop.limit >= 1 ? summed_along_expect(loop.steps, observer) : unannounced_entropy(t_, observer, threads_);
        if (handed) {
            reported(first, "entropy: ", observer);
            observer.begins(loop.steps);
            observer.log(LogVoice::Base, CALCULATING);
        }
        return reported(first, "initial entropy: ", observer);
    }

    // Step k: its lines and its M-step, whose E-step the pass of the entropy
    // before it made.
    void step(const Loop &loop, int32_t k, TrainingObserver &observer) {
        observer.log(LogVoice::Model, "--");
        observer.log(LogVoice::Model, "step: " + std::to_string(k) + " / " + std::to_string(loop.limit));
        log_expect_lines(loop.steps, observer);
        std::unique_ptr<Progress> hook = maximize_begins(observer);
        divide();
        if (loop.steps == ModelKind::Model2) {
            maximize_align(*next_align_, *t_.align);
            t_.align_counts->swap(next_align_);
            next_align_.reset();
        }
        made_ = TablesStep{loop.steps, k, loop.limit};
        observer.made(k);
    }

    // The entropy after a step that another step follows, found by that
    // step's E-step.
    double entropy(const Loop &loop, TrainingObserver &observer) {
        observer.log(LogVoice::Base, CALCULATING);
        return reported(summed_along_expect(loop.steps, observer), "entropy: ", observer);
    }

    // The entropy after the loop's last step: handed on, or found in a pass
    // of its own once the counts' memory is given back.
    void last_entropy(const Loop &loop, TrainingObserver &observer) {
        observer.log(LogVoice::Base, CALCULATING);
        if (loop.hands_on) {
            entropy_handed_on_ = true;
            return;
        }
        const uint64_t given_back = close();
        reported(loop.keep_pairs ? keeping_entropy(t_, *loop.keep_pairs, given_back, observer, threads_)
                                 : unannounced_entropy(t_, observer, threads_),
                 "entropy: ", observer);
    }

    // A loop that ended before its last step: the counts of the E-step after
    // it are not divided.
    void end(const Loop &loop) {
        drop_next();
        if (!loop.hands_on) close();
    }

    // Runs the training's loops. Whatever stops them, the trainer's count
    // tables hold the counts of the values, and the log names their step.
    template <class Loops>
    void run(TrainingObserver &observer, Loops &&loops) {
        try {
            loops();
        } catch (...) {
            drop_next();
            if (made_)
                observer.log(LogVoice::Base, "the tables hold the probabilities and counts of step " +
                                                 std::to_string(made_->step) + " / " + std::to_string(made_->limit) +
                                                 " of IBM Model " + (made_->model == ModelKind::Model1 ? "1" : "2"));
            throw;
        }
    }

protected:
    // The table the next E-step fills with the word counts of the next
    // M-step, once the counts it replaces can be had again.
    virtual std::optional<TransTable> *counts_to_fill() = 0;
    // The M-step of the word counts, after which they are the trainer's.
    virtual void divide() = 0;
    // The counts of the next M-step are let go; the trainer's count table
    // holds the counts of the values.
    virtual void drop_next() = 0;
    // The second count table is let go; whether there was one.
    virtual bool let_go_of_spare() { return false; }

    const TrainingTables t_;
    const unsigned threads_;
    // The position counts of the next M-step.
    std::optional<AlignTable> next_align_;

private:
    double summed_along_expect(ModelKind steps, TrainingObserver &observer) {
        EntropyTally tally{*t_.kind, t_.align};
        expect_pass(t_, steps, {counts_to_fill(), &next_align_}, &tally, observer, threads_);
        return mean_entropy(tally.total, t_.pairs.size());
    }

    // Once the training adds no more counts, the translation values give up
    // the room beside them: the passes left read them one after another.
    // The bytes of the count table given back, the spare one's or the
    // room's, if either was held.
    uint64_t close() {
        const bool spare_held = let_go_of_spare();
        const bool room_closed = t_.trans->val.close_room(threads_);
        return room_closed || spare_held ? t_.trans->val.size() * sizeof(double) : 0;
    }

    bool entropy_handed_on_ = false;
    std::optional<TablesStep> made_;
};

// Two count tables: each E-step fills a spare table, the room beside the
// values while that is free. From the room, the M-step copies each count
// out to the trainer's table as it divides it; from a table of its own, the
// spare table becomes the trainer's.
class TwoCountTables final : public CountsMode {
public:
    using CountsMode::CountsMode;

private:
    std::optional<TransTable> *counts_to_fill() override { return &spare_; }

    void divide() override {
        if (!spare_->val.beside(t_.trans->val)) {
            maximize_trans(*spare_, *t_.trans, threads_);
            t_.counts->swap(spare_);
            return;
        }
        if (!*t_.counts) t_.counts->emplace();
        // Made here, so that a shortage names the table; the M-step keeps it.
        allocating("translation count table", (spare_->val.size() + spare_->fill.size()) * sizeof(double),
                   [&] { (*t_.counts)->val.own(spare_->val.size()); });
        maximize_from_room(*spare_, *t_.trans, **t_.counts, threads_);
    }

    void drop_next() override {}

    bool let_go_of_spare() override {
        const bool held = spare_.has_value();
        spare_.reset();
        return held;
    }

    std::optional<TransTable> spare_;
};

// One count table: each E-step fills the trainer's, and what makes the
// counts it replaces again, bit for bit, from the values, is kept (a few
// bits an entry, see CountsRecord): by the M-step that divided them, or,
// for counts the training started with, by a sweep before its first
// E-step. They are made again when the E-step does not end, or the
// training ends before the M-step after it.
class OneCountTable final : public CountsMode {
public:
    using CountsMode::CountsMode;

private:
    std::optional<TransTable> *counts_to_fill() override {
        if (!next_in_place_) {
            // Counts on another pattern are not those of these values.
            counted_ = *t_.counts && (*t_.counts)->pattern == t_.trans->pattern;
            if (counted_ && !recorded_) record_counts(**t_.counts, *t_.trans, record_, threads_);
            recorded_ = counted_;
            next_in_place_ = true;
        }
        return t_.counts;
    }

    void divide() override {
        maximize_trans(**t_.counts, *t_.trans, threads_, &record_);
        recorded_ = true;
        next_in_place_ = false;
    }

    void drop_next() override {
        if (!std::exchange(next_in_place_, false)) return;
        if (counted_)
            restore_counts(record_, *t_.trans, **t_.counts, threads_);
        else
            t_.counts->reset();
    }

    CountsRecord record_;
    // The record is of the counts of the values.
    bool recorded_ = false;
    // The trainer's count table holds counts of the values, which the
    // record makes again.
    bool counted_ = false;
    // The trainer's count table holds (some of) the counts of the next
    // M-step.
    bool next_in_place_ = false;
};

std::unique_ptr<CountsMode> counts_mode(const TrainingTables &t, uint64_t second_count_table_limit,
                                        unsigned threads) {
    if (t.trans && t.trans->val.size() * sizeof(double) <= second_count_table_limit)
        return std::make_unique<TwoCountTables>(t, threads);
    return std::make_unique<OneCountTable>(t, threads);
}

// The loop of train(): the steps and the rule that stops them.
void run_loop(CountsMode &mode, const Loop &loop, TrainingObserver &observer) {
    double last = mode.first_entropy(loop, observer);
    for (int32_t k = 1; k <= loop.limit; ++k) {
        mode.step(loop, k, observer);
        if (k == loop.limit) {
            mode.last_entropy(loop, observer);
            return;
        }
        const double entropy = mode.entropy(loop, observer);
        if (entropy >= last) break;
        last = entropy;
    }
    mode.end(loop);
}

}  // namespace

TransTable starting_table(PatternPtr pattern, double value) {
    return TransTable::with_counts_room(std::move(pattern), value);
}

void expect_step(const TrainingTables &tables, ModelKind steps, TrainingObserver &observer, unsigned threads) {
    log_expect_lines(steps, observer);
    expect_pass(tables, steps, {tables.counts, tables.align_counts}, nullptr, observer, threads);
}

void maximize_step(const TrainingTables &t, ModelKind steps, TrainingObserver &observer, unsigned threads) {
    const bool model2 = steps == ModelKind::Model2;
    std::unique_ptr<Progress> hook = maximize_begins(observer);
    if (!*t.counts || !t.trans || (model2 && (!*t.align_counts || !t.align))) throw MissingTable();
    maximize_trans(**t.counts, *t.trans, threads);
    if (model2) maximize_align(**t.align_counts, *t.align);
}

double calculated_entropy(const TrainingTables &t, TrainingObserver &observer, unsigned threads) {
    observer.log(LogVoice::Base, CALCULATING);
    return unannounced_entropy(t, observer, threads);
}

void train(const TrainingTables &t, const TrainingOptions &options, TrainingObserver &observer) {
    std::unique_ptr<CountsMode> mode = counts_mode(t, options.second_count_table_limit, options.threads);
    mode->run(observer, [&] { run_loop(*mode, {options.steps, options.iteration_limit}, observer); });
}

void train_both(const TrainingTables &t, const BothModelsOptions &options, TrainingObserver &observer) {
    std::unique_ptr<CountsMode> mode = counts_mode(t, options.second_count_table_limit, options.threads);
    mode->run(observer, [&] {
        run_loop(*mode, {.steps = ModelKind::Model1, .limit = options.model1_limit, .hands_on = true}, observer);
        run_loop(*mode, {.steps = ModelKind::Model2, .limit = options.model2_limit, .keep_pairs = options.keep_pairs},
                 observer);
    });
}

}  // namespace korvo::align
