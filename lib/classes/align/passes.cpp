/*
 * Connects the core's training passes, which run without the interpreter lock, to Python's
 * loggers, errors and status lines. A caller gathers raw pointers with training_tables and runs a
 * pass inside unlocked; meanwhile the core calls back into a TrainingLog, which takes the lock for
 * each line or status object. A core exception leaving the pass reaches raise_core_error once the
 * lock is held again.
 */
#include "classes/align/passes.hpp"

#include "align/numeric.hpp"
#include "host/args.hpp"
#include "host/errors.hpp"
#include "host/progress_sink.hpp"
#include "memory/allocation.hpp"

namespace korvo::classes::align {

namespace core = korvo::align;

nb::object module_attr(const char *module, const char *name) { return nb::module_::import_(module).attr(name); }

void info(const char *module, nb::handle message) { module_attr(module, "logger").attr("info")(message); }
void info(const char *module, const char *text) { info(module, nb::str(text)); }
void dprint(const char *module, nb::handle value) { module_attr(module, "dprint")(value); }

void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

void no_table() { host::raise(PyExc_TypeError, "'NoneType' object is not subscriptable"); }

void refuse_pickling() { host::raise(PyExc_TypeError, "%s", NO_DEFAULT_REDUCE); }

core::PairsView view_of(const Corpus &c) { return {{c.src.ids, c.src.offsets}, {c.trg.ids, c.trg.offsets}}; }

Vocab &vocab_of(const Model &model) {
    if (model.vocab.is_none()) host::raise(PyExc_TypeError, "the model has no vocabulary");
    return *nb::inst_ptr<Vocab>(model.vocab);
}

nb::object text_or_none(nb::handle value) {
    // The exact check refuses subclasses of str as well.
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr())) host::raise_expected("str", value);
    return nb::borrow(value);
}

void raise_core_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const core::ZeroDivision &e) {
        PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    } catch (const core::NoModelKind &) {
        PyErr_SetNone(PyExc_NotImplementedError);
    } catch (const core::MissingTable &) {
        no_table();
    } catch (const memory::AllocationError &) {
        throw;
    } catch (...) {
        host::set_error_from_current_exception();
    }
    // Reached by the branches that only set Python's error indicator; python_error takes over that
    // pending error, so one must be set by here.
    throw nb::python_error();
}

// ---------------------------------------------------------------- training

void TrainingLog::log(core::LogVoice voice, const std::string &line) {
    // The core calls this during a pass run by unlocked, where the lock is released, and importing
    // a module or calling a logger needs it.
    nb::gil_scoped_acquire gil;
    info(voice == core::LogVoice::Base ? EMALIGN : module_, line.c_str());
}

std::unique_ptr<core::Progress> TrainingLog::watch(core::PassKind pass) {
    nb::gil_scoped_acquire gil;
    switch (pass) {
    case core::PassKind::Expect:
        return std::make_unique<host::ProgressSink>("processing", host::quiet_status());
    case core::PassKind::Entropy:
        return std::make_unique<host::ProgressSink>("progress", host::quiet_status());
    case core::PassKind::Maximize:
        break;
    }
    return std::make_unique<host::ProgressSink>();
}

void TrainingLog::made(int32_t step) {
    if (iterations_) *iterations_ = step;
}

void TrainingLog::begins(core::ModelKind model) {
    const bool model2 = model == core::ModelKind::Model2;
    if (model2 && model1_done_) *model1_done_ = true;
    // Restarts the count for this loop: a 5 left by Model 1's loop becomes 0 as Model 2's begins.
    if (iterations_) *iterations_ = 0;
    // Set before the two lines below, so that they already go to the new model's logger.
    module_ = model2 ? EMALIGN2 : EMALIGN1;
    log(core::LogVoice::Model, "----");
    log(core::LogVoice::Model, model2 ? "start training IBM Model 2" : "start training IBM Model 1");
}

core::TrainingTables training_tables(Model &model, const Corpus *pairs, Trainer *trainer) {
    core::TrainingTables t;
    if (pairs) t.pairs = view_of(*pairs);
    t.kind = model.kind();
    // Points into the model's optionals, null for an absent table, so the model must outlive the
    // pass and keep its tables in place meanwhile.
    t.trans = model.trans_dist ? &*model.trans_dist : nullptr;
    t.align = model.align_dist ? &*model.align_dist : nullptr;
    if (trainer) {
        t.counts = &trainer->count_cooc_src2trg;
        t.align_counts = &trainer->count_align_trg2src;
    }
    return t;
}

}  // namespace korvo::classes::align
