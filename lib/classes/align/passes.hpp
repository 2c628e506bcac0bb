// The host side of the models' and trainers' passes: the module loggers,
// the host errors of a missing table or operation, the run of a core pass
// without the interpreter lock, the training observer and the table files.
#pragma once
#include <nanobind/nanobind.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "align/training.hpp"
#include "align/writers.hpp"
#include "classes/align/models.hpp"
#include "classes/align/vocab.hpp"
#include "host/replaced_output.hpp"
#include "io/gzip_writer.hpp"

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
// what it was for to name it (writing_output); it becomes the host's
// MemoryError, with its text, where it leaves the module.
[[noreturn]] void raise_core_error(std::exception_ptr error);

// Runs `body`, the writing of the output `path`: memory it cannot have,
// the host's or the core's, is told as wanted to write that output
// ("cannot allocate a thread's stack to write 'trans.gz': 8388608 bytes").
void writing_output(nb::handle path, const std::function<void()> &body);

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

// Raises the host error being handled; an OSError of an errno that names no
// file (a write or a close of a host file object) as one that names `path`,
// so that every write error of an output says which output failed.
[[noreturn]] void raise_naming(nb::handle path);

// A text file opened through files.open in mode "wt", written beside its
// place and put there only once complete; the core's lines go to its write
// method. Its errors name the output.
class HostFile final : public korvo::align::Sink {
public:
    explicit HostFile(nb::handle path);
    void write(std::string_view text) override;
    void commit();

private:
    host::ReplacedOutput out_;
    nb::object path_;
};

// A table's file (translations or alignments), written natively: as one
// gzip member compressed on several threads when files.open would take its
// name for gzip, else as plain text; beside its place until complete, like
// HostFile.
// The text is what the host's text files would hold (the words are escaped
// as they would be by the writer's Words).
class TableFile final : public korvo::align::Sink {
public:
    TableFile(nb::handle path, unsigned threads);
    ~TableFile();
    TableFile(const TableFile &) = delete;
    TableFile &operator=(const TableFile &) = delete;
    // Runs without the interpreter lock.
    void write(std::string_view text) override;
    void commit();

private:
    void write_out(std::string_view bytes);

    host::ReplacedOutput out_;
    nb::object path_;
    // The output as the caller spelled it, for the errors of the writes.
    std::string name_;
    int fd_ = -1;
    std::optional<io::BlockGzipWriter> gzip_;
};

// Opens `path`, runs `body` with the file and puts the file in place once
// the body is done; after an error or an interrupt the old file (or none)
// stays and the partial one goes.
template <class Body>
void with_file(nb::handle path, Body &&body) {
    writing_output(path, [&] {
        HostFile file(path);
        body(file);
        file.commit();
    });
}

// The table writers of both classes: the plain forms from a model, the
// counted forms (`counted`) from a trainer's count tables.
void write_translations(Model &model, const TransTable *counts, bool counted, nb::handle out_path,
                        nb::handle threshold, nb::handle nbest);
void write_alignments(Model &model, const AlignTable *counts, bool counted, nb::handle out_path,
                      nb::handle threshold);

}  // namespace korvo::classes::align
