/*
 * Implements the word alignment models and their EM trainers as Python classes over the numeric
 * core. A trainer loads its corpus through its model's vocabulary, creates the missing tables,
 * then alternates an E-step that fills count tables with an M-step that rewrites the model's
 * tables from them. Corpus passes run without the interpreter lock and take it back for progress,
 * signals and file writes. A model caches a cell index tied to one corpus and one table pattern,
 * so a change of either calls for a new index. Pickling turns the sparse tables into dense NumPy
 * arrays and back.
 */
#include "classes/align/models.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "align/corpus_loader.hpp"
#include "align/numeric.hpp"
#include "align/writers.hpp"
#include "capi/emalign.hpp"
#include "classes/align/vocab.hpp"
#include "host/args.hpp"
#include "host/functions.hpp"
#include "host/native.hpp"
#include "host/objects.hpp"
#include "host/pickling.hpp"
#include "host/replaced_output.hpp"
#include "host/unraisable.hpp"

namespace korvo::classes::align {

namespace core = korvo::align;

namespace {

constexpr char EMALIGN[] = "korvo.smt.align.emalign";
constexpr char EMALIGN1[] = "korvo.smt.align.emalign1";
constexpr char EMALIGN2[] = "korvo.smt.align.emalign2";

// The checksum travels in the pickle and is compared on restoring. The field names follow the
// order in which `model_state` writes the tuple and `apply_model_state` reads it, so the three
// have to change together.
constexpr long MODEL_CHECKSUM = 0x7d370c5;
constexpr char MODEL_FIELDS[] = "align_dist, trans_dist, vocab";
constexpr long TRAINER_CHECKSUM = 0x099432f;
constexpr char TRAINER_FIELDS[] =
    "character_based, count_align_trg2src, count_cooc_src2trg, model, sent_pairs, src_path, trg_path";

// Looks the name up anew at each call, so a logger or function replaced in the host module takes
// effect at once. The interpreter lock must be held.
nb::object module_attr(const char *module, const char *name) { return nb::module_::import_(module).attr(name); }

void info(const char *module, nb::handle message) { module_attr(module, "logger").attr("info")(message); }
void info(const char *module, const char *text) { info(module, nb::str(text)); }
void dprint(const char *module, nb::handle value) { module_attr(module, "dprint")(value); }

nb::str grouped(uint64_t n) { return nb::str("{:,d}").format(n); }

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

[[noreturn]] void no_table() { host::raise(PyExc_TypeError, "'NoneType' object is not subscriptable"); }

[[noreturn]] void refuse_pickling() { host::raise(PyExc_TypeError, "%s", NO_DEFAULT_REDUCE); }

core::PairsView view_of(const Corpus &c) {
    return {{c.src.ids, c.src.offsets}, {c.trg.ids, c.trg.offsets}};
}

// Runs a pass of the core without the interpreter lock. The core's own
// errors become the host's; a host error raised by a progress callback
// passes through.
template <class Body>
void unlocked(Body &&body) {
    // Setting a Python error needs the interpreter lock, which the block below gives up. The catch
    // clauses therefore only note the type and text, and the error is raised once the block has
    // ended and the lock is back.
    PyObject *type = nullptr;
    std::string what;
    {
        nb::gil_scoped_release release;
        try {
            body();
        } catch (const core::ZeroDivision &e) {
            type = PyExc_ZeroDivisionError;
            what = e.what();
        } catch (const core::IndexOutOfRange &e) {
            type = PyExc_IndexError;
            what = e.what();
        } catch (const std::invalid_argument &e) {
            type = PyExc_ValueError;
            what = e.what();
        }
    }
    if (type) {
        PyErr_SetString(type, what.c_str());
        throw nb::python_error();
    }
}

// The status line of a pass, under `header`; it checks for signals each
// time the pass reports, so an interrupt stops the pass within a moment.
class StatusLine final : public core::Progress {
public:
    explicit StatusLine(const char *header) : header_(header) {}
    ~StatusLine() override {
        // Without a counter, as in quiet mode or before `begin`, there is nothing to reset and no
        // need for the lock.
        if (!counter_.is_valid()) return;
        nb::gil_scoped_acquire gil;
        // Moved into a local declared after `gil`, so the last reference goes while the lock is
        // still held; the member itself would be destroyed after the lock was given back.
        nb::object counter = std::move(counter_);
        // Destructors are noexcept, so a Python error from `reset` must not leave this one: it
        // would end the process.
        host::run_reporting("korvo.common.progress.SpeedCounter.reset", [&] { counter.attr("reset")(); });
    }

    void begin(uint64_t total) override {
        nb::gil_scoped_acquire gil;
        signals();
        // The first `begin` creates the counter and later ones keep it. In quiet mode it stays
        // empty, and `advance` then does no more than look for signals.
        if (counter_.is_valid() || host::truth(module_attr("korvo.common.logging", "get_quiet_status")())) return;
        counter_ = module_attr("korvo.common.progress", "SpeedCounter")(nb::arg("header") = header_,
                                                                          nb::arg("max_count") = total);
    }

    void advance(uint64_t done) override {
        nb::gil_scoped_acquire gil;
        signals();
        if (!counter_.is_valid()) return;
        // `done` is a running total while `add` takes an increment: reports of 100 and then 250
        // add 100 and then 150.
        counter_.attr("add")(done - counted_);
        counted_ = done;
        counter_.attr("view")();
    }

private:
    static void signals() {
        // The Python error set by the signal handler travels as a C++ exception through the core's
        // pass and through `unlocked`, which does not catch it.
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
    }

    const char *header_;
    nb::object counter_;
    uint64_t counted_ = 0;
};

// A pass without a status line of its own, which still stops on an
// interrupt.
class SignalCheck final : public core::Progress {
public:
    void begin(uint64_t) override { check(); }
    void advance(uint64_t) override { check(); }

private:
    static void check() {
        nb::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
    }
};

// A text file opened through files.open in mode "wt", written beside its
// place and put there only once complete; the core's lines go to its write
// method.
class HostFile final : public core::Sink {
public:
    explicit HostFile(nb::handle path) : out_(module_attr("korvo.common.files", "open"), path, "wt") {}
    void write(std::string_view text) override {
        nb::gil_scoped_acquire gil;
        // Bytes that are not valid UTF-8 become lone surrogates instead of raising, for example
        // 0xFF becomes U+DCFF. A file opened with the same error handler turns them back into the
        // original bytes.
        nb::object line = host::checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                             "surrogateescape"));
        out_.file().attr("write")(line);
    }
    void commit() { out_.commit(); }

private:
    host::ReplacedOutput out_;
};

// Opens `path`, runs `body` with the file and puts the file in place once
// the body is done; after an error or an interrupt the old file (or none)
// stays and the partial one goes.
template <class Body>
void with_file(nb::handle path, Body &&body) {
    HostFile file(path);
    body(file);
    file.commit();
}

// The vocabulary is None after `clear` or after a restore from a pickle. The unchecked cast relies
// on the field holding nothing but a Vocab or None, which `apply_model_state` checks before it
// stores one.
Vocab &vocab_of(const Model &model) {
    if (model.vocab.is_none()) host::raise(PyExc_TypeError, "the model has no vocabulary");
    return *nb::inst_ptr<Vocab>(model.vocab);
}

class VocabWords final : public core::Words {
public:
    explicit VocabWords(Vocab &vocab) : src_(vocab.src_words()), trg_(vocab.trg_words()) {}
    uint32_t src_size() const override { return static_cast<uint32_t>(src_.size()); }
    std::string_view src(uint32_t id) const override { return src_.str(id); }
    std::string_view trg(uint32_t id) const override {
        // A table can have more columns than the vocabulary has target words, for instance one
        // restored from a pickle, so the id is checked before the interner is read.
        if (id >= trg_.size()) core::throw_index(id, 1, static_cast<long long>(trg_.size()));
        return trg_.str(id);
    }

private:
    text::Interner &src_;
    text::Interner &trg_;
};

double as_threshold(nb::handle threshold) {
    double value = PyFloat_AsDouble(threshold.ptr());
    // -1.0 is both a legal threshold and the error mark of PyFloat_AsDouble; only a pending Python
    // error tells them apart.
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

// Gives the number of entries to keep, or nothing for no limit. A number too large for 64 bits
// also means no limit, while one too far below zero is clamped: 2**70 gives nullopt and -2**70
// gives the smallest int64_t.
std::optional<int64_t> as_nbest(nb::handle nbest) {
    if (nbest.is_none()) return std::nullopt;
    nb::object index = host::checked(PyNumber_Index(nbest.ptr()));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // On overflow the call also returns -1 but sets no Python error, so such values pass this test
    // and are sorted out by the sign of `overflow`.
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return std::nullopt;
    if (overflow < 0) return std::numeric_limits<int64_t>::min();
    return value;
}

// The table writers of both classes: the plain forms from a model, the
// counted forms (`counted`) from a trainer's count tables.
void write_translations(Model &model, const TransTable *counts, bool counted, nb::handle out_path,
                        nb::handle threshold, nb::handle nbest) {
    // Fetched before the output is opened, so a model without a vocabulary fails before `out_path`
    // is touched.
    Vocab &vocab = vocab_of(model);
    VocabWords words(vocab);
    with_file(out_path, [&](HostFile &file) {
        info(EMALIGN, nb::str("storing translation probabilities into file (threshold={}): {}")
                          .format(nb::str(threshold), nb::str(out_path)));
        // Converted before the first line is written. A value of the wrong type raises inside the
        // body, so the commit is skipped and the earlier file stays.
        double limit = as_threshold(threshold);
        std::optional<int64_t> keep = as_nbest(nbest);
        // Without a table, an empty source vocabulary still yields a complete, empty file; with
        // source words the missing table is an error.
        if (!model.trans_dist) {
            if (words.src_size()) no_table();
            return;
        }
        StatusLine line("storing");
        unlocked([&] { core::write_trans_table(*model.trans_dist, counts, counted, words, limit, keep, file, line); });
    });
}

void write_alignments(Model &model, const AlignTable *counts, bool counted, nb::handle out_path,
                      nb::handle threshold) {
    // Unlike a missing translation table, a missing alignment table is refused before the file is
    // opened, whatever the vocabulary holds.
    if (!model.align_dist) no_table();
    with_file(out_path, [&](HostFile &file) {
        info(EMALIGN, nb::str("storing alignment probabilities into file: {}").format(nb::str(out_path)));
        double limit = as_threshold(threshold);
        StatusLine line("storing");
        unlocked([&] { core::write_align_table(*model.align_dist, counts, counted, limit, file, line); });
    });
}

// Tables as the NumPy arrays of their dense shapes, and back.
nb::object new_array(std::initializer_list<int64_t> shape) {
    nb::list dims;
    for (int64_t d : shape) dims.append(d);
    return module_attr("numpy", "zeros")(nb::tuple(dims), "float64");
}

// Returns the address of the array's own buffer, the first item of the interface's data pair. It
// is valid only while the caller holds the array, and reading it as a plain run of doubles needs a
// contiguous float64 array, which `new_array` and `checked_array` provide.
double *array_data(nb::handle array) {
    nb::object address = array.attr("__array_interface__")["data"][0];
    return reinterpret_cast<double *>(PyLong_AsVoidPtr(address.ptr()));
}

nb::object trans_array(const std::optional<TransTable> &t) {
    if (!t) return nb::none();
    // The dense form has a cell for each pair of words, whether they co-occur or not: 50,000
    // source and 50,000 target words need 20 GB at 8 bytes a cell, however few pairs the sparse
    // table holds.
    nb::object a = new_array({t->rows(), t->cols()});
    t->to_dense(array_data(a));
    return a;
}

nb::object align_array(const std::optional<AlignTable> &t) {
    if (!t) return nb::none();
    int64_t ms = t->max_len_src(), mt = t->max_len_trg();
    // With `ms` = 5 and `mt` = 4 the shape is (4, 4, 4, 5), which is 320 cells. The first
    // dimension is one less than the last, and `align_from` checks this relation when it reads the
    // array back.
    nb::object a = new_array({ms - 1, mt, mt, ms});
    t->to_dense(array_data(a));
    return a;
}

// A table field restored from a pickle: a NumPy array or None.
nb::object checked_array(nb::handle value, int ndim) {
    if (value.is_none()) return nb::none();
    nb::object ndarray = module_attr("numpy", "ndarray");
    if (!PyObject_IsInstance(value.ptr(), ndarray.ptr()))
        host::raise(PyExc_TypeError, "Cannot convert %.200s to numpy.ndarray", Py_TYPE(value.ptr())->tp_name);
    // Copies only if needed, and turns slices, Fortran-ordered arrays and other number types into
    // the contiguous float64 layout that `array_data` hands to the tables.
    nb::object a = module_attr("numpy", "ascontiguousarray")(value, "float64");
    if (nb::cast<int>(a.attr("ndim")) != ndim)
        host::raise(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", ndim,
                    nb::cast<int>(a.attr("ndim")));
    return a;
}

std::optional<TransTable> trans_from(nb::handle value) {
    nb::object a = checked_array(value, 2);
    if (a.is_none()) return std::nullopt;
    nb::tuple shape = a.attr("shape");
    return TransTable::from_dense(array_data(a), nb::cast<uint32_t>(shape[0]), nb::cast<uint32_t>(shape[1]));
}

std::optional<AlignTable> align_from(nb::handle value) {
    nb::object a = checked_array(value, 4);
    if (a.is_none()) return std::nullopt;
    nb::tuple shape = a.attr("shape");
    int64_t d0 = nb::cast<int64_t>(shape[0]), d1 = nb::cast<int64_t>(shape[1]);
    int64_t d2 = nb::cast<int64_t>(shape[2]), d3 = nb::cast<int64_t>(shape[3]);
    // A shape of (4, 4, 4, 5) passes and gives Ms = 5 and Mt = 4, taken from the last and the
    // second dimension. The check keeps `from_dense` from reading the buffer with sizes it does
    // not have.
    if (d2 != d1 || d3 != d0 + 1)
        host::raise(PyExc_ValueError, "an alignment table has the shape (Ms - 1, Mt, Mt, Ms), not (%lld, %lld, %lld, %lld)",
                    static_cast<long long>(d0), static_cast<long long>(d1), static_cast<long long>(d2),
                    static_cast<long long>(d3));
    return AlignTable::from_dense(array_data(a), static_cast<uint32_t>(d3), static_cast<uint32_t>(d1));
}

// Builds one tuple of two id lists per sentence pair, the form that `pairs_from` reads back.
nb::object pairs_list(const std::optional<Corpus> &c) {
    if (!c) return nb::none();
    nb::list pairs;
    auto side = [](std::span<const uint32_t> ids) {
        nb::list out;
        for (uint32_t id : ids) out.append(id);
        return out;
    };
    for (std::size_t k = 0; k < c->size(); ++k)
        pairs.append(nb::make_tuple(side(c->src.sentence(k)), side(c->trg.sentence(k))));
    return pairs;
}

std::optional<Corpus> pairs_from(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    if (!PyList_CheckExact(value.ptr())) host::raise_expected("list", value);
    Corpus c;
    auto side = [](nb::handle ids, korvo::align::CorpusSide &out) {
        for (nb::handle id : ids) {
            long v = host::as_long(id);
            if (v < 0 || v > static_cast<long>(std::numeric_limits<uint32_t>::max()))
                host::raise(PyExc_ValueError, "word id %ld out of range", v);
            out.ids.push_back(static_cast<uint32_t>(v));
        }
        // Only the end of each sentence is added: sentences of 2 and 3 ids append the offsets 2
        // and 5. An empty sentence repeats the previous offset.
        out.offsets.push_back(out.ids.size());
    };
    for (nb::handle pair : value) {
        // Accepts a list, a tuple or another iterable as the pair. `items` must stay alive while
        // both sides are read, because PySequence_Fast_GET_ITEM returns borrowed references.
        nb::object items = host::checked(PySequence_Fast(pair.ptr(), "cannot unpack non-iterable object"));
        if (PySequence_Fast_GET_SIZE(items.ptr()) != 2)
            host::raise(PyExc_ValueError, "expected 2 values to unpack, got %zd",
                        PySequence_Fast_GET_SIZE(items.ptr()));
        side(PySequence_Fast_GET_ITEM(items.ptr(), 0), c.src);
        side(PySequence_Fast_GET_ITEM(items.ptr(), 1), c.trg);
    }
    return c;
}

// The test is exact, so an instance of a str subclass is refused too.
nb::object text_or_none(nb::handle value) {
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr())) host::raise_expected("str", value);
    return nb::borrow(value);
}

// The entropy line of the training loops: the host's text of the float.
nb::object entropy_line(const char *format, double value) { return nb::str(format).attr("__mod__")(value); }

// Above this size of a count table the loop keeps one count table only.
constexpr uint64_t FUSED_COUNTS_LIMIT = uint64_t(1) << 30;

// The EM loop of both trainers. `lines` logs an E-step's lines, `pass`
// runs an E-step into the trainer's counts or its spare counts, tallying the
// entropy of the table it reads when asked, and `maximize` is the M-step.
//
// The corpus entropy after an M-step is the entropy of the table the next
// E-step reads, so while an extra count table is affordable each entropy is
// summed along the next E-step instead of in a pass of its own; that E-step
// goes to the spare count table, which replaces the counts only when the loop
// goes on. The log lines and every number are the same as with separate
// passes.
template <class Lines, class Pass, class Maximize>
void em_loop(Trainer &trainer, const char *module, const char *start, int32_t limit, Lines &&lines, Pass &&pass,
             Maximize &&maximize) {
    // Has to come first: `the_pairs` below raises as long as no corpus is loaded.
    trainer.setup();
    info(module, "----");
    info(module, start);
    Model &model = trainer.the_model();
    // Every pass of the loop reads the tables through the corpus' cell index.
    if (model.trans_dist) trainer.cell_index();
    const Corpus &pairs = trainer.the_pairs();
    // Fusing needs at least one step to use the counts, a kind for the tally to compute with, and
    // a sentence pair to divide by. The size limit of 2^30 bytes at 8 bytes a value allows up to
    // 134,217,728 cells in the table that would be held twice.
    bool fused = limit >= 1 && model.kind() && model.trans_dist && pairs.size() > 0 &&
                 model.trans_dist->val.size() * sizeof(double) <= FUSED_COUNTS_LIMIT;
    // Runs an E-step that also sums the entropy of the table it reads, and returns the mean per
    // sentence pair. It logs the line that `calc_entropy` would log, which keeps the output of
    // both ways alike.
    auto tallied_entropy = [&](bool spare) {
        info(EMALIGN, "calculating entropy");
        core::EntropyTally tally{*model.kind(), model.align_dist ? &*model.align_dist : nullptr};
        pass(spare, &tally);
        return core::mean_entropy(tally.total, pairs.size());
    };
    try {
        // In the fused case this pass already fills the trainer's own counts, so the first M-step
        // can use them directly.
        double last = fused ? tallied_entropy(false) : model.calc_entropy(pairs);
        info(module, entropy_line("initial entropy: %s", last));
        for (int32_t k = 0; k < limit; ++k) {
            info(module, "--");
            info(module, nb::str("step: {} / {}").format(k + 1, limit));
            lines();
            // When fused, the counts for this step are already in place, from the initial pass or
            // from the spare table taken at the end of the previous step.
            if (!fused) pass(false, nullptr);
            maximize();
            // With a limit of 3, the first two steps sum the entropy along the next E-step. The
            // third has no M-step after it to use the counts, so it computes the entropy alone.
            bool ahead = fused && k + 1 < limit;
            double entropy = ahead ? tallied_entropy(true) : model.calc_entropy(pairs);
            info(module, entropy_line("entropy: %s", entropy));
            // Training ends as soon as the entropy no longer falls. The model keeps the tables of
            // this last M-step, and the trainer keeps the counts they were estimated from, since
            // the spare counts have not been taken yet.
            if (entropy >= last) break;
            last = entropy;
            if (ahead) trainer.take_spare_counts();
        }
    } catch (...) {
        // An interrupt or error can leave the spare table half filled. It is dropped here, and the
        // trainer's own counts are not replaced by it.
        trainer.drop_spare_counts();
        throw;
    }
    trainer.drop_spare_counts();
}

}  // namespace

// ---------------------------------------------------------------- Model

Model::~Model() = default;

void Model::construct() {
    dprint(EMALIGN, nb::str("base model cinit"));
    Model::init();
}

// Gives the model a new, empty vocabulary.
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
    // Both tables are tested while the lock is held, since `unlocked` dereferences them without a
    // further check.
    if (!trans_dist || !align_dist) no_table();
    double h = 0;
    unlocked([&] {
        h = core::pair_entropy(core::ModelKind::Model2, src, trg, *trans_dist, &*align_dist, normalize);
    });
    return h;
}

const CellIndex *Model::index_for(const Corpus &sent_pairs) const {
    // The index stores cell positions, so it is valid only for the pattern and the corpus it was
    // built from. A table that was widened or replaced since has another pattern object and gets
    // null here.
    if (!index || indexed != &sent_pairs || !trans_dist || index->pattern() != trans_dist->pattern.get())
        return nullptr;
    return index.get();
}

// Returns the cached index if it still fits, else builds one. The result is null only when `widen`
// is false and the table lacks a cell that the corpus needs; with `widen` the table gains the
// missing cells.
const CellIndex *Model::build_index(const Corpus &pairs, bool widen) {
    if (!trans_dist) no_table();
    if (const CellIndex *kept = index_for(pairs)) return kept;
    // The stale index goes first, so that its memory is not held next to that of the new one.
    drop_index();
    std::optional<CellIndex> built;
    unlocked([&] {
        core::PairsView v = view_of(pairs);
        TransTable &trans = *trans_dist;
        SignalCheck signals;
        built = CellIndex::build(v, trans.pattern, &signals);
        if (!built && widen) {
            auto cooc = core::cooccurrence_pattern(v, trans.rows(), trans.cols(), &signals);
            // The union keeps the cells the table had and adds those of the corpus, after which
            // the second build finds a cell for each co-occurring pair.
            trans.widen(core::pattern_union(*trans.pattern, *cooc));
            built = CellIndex::build(v, trans.pattern, &signals);
        }
    });
    if (!built) return nullptr;
    index = std::make_shared<const CellIndex>(std::move(*built));
    indexed = &pairs;
    return index.get();
}

void Model::drop_index() {
    index.reset();
    indexed = nullptr;
}

// The kind is tested first, so a plain Model raises NotImplementedError even when it has no
// tables, while a Model1 or Model2 without its tables raises TypeError.
void Model::require_kind() const {
    if (!kind()) not_implemented();
    if (!trans_dist) no_table();
    if (kind() == core::ModelKind::Model2 && !align_dist) no_table();
}

double Model::calc_entropy(const Corpus &sent_pairs) {
    info(EMALIGN, "calculating entropy");
    // The result is a mean over sentence pairs. The empty corpus is refused before the kind and
    // the tables are looked at, so it raises this error for a plain Model too.
    if (sent_pairs.size() == 0) host::raise(PyExc_ZeroDivisionError, "float division");
    require_kind();
    StatusLine line("progress");
    double h = 0;
    unlocked([&] {
        // No index is built here. `index_for` passes null if the cached one belongs to another
        // corpus or pattern, and the call leaves the table's pattern as it is.
        h = core::corpus_entropy(*kind(), view_of(sent_pairs), *trans_dist, align_dist ? &*align_dist : nullptr,
                                 index_for(sent_pairs), line);
    });
    return h;
}

void Model::calc_and_save_scores(nb::handle out_path, const Corpus &sent_pairs, bool) {
    info(EMALIGN, nb::str("calculating and storing alignment scores into file: %s").attr("__mod__")(nb::str(out_path)));
    with_file(out_path, [&](HostFile &file) {
        // An empty corpus ends the body early but normally, so an empty file is committed and the
        // model needs neither a kind nor tables.
        if (sent_pairs.size() == 0) return;
        require_kind();
        StatusLine line("progress");
        unlocked([&] {
            core::write_scores(*kind(), view_of(sent_pairs), *trans_dist, align_dist ? &*align_dist : nullptr,
                               index_for(sent_pairs), file, line);
        });
    });
}

void Model::decode_and_save_align(nb::handle out_path, const Corpus &sent_pairs, bool) {
    info(EMALIGN, nb::str("decoding and storing alignment into file: %s").attr("__mod__")(nb::str(out_path)));
    with_file(out_path, [&](HostFile &file) {
        if (sent_pairs.size() == 0) return;
        // Decoding needs the alignment table whatever the kind, so a Model1 without one is refused
        // for any corpus that has sentence pairs.
        if (!trans_dist || !align_dist) no_table();
        StatusLine line("progress");
        unlocked([&] {
            core::write_decoded(view_of(sent_pairs), *trans_dist, *align_dist, index_for(sent_pairs), file, line);
        });
    });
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
    // `vocab` is set to None before `old` drops its reference at the end of the scope. Code that
    // runs during that release then sees None and not an empty handle.
    nb::object old = std::move(vocab);
    vocab = nb::none();
}

// ---------------------------------------------------------------- Trainer

Trainer::~Trainer() = default;

// Creates the model through `init`, then reads the configuration. A class that does not override
// `init` raises NotImplementedError here, so a bare Trainer cannot be constructed this way.
void Trainer::construct(nb::handle conf, nb::dict others) {
    dprint(EMALIGN, nb::str("base trainer __init__"));
    init();
    nb::object config = module_attr("korvo.common.config", "Config")(conf);
    // Applied after `conf`, so a keyword entry wins over an entry of the same name in it.
    config.attr("update")(**others);
    if (host::truth(config.attr("has")(nb::make_tuple("src_path", "trg_path")))) {
        nb::object data = config.attr("data");
        // Both paths are checked before either is stored, so a wrong type in the second does not
        // leave the first one set. If either key is absent from the configuration, neither path is
        // stored.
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
    // A corpus that is already there, loaded earlier or restored from a pickle, is kept and the
    // files are not read again.
    if (sent_pairs) return;
    Model &m = the_model();
    Vocab &vocab = vocab_of(m);
    info(EMALIGN, "----");
    info(EMALIGN, "setting up to train/score IBM Models");
    Corpus loaded = vocab.load_sent_pairs(src_path, trg_path, character_based);
    // No table can be made of no sentence pair; say so rather than fail
    // later on a table without rows.
    if (loaded.size() == 0)
        host::raise(PyExc_ValueError, "the corpus is empty: no line pairs in %S and %S", src_path.ptr(),
                    trg_path.ptr());
    // Stored only after the check for an empty corpus, so a failed setup leaves the trainer
    // without one and a later call loads the files again.
    sent_pairs = std::move(loaded);
    info(EMALIGN, nb::str("source vocabulary size: {:,d}").format(vocab.src_words().size()));
    info(EMALIGN, nb::str("target vocabulary size: {:,d}").format(vocab.trg_words().size()));
    info(EMALIGN, nb::str("max source length: {:,d}").format(vocab.max_len_src));
    info(EMALIGN, nb::str("max target length: {:,d}").format(vocab.max_len_trg));
}

void Trainer::train_step() {
    Model &m = the_model();
    // The first call only sets up and trains nothing; a later call that finds a table with rows
    // runs one E-step and one M-step.
    if (!m.trans_dist || m.trans_dist->rows() == 0) {
        setup();
        return;
    }
    expect_step();
    maximize_step();
}

void Trainer::save_align_dist(nb::handle out_path, nb::handle threshold) {
    // The count table is null until an E-step has run or a pickle has restored one; `true` still
    // asks for the counted form.
    write_alignments(the_model(), count_align_trg2src ? &*count_align_trg2src : nullptr, true, out_path, threshold);
}

void Trainer::save_trans_dist(nb::handle out_path, nb::handle threshold, nb::handle nbest) {
    write_translations(the_model(), count_cooc_src2trg ? &*count_cooc_src2trg : nullptr, true, out_path, threshold,
                       nbest);
}

// Because `widen` is true, missing cells are added to the table before the index is built again,
// and the result can be dereferenced. The call may therefore change the pattern of the translation
// table.
const CellIndex &Trainer::cell_index() { return *the_model().build_index(the_pairs(), true); }

void Trainer::take_spare_counts() {
    // Swapped and not moved, so the old counts become the spare table and the next ahead-running
    // E-step can reuse it. Model 1 never fills the spare alignment counts, so the second swap is
    // skipped for it.
    if (spare_counts) std::swap(count_cooc_src2trg, spare_counts);
    if (spare_align_counts) std::swap(count_align_trg2src, spare_align_counts);
}

void Trainer::drop_spare_counts() {
    spare_counts.reset();
    spare_align_counts.reset();
}

int Trainer::traverse(visitproc visit, void *arg) const {
    Py_VISIT(model.ptr());
    return 0;
}

void Trainer::clear() {
    // Holds the old model until the end of the function, so it is released only when the trainer
    // has None in its place and its corpus and counts are gone.
    nb::object old = std::move(model);
    model = nb::none();
    sent_pairs.reset();
    count_cooc_src2trg.reset();
    count_align_trg2src.reset();
    drop_spare_counts();
}

// ---------------------------------------------------------------- Model 1

void Model1Trainer::init() {
    dprint(EMALIGN1, nb::str("trainer 1 init"));
    model = nb::type<Model1>()();
    dprint(EMALIGN1, model);
}

void Model1Trainer::setup() {
    // Loads the corpus first, because the vocabulary sizes that give the table its shape come from
    // it. A table the model already has is kept.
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
    unlocked([&] {
        core::PatternPtr pattern;
        // With a corpus, only word pairs that occur together in a sentence pair get a cell.
        // Without one, the pattern is empty but well formed: 3 source words give 4 row starts, all
        // 0, so each row has no cells.
        if (sent_pairs) {
            SignalCheck signals;
            pattern = core::cooccurrence_pattern(view_of(*sent_pairs), len_src, len_trg, &signals);
        } else {
            auto empty = std::make_shared<core::Pattern>();
            empty->rows = len_src;
            empty->cols = len_trg;
            empty->start.assign(static_cast<std::size_t>(len_src) + 1, 0);
            pattern = empty;
        }
        // Each source word spreads its probability evenly over the target words, so 4 of them give
        // 0.25 each.
        uniform = TransTable::constant(pattern, 1.0 / len_trg);
    });
    // The size a dense matrix would have, which is logged but not allocated here: 1,000 source and
    // 2,000 target words give 16,000,000 bytes.
    uint64_t bytes = static_cast<uint64_t>(len_src) * len_trg * 8;
    info(EMALIGN1, nb::str("word translation distribution matrix size: {} [src words] x {} [trg words] x {} [bytes] = "
                           "{:,d} [bytes]")
                       .format(len_src, len_trg, 8, bytes));
    // What the table holds: a value per co-occurring pair and its target id,
    // and per source word its row start and the value of the rest of its row.
    const core::Pattern &held = *uniform.pattern;
    uint64_t held_bytes = uniform.bytes() + held.col.size() * sizeof(uint32_t) + held.start.size() * sizeof(uint64_t);
    info(EMALIGN1, nb::str("word translation distribution held: {:,d} [co-occurring pairs] in {:,d} [bytes]")
                       .format(held.size(), held_bytes));
    // Moved last, because `held` refers to the pattern owned by `uniform`.
    m.trans_dist = std::move(uniform);
}

void Model1Trainer::expect_lines() {
    info(EMALIGN1, "computing expected co-occurrence counts of source word and target word");
}

// One E-step over the corpus, into the trainer's counts or the spare ones. With a tally it also
// sums the entropy of the table being read.
void Model1Trainer::expect_pass(bool spare, core::EntropyTally *tally) {
    Model &m = the_model();
    if (!m.trans_dist) no_table();
    // Comes before the pass because it may widen the table. It also raises when no corpus is
    // loaded, which is what allows `*sent_pairs` below to be used unchecked.
    const CellIndex &index = cell_index();
    std::optional<TransTable> &counts = spare ? spare_counts : count_cooc_src2trg;
    // An existing count table is handed on to the core and not created again, which keeps the
    // memory of one step for the next.
    if (!counts) counts.emplace();
    StatusLine line("processing");
    unlocked([&] { core::expect_model1(view_of(*sent_pairs), *m.trans_dist, index, *counts, line, tally); });
}

void Model1Trainer::expect_step() {
    // The qualified names bind to the Model 1 versions, even for an object of a derived class.
    Model1Trainer::expect_lines();
    Model1Trainer::expect_pass(false, nullptr);
}

void Model1Trainer::maximize_step() {
    Model &m = the_model();
    info(EMALIGN1, "estimating word translation distribution");
    // The counts exist only after an E-step or a restore, so an M-step called on its own before
    // that is refused.
    if (!count_cooc_src2trg || !m.trans_dist) no_table();
    unlocked([&] {
        SignalCheck signals;
        core::maximize_trans(*count_cooc_src2trg, *m.trans_dist, &signals);
    });
}

void Model1Trainer::train_step() {
    // The first call creates the tables and returns without training. Unlike the base version, it
    // tests only for a missing table and not for one without rows.
    if (!the_model().trans_dist) {
        setup();
        return;
    }
    Model1Trainer::expect_step();
    Model1Trainer::maximize_step();
}

void Model1Trainer::train(int32_t iteration_limit) {
    em_loop(
        *this, EMALIGN1, "start training IBM Model 1", iteration_limit, [&] { Model1Trainer::expect_lines(); },
        [&](bool spare, core::EntropyTally *tally) { Model1Trainer::expect_pass(spare, tally); },
        [&] { Model1Trainer::maximize_step(); });
}

// ---------------------------------------------------------------- Model 2

void Model2Trainer::init() {
    dprint(EMALIGN2, nb::str("model 2"));
    model = nb::type<Model2>()();
}

void Model2Trainer::setup() {
    // The order is corpus, translation table, alignment table. The last takes its dimensions from
    // the sentence lengths that the vocabulary holds once the corpus is loaded.
    Model1Trainer::setup();
    if (!the_model().align_dist) init_align_dist();
}

void Model2Trainer::init_align_dist() {
    info(EMALIGN2, "initializing index alignment probabilities as uniform distribution");
    Model &m = the_model();
    Vocab &vocab = vocab_of(m);
    int32_t ms = vocab.max_len_src, mt = vocab.max_len_trg;
    // The first dimension is `ms` - 1, so `ms` = 0 would make it negative, and the casts to
    // unsigned below would turn that into a huge size.
    if (ms < 1 || mt < 0) host::raise(PyExc_ValueError, "negative dimensions are not allowed");
    AlignTable uniform(static_cast<uint32_t>(ms), static_cast<uint32_t>(mt), AlignTable::Base::Uniform);
    {
        // The table is made in one go, so the status line is opened and completed at once; `ms` =
        // 5 and `mt` = 4 report 16 slabs. The inner scope resets the line before the next message
        // is logged.
        uint64_t slabs = static_cast<uint64_t>(ms - 1) * static_cast<uint64_t>(mt);
        StatusLine line("initializing");
        line.begin(slabs);
        line.advance(slabs);
    }
    // The dense size again, not what the table holds: `ms` = 5 and `mt` = 4 give 4 x 4 x 4 x 5 x 8
    // = 2,560 bytes.
    uint64_t bytes = static_cast<uint64_t>(ms - 1) * mt * mt * ms * 8;
    info(EMALIGN2, nb::str("word alignment distribution matrix size: {} [src len] x {} [trg len] x {} [trg index] x {} "
                           "[src index] x {} [bytes] = {:,d} [bytes]")
                       .format(ms - 1, mt, mt, ms, 8, bytes));
    m.align_dist = std::move(uniform);
}

void Model2Trainer::expect_lines() {
    info(EMALIGN2, "computing:");
    info(EMALIGN2, "* expected co-occurrence counts of source word and target word");
    info(EMALIGN2, "* expected alignment counts of source index and target index");
}

void Model2Trainer::expect_pass(bool spare, core::EntropyTally *tally) {
    Model &m = the_model();
    if (!m.trans_dist || !m.align_dist) no_table();
    const CellIndex &index = cell_index();
    std::optional<TransTable> &counts = spare ? spare_counts : count_cooc_src2trg;
    std::optional<AlignTable> &align_counts = spare ? spare_align_counts : count_align_trg2src;
    if (!counts) counts.emplace();
    // Unlike the translation counts, this table is built anew with a zero base for each pass, in
    // the dimensions of the current alignment table, so nothing of an earlier E-step remains in
    // it.
    align_counts.emplace(m.align_dist->max_len_src(), m.align_dist->max_len_trg(), AlignTable::Base::Zero);
    StatusLine line("processing");
    unlocked([&] {
        core::expect_model2(view_of(*sent_pairs), *m.trans_dist, *m.align_dist, index, *counts, *align_counts, line,
                            tally);
    });
}

void Model2Trainer::expect_step() {
    Model2Trainer::expect_lines();
    Model2Trainer::expect_pass(false, nullptr);
}

void Model2Trainer::maximize_step() {
    Model &m = the_model();
    info(EMALIGN2, "estimating word translation distribution");
    // All four tables are checked before the first is changed. Otherwise missing alignment counts
    // would show up only after the translation table had been estimated anew.
    if (!count_cooc_src2trg || !m.trans_dist || !count_align_trg2src || !m.align_dist) no_table();
    unlocked([&] {
        SignalCheck signals;
        // Only this part can be interrupted through `signals`. An interrupt here leaves the
        // alignment table as it was before the step.
        core::maximize_trans(*count_cooc_src2trg, *m.trans_dist, &signals);
        core::maximize_align(*count_align_trg2src, *m.align_dist);
    });
}

void Model2Trainer::train_step() {
    // As for Model 1, the first call only sets up both tables.
    if (!the_model().trans_dist) {
        setup();
        return;
    }
    Model2Trainer::expect_step();
    Model2Trainer::maximize_step();
}

void Model2Trainer::train(int32_t iteration_limit) {
    em_loop(
        *this, EMALIGN2, "start training IBM Model 2", iteration_limit, [&] { Model2Trainer::expect_lines(); },
        [&](bool spare, core::EntropyTally *tally) { Model2Trainer::expect_pass(spare, tally); },
        [&] { Model2Trainer::maximize_step(); });
}

// ---------------------------------------------------------------- classes

namespace {

Model &model_of(nb::handle self) {
    // An instance made by `__new__` alone has no C++ object behind it yet. Without this test, the
    // cast below would lead to uninitialized memory.
    if (!nb::inst_ready(self))
        host::raise(PyExc_TypeError, "%.100s object is not initialized", Py_TYPE(self.ptr())->tp_name);
    return *nb::inst_ptr<Model>(self);
}

Trainer &trainer_of(nb::handle self) {
    if (!nb::inst_ready(self))
        host::raise(PyExc_TypeError, "%.100s object is not initialized", Py_TYPE(self.ptr())->tp_name);
    return *nb::inst_ptr<Trainer>(self);
}

// --- Model1 and Model2 pickling

nb::object restore_function(const char *module, const char *name) { return module_attr(module, name); }

nb::tuple model_state(Model &m) {
    // A model that holds a vocabulary refuses as the vocabulary does, before
    // any table is converted.
    if (!m.vocab.is_none()) refuse_pickling();
    return nb::make_tuple(align_array(m.align_dist), trans_array(m.trans_dist), m.vocab);
}

void apply_model_state(nb::handle self, nb::handle state) {
    nb::tuple fields = host::state_tuple(state);
    if (fields.size() < 3) host::raise(PyExc_IndexError, "tuple index out of range");
    Model &m = model_of(self);
    // All fields are converted and checked into locals first, so a malformed state raises before
    // the model is changed at all.
    std::optional<AlignTable> align = align_from(fields[0]);
    std::optional<TransTable> trans = trans_from(fields[1]);
    nb::handle vocab = fields[2];
    if (!vocab.is_none() && !nb::isinstance<Vocab>(vocab))
        host::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(vocab.ptr())->tp_name,
                    reinterpret_cast<PyTypeObject *>(nb::type<Vocab>().ptr())->tp_name);
    m.align_dist = std::move(align);
    m.trans_dist = std::move(trans);
    m.vocab = nb::borrow(vocab);
    // The cached index describes the pattern of the table that was just replaced.
    m.drop_index();
    host::restore_instance_dict(self, fields, 3);
}

nb::object model_reduce(nb::handle self, const char *module, const char *restore) {
    Model &m = model_of(self);
    nb::tuple state = model_state(m);
    bool had_dict = false;
    state = host::with_instance_dict(self, state, had_dict);
    // True as soon as there is more to restore than an empty model: an instance dictionary or at
    // least one table.
    bool via_setstate = had_dict || m.align_dist || m.trans_dist;
    return host::reduce(self, restore_function(module, restore), MODEL_CHECKSUM, state, via_setstate);
}

nb::object unpickle_model(nb::handle cls, nb::handle checksum, nb::handle state) {
    // The checksum is compared before an instance is created, so a pickle of another layout fails
    // early.
    host::check_checksum(checksum, MODEL_CHECKSUM, MODEL_FIELDS);
    // Runs the ordinary constructor, which creates a vocabulary; the state then replaces it with
    // its own third field.
    nb::object model = cls();
    if (!state.is_none()) apply_model_state(model, state);
    return model;
}

// --- Trainer pickling

nb::tuple trainer_state(Trainer &t) {
    if (!t.model.is_none()) {
        Model &m = *nb::inst_ptr<Model>(t.model);
        // The model travels inside the trainer's state, so its limits are tested here, before any
        // count table is converted to a dense array. `init` gives a trainer a model with a
        // vocabulary, and as long as the model holds it the trainer cannot be pickled.
        if (!m.kind() || !m.vocab.is_none()) refuse_pickling();
    }
    return nb::make_tuple(t.character_based, align_array(t.count_align_trg2src), trans_array(t.count_cooc_src2trg),
                          t.model, pairs_list(t.sent_pairs), t.src_path, t.trg_path);
}

void apply_trainer_state(nb::handle self, nb::handle state) {
    nb::tuple fields = host::state_tuple(state);
    if (fields.size() < 7) host::raise(PyExc_IndexError, "tuple index out of range");
    Trainer &t = trainer_of(self);
    // As with the models, the conversions come first and the assignments last, so an error in any
    // of the seven fields leaves the trainer as it was.
    bool character = host::truth(fields[0]);
    std::optional<AlignTable> align_counts = align_from(fields[1]);
    std::optional<TransTable> counts = trans_from(fields[2]);
    nb::handle model = fields[3];
    if (!model.is_none() && !nb::isinstance<Model>(model))
        host::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(model.ptr())->tp_name,
                    reinterpret_cast<PyTypeObject *>(nb::type<Model>().ptr())->tp_name);
    std::optional<Corpus> pairs = pairs_from(fields[4]);
    nb::object src = text_or_none(fields[5]);
    nb::object trg = text_or_none(fields[6]);
    t.character_based = character;
    t.count_align_trg2src = std::move(align_counts);
    t.count_cooc_src2trg = std::move(counts);
    t.model = nb::borrow(model);
    t.sent_pairs = std::move(pairs);
    t.src_path = src;
    t.trg_path = trg;
    host::restore_instance_dict(self, fields, 7);
}

nb::object trainer_reduce(nb::handle self, const char *module, const char *restore) {
    Trainer &t = trainer_of(self);
    nb::tuple state = trainer_state(t);
    bool had_dict = false;
    state = host::with_instance_dict(self, state, had_dict);
    // True when there is an instance dictionary, a model, a path, a corpus or a count table to
    // bring back.
    bool via_setstate = had_dict || !t.model.is_none() || !t.src_path.is_none() || !t.trg_path.is_none() ||
                        t.sent_pairs || t.count_cooc_src2trg || t.count_align_trg2src;
    return host::reduce(self, restore_function(module, restore), TRAINER_CHECKSUM, state, via_setstate);
}

// A trainer of class `cls` made without its constructor: every field none.
nb::object allocate_trainer(nb::handle cls) {
    // `cls` comes from the pickle and can be any object, so it must prove to be a Trainer type
    // before memory is allocated through it.
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.ptr()),
                                                      reinterpret_cast<PyTypeObject *>(nb::type<Trainer>().ptr())))
        host::raise(PyExc_TypeError, "%.200s is not a subtype of Trainer", Py_TYPE(cls.ptr())->tp_name);
    nb::object self = nb::type<Trainer>().attr("__new__")(cls);
    auto is = [&](nb::handle base) {
        return PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.ptr()), reinterpret_cast<PyTypeObject *>(base.ptr()));
    };
    // `__new__` has only reserved the memory; one of the placement news below creates the C++
    // object in it.
    void *at = nb::inst_ptr<void>(self);
    // Tested from the most derived class down, because a Model2Trainer is also a subtype of
    // Model1Trainer and would otherwise get the smaller object. A Python subclass gets the object
    // of its nearest C++ base.
    if (is(nb::type<Model2Trainer>()))
        new (at) Model2Trainer();
    else if (is(nb::type<Model1Trainer>()))
        new (at) Model1Trainer();
    else
        new (at) Trainer();
    // Without this mark `trainer_of` would refuse the instance, and nanobind would not run its
    // destructor.
    nb::inst_mark_ready(self);
    return self;
}

nb::object unpickle_trainer(nb::handle cls, nb::handle checksum, nb::handle state) {
    host::check_checksum(checksum, TRAINER_CHECKSUM, TRAINER_FIELDS);
    nb::object trainer = allocate_trainer(cls);
    if (!state.is_none()) apply_trainer_state(trainer, state);
    return trainer;
}

template <class T>
void init_trainer(T *self, nb::handle conf, nb::kwargs others) {
    // nanobind hands over raw memory and counts the instance as ready only when `__init__`
    // returns. If `construct` throws, the object made here has to be destroyed by hand, or the
    // references it holds would leak.
    new (self) T();
    try {
        self->construct(conf, others);
    } catch (...) {
        self->~T();
        throw;
    }
}

template <class T>
void init_model(T *self) {
    // The same pattern as `init_trainer`: the object is destroyed here if `construct` fails, since
    // nanobind does not yet regard it as constructed.
    new (self) T();
    try {
        self->construct();
    } catch (...) {
        self->~T();
        throw;
    }
}

// The restore functions are host functions of their modules, which pickles
// find by name.
constexpr char RESTORE_SUMMARY[] = "Restores a pickled instance of `cls` from its state.";
constexpr auto RESTORE_TRAINER = host::signature("_unpickle_Trainer", {"cls", "checksum", "state"}, RESTORE_SUMMARY);
constexpr auto RESTORE_MODEL1 = host::signature("_unpickle_Model1", {"cls", "checksum", "state"}, RESTORE_SUMMARY);
constexpr auto RESTORE_MODEL1_TRAINER =
    host::signature("_unpickle_Model1Trainer", {"cls", "checksum", "state"}, RESTORE_SUMMARY);
constexpr auto RESTORE_MODEL2 = host::signature("_unpickle_Model2", {"cls", "checksum", "state"}, RESTORE_SUMMARY);
constexpr auto RESTORE_MODEL2_TRAINER =
    host::signature("_unpickle_Model2Trainer", {"cls", "checksum", "state"}, RESTORE_SUMMARY);

}  // namespace

// The classes registered in the name of emalign1 and emalign2 outlive the
// stand-in modules that named them: the interpreter keeps them from here on,
// as it keeps the classes of a loaded module.
void keep_registered() {
    // These references are never given back, so the type objects live until the process ends.
    for (nb::handle type : {nb::type<Model1>(), nb::type<Model1Trainer>(), nb::type<Model2>(), nb::type<Model2Trainer>()})
        type.inc_ref();
}

// All six classes are registered while emalign loads, before it imports
// emalign1 and emalign2, so they exist whatever module a program imports
// first; Model1 and Model2 and their trainers are registered in the name of
// their own modules, which show them.
void register_alignment_classes(nb::module_ &m) {
    nb::class_<Model>(m, "Model", nb::type_slots(host::gc_slots<Model>),
                      "Base of the word alignment models: the corpus vocabulary and the translation and alignment "
                      "tables. Host code can construct one and nothing more.")
        .def("__init__", [](Model *self) { init_model(self); }, "Model(): a model with an empty vocabulary.")
        .def("__reduce__", [](nb::handle) { refuse_pickling(); })
        .def("__setstate__", [](nb::handle, nb::handle) { refuse_pickling(); });
    nb::class_<Trainer>(m, "Trainer", nb::type_slots(host::gc_slots<Trainer>),
                        "Base of the EM trainers of the word alignment models.")
        .def("__init__", [](Trainer *self, nb::handle conf, nb::kwargs others) { init_trainer(self, conf, others); },
             nb::arg("conf").none(), nb::arg("others"),
             "Trainer(conf, **others): a trainer configured by `conf` (a Config or a mapping) with the keyword "
             "entries on top.")
        .def("__reduce__", [](nb::handle self) { return trainer_reduce(self, EMALIGN, "_unpickle_Trainer"); })
        .def("__setstate__", [](nb::handle self, nb::handle state) { apply_trainer_state(self, state); },
             nb::arg("state").none());
    // Only the trainer gets a restore function in emalign, since the base Model refuses to be
    // pickled.
    host::add_function<RESTORE_TRAINER, unpickle_trainer>(m);

    nb::module_ one = nb::borrow<nb::module_>(host::checked(PyModule_New(EMALIGN1)));
    nb::class_<Model1, Model>(one, "Model1", nb::type_slots(host::gc_slots<Model>),
                              "IBM Model 1: the pair entropy of the word translation table alone.")
        .def("__init__", [](Model1 *self) { init_model(self); }, "Model1(): a model with an empty vocabulary.")
        .def("__reduce__", [](nb::handle self) { return model_reduce(self, EMALIGN1, "_unpickle_Model1"); })
        .def("__setstate__", [](nb::handle self, nb::handle state) { apply_model_state(self, state); },
             nb::arg("state").none());
    nb::class_<Model1Trainer, Trainer>(one, "Model1Trainer", nb::type_slots(host::gc_slots<Trainer>),
                                       "EM trainer of IBM Model 1.")
        .def("__init__",
             [](Model1Trainer *self, nb::handle conf, nb::kwargs others) { init_trainer(self, conf, others); },
             nb::arg("conf").none(), nb::arg("others"), "Model1Trainer(conf, **others), as Trainer.")
        .def("__reduce__", [](nb::handle self) { return trainer_reduce(self, EMALIGN1, "_unpickle_Model1Trainer"); })
        .def("__setstate__", [](nb::handle self, nb::handle state) { apply_trainer_state(self, state); },
             nb::arg("state").none());

    // Follows the classes of `one`, because nanobind needs a base class to be registered before
    // the classes derived from it.
    nb::module_ two = nb::borrow<nb::module_>(host::checked(PyModule_New(EMALIGN2)));
    nb::class_<Model2, Model1>(two, "Model2", nb::type_slots(host::gc_slots<Model>),
                               "IBM Model 2: the pair entropy of the translation table weighted by the position "
                               "alignment table.")
        .def("__init__", [](Model2 *self) { init_model(self); }, "Model2(): a model with an empty vocabulary.")
        .def("__reduce__", [](nb::handle self) { return model_reduce(self, EMALIGN2, "_unpickle_Model2"); })
        .def("__setstate__", [](nb::handle self, nb::handle state) { apply_model_state(self, state); },
             nb::arg("state").none());
    nb::class_<Model2Trainer, Model1Trainer>(two, "Model2Trainer", nb::type_slots(host::gc_slots<Trainer>),
                                             "EM trainer of IBM Model 2.")
        .def("__init__",
             [](Model2Trainer *self, nb::handle conf, nb::kwargs others) { init_trainer(self, conf, others); },
             nb::arg("conf").none(), nb::arg("others"), "Model2Trainer(conf, **others), as Trainer.")
        .def("__reduce__", [](nb::handle self) { return trainer_reduce(self, EMALIGN2, "_unpickle_Model2Trainer"); })
        .def("__setstate__", [](nb::handle self, nb::handle state) { apply_trainer_state(self, state); },
             nb::arg("state").none());
    keep_registered();
}

// Shows the classes in emalign1 and adds their restore functions. `register_alignment_classes`
// must have run before, since `nb::type` finds only registered classes.
void export_model1_classes(nb::module_ &m) {
    m.attr("Model1") = nb::type<Model1>();
    m.attr("Model1Trainer") = nb::type<Model1Trainer>();
    // Both restore functions share their code with the other modules; the class to build arrives
    // as the first argument.
    host::add_function<RESTORE_MODEL1, unpickle_model>(m);
    host::add_function<RESTORE_MODEL1_TRAINER, unpickle_trainer>(m);
}

// The counterpart for emalign2, with the same need for the classes to be registered first.
void export_model2_classes(nb::module_ &m) {
    m.attr("Model2") = nb::type<Model2>();
    m.attr("Model2Trainer") = nb::type<Model2Trainer>();
    host::add_function<RESTORE_MODEL2, unpickle_model>(m);
    host::add_function<RESTORE_MODEL2_TRAINER, unpickle_trainer>(m);
}

}  // namespace korvo::classes::align
