// The host side of the models' and trainers' passes: the module loggers,
// the host errors of a missing table or operation, the run of a core pass
// without the interpreter lock, the training observer and the files of a
// run (output_files.cpp).
#pragma once
#include <nanobind/nanobind.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "align/training.hpp"
#include "align/writers.hpp"
#include "classes/align/models.hpp"
#include "classes/align/vocab.hpp"
#include "host/api.hpp"

namespace korvo::classes::align {

inline constexpr char EMALIGN[] = "korvo.smt.align.emalign";
inline constexpr char EMALIGN1[] = "korvo.smt.align.emalign1";
inline constexpr char EMALIGN2[] = "korvo.smt.align.emalign2";

// An attribute of a module, imported if need be.
nb::object module_attr(const char *module, const char *name);

// Lines of the module loggers, and the module's debug printer.
void info(const char *module, nb::handle message);
void info(const char *module, const char *text);
void dprint(const char *module, nb::handle value);

[[noreturn]] void not_implemented();
[[noreturn]] void no_table();
[[noreturn]] void refuse_pickling();

korvo::align::PairsView view_of(const Corpus &c);

// The model's vocabulary, which construction always gives it.
Vocab &vocab_of(const Model &model);

// A text or None, else a TypeError.
nb::object text_or_none(nb::handle value);

// Raises the host error a core exception stands for: the aligner's own
// (a division by zero, a model without entropy, a missing table) as the
// host's own errors, the others as every module maps them. Memory that
// could not be had stays a memory::AllocationError, for a caller that knows
// what it was for to name it (write_files); it becomes the host's
// MemoryError, with its text, where it leaves the module.
[[noreturn]] void raise_core_error(std::exception_ptr error);

// Runs a pass of the core without the interpreter lock; a host error raised
// by a progress hook passes through.
template <class Body>
void unlocked(Body &&body) {
    std::exception_ptr failure;
    {
        nb::gil_scoped_release release;
        try {
            body();
        } catch (nb::python_error &) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) raise_core_error(failure);
}

// The training loop's observer: its lines go to the logger of emalign or of
// the module of the model whose loop runs (`model_module` until one
// begins), its passes move status lines and stop on an interrupt. Given
// `iterations`, it counts there the steps of the running loop that were
// made; given `model1_done`, it sets it when Model 2's loop begins.
class TrainingLog final : public korvo::align::TrainingObserver {
public:
    explicit TrainingLog(const char *model_module) : module_(model_module) {}
    TrainingLog(int32_t *iterations, bool *model1_done)
        : module_(EMALIGN1), iterations_(iterations), model1_done_(model1_done) {}
    void log(korvo::align::LogVoice voice, const std::string &line) override;
    std::unique_ptr<korvo::align::Progress> watch(korvo::align::PassKind pass) override;
    void made(int32_t step) override;
    void begins(korvo::align::ModelKind model) override;

private:
    const char *module_;
    int32_t *iterations_ = nullptr;
    bool *model1_done_ = nullptr;
};

// The tables of `model` and, for a trainer, its count tables, as the core
// trains on them.
korvo::align::TrainingTables training_tables(Model &model, const Corpus *pairs, Trainer *trainer);

// The files of a run, each a path (left unset for a file it does not
// write), and the tables' threshold and n best.
struct KORVO_API RunPaths {
    nb::object translations, alignments, scores, links;
    nb::object threshold, nbest;
};

// Writes the files of `paths` in one call of the core (align/outputs.hpp):
// the tables of `model` (the counted forms, with `trainer`'s count tables,
// given a trainer) and the lines of each pair of `pairs`, from what `kept`
// holds where the training kept them. Each file is written beside its place
// and put there once complete; memory that cannot be had is told as wanted
// to write the file then written ("cannot allocate a thread's stack to
// write 'trans.gz': 8388608 bytes").
KORVO_API korvo::align::InfiniteScores write_files(Model &model, Trainer *trainer, const Corpus *pairs,
                                                   const RunPaths &paths,
                                                   const korvo::align::KeptPairs *kept = nullptr);

}  // namespace korvo::classes::align
