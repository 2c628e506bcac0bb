// The EM training loop of the alignment models: its E- and M-steps, the
// corpus entropy after each step and the rule that stops it (the entropy no
// longer falls, or the step limit). The train command, the core tests and
// the bench program all train through it.
//
// The loop runs without the host: it tells an observer its log lines and
// the entropies it finds, and watches each pass through a progress hook the
// observer gives it (status lines, interrupts).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "align/em.hpp"
#include "align/writers.hpp"

namespace korvo::align {

// Whose log a line of the loop goes to: the alignment base's (the entropy
// passes) or the trained model's (the steps).
enum class LogVoice { Base, Model };

// The passes of the loop, each watched by a hook of its own.
enum class PassKind { Expect, Entropy, Maximize };

class TrainingObserver {
public:
    virtual ~TrainingObserver() = default;
    virtual void log(LogVoice voice, const std::string &line) = 0;
    // The hook of one pass; the pass is over when the hook is destroyed.
    virtual std::unique_ptr<Progress> watch(PassKind pass) = 0;
    // A corpus entropy the loop found: the initial one, then one per step;
    // told before the line that shows it is logged.
    virtual void entropy(double value) { (void)value; }
    // Step `step` of the running loop is made: the tables hold its values
    // and counts, also when a stop lands before its entropy is found.
    virtual void made(int32_t step) { (void)step; }
    // A loop of `model`'s steps begins: its own lines and entropies follow.
    // In train_both, Model 2's loop begins once the pass that finds Model
    // 1's last entropy has reported it.
    virtual void begins(ModelKind model) { (void)model; }
};

// What is written of each pair once the training is over, found by the
// loop's last entropy pass on the final tables instead of in passes of
// their own: each pair's entropy, and (Model 2) its decoded alignment. The
// pass keeps them only where the count table memory the loop gives back
// just before it (the spare table's, or the room's) is at least what it
// keeps, so that the run needs no more memory than it did.
struct KeptPairs {
    bool entropies_wanted = false;
    bool links_wanted = false;
    // The pass ran to its end on the tables as the loop left them.
    bool whole = false;
    std::vector<double> entropies;
    std::optional<DecodedPairs> decoded;
};

// What the loop trains: the model's tables, read and updated in place, and
// the trainer's count tables, which keep the counts of the last step.
struct TrainingTables {
    PairsView pairs;
    // The model's own entropy; none for a model without one.
    std::optional<ModelKind> kind;
    // Its pattern holds every cell of the corpus (the E-steps count there).
    TransTable *trans = nullptr;
    AlignTable *align = nullptr;
    std::optional<TransTable> *counts = nullptr;
    std::optional<AlignTable> *align_counts = nullptr;
};

// Above this size of a count table the training keeps one count table
// only.
inline constexpr uint64_t SECOND_COUNT_TABLE_LIMIT = uint64_t(1) << 30;

struct TrainingOptions {
    // Whose E- and M-steps run (Model 1: word counts; Model 2: word and
    // position counts).
    ModelKind steps = ModelKind::Model1;
    int32_t iteration_limit = 0;
    uint64_t second_count_table_limit = SECOND_COUNT_TABLE_LIMIT;
    // Threads the passes run on (0: the CPUs the process may use).
    unsigned threads = 0;
};

// The model has no entropy of its own (the bare base model).
struct NoModelKind : std::logic_error {
    NoModelKind() : std::logic_error("the model has no entropy of its own") {}
};

// A table a step needs is not there.
struct MissingTable : std::logic_error {
    MissingTable() : std::logic_error("a table of the model is missing") {}
};

// The uniform translation table, every cell `value`, that a training starts
// from. An E-step adds each count where its value was just read, by the
// same thread, so the table keeps room for its counts beside its values
// (CellValues): each count's line is the one just read.
TransTable starting_table(PatternPtr pattern, double value);

// The loop: the initial entropy, then up to `iteration_limit` steps, each an
// E-step, an M-step and the entropy after it, ending early at the first step
// whose entropy is not below the one before. Whatever stops it, the
// trainer's count tables hold the counts of the step whose values the
// tables hold, and once a step was made the log names that step.
void train(const TrainingTables &tables, const TrainingOptions &options, TrainingObserver &observer);

struct BothModelsOptions {
    int32_t model1_limit = 0;
    int32_t model2_limit = 0;
    uint64_t second_count_table_limit = SECOND_COUNT_TABLE_LIMIT;
    unsigned threads = 0;
    // What Model 2's last entropy pass keeps of each pair.
    KeptPairs *keep_pairs = nullptr;
};

// Model 1's loop, then Model 2's, on the tables of a Model 2, as train() of
// each in turn would run them, with Model 1's last entropy pass made once,
// as Model 2's first. The observer hears each model begin.
void train_both(const TrainingTables &tables, const BothModelsOptions &options, TrainingObserver &observer);

// One E-step (its log lines and its pass into the count tables) and one
// M-step, as the loop runs them.
void expect_step(const TrainingTables &tables, ModelKind steps, TrainingObserver &observer, unsigned threads = 0);
void maximize_step(const TrainingTables &tables, ModelKind steps, TrainingObserver &observer, unsigned threads = 0);

// The corpus entropy under the model's own kind, in a pass of its own.
double calculated_entropy(const TrainingTables &tables, TrainingObserver &observer, unsigned threads = 0);

}  // namespace korvo::align
