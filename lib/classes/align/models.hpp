// The word alignment models and their EM trainers: Model and Trainer (the
// bases of emalign), Model1 and Model1Trainer (emalign1), Model2 and
// Model2Trainer (emalign2), one C++ hierarchy whose virtual functions are the
// classes' C-level operations. Host code can construct and pickle the
// classes and nothing more; the train and score commands drive them, and
// the training loop itself is the core's (align/training.hpp).
//
// The tables are the sparse exact tables of align/tables.hpp; they become
// NumPy arrays of the dense shapes only in a pickle.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "align/corpus.hpp"
#include "align/em.hpp"
#include "align/tables.hpp"
#include "align/training.hpp"
#include "align/writers.hpp"
#include "host/api.hpp"

namespace korvo::classes::align {

namespace nb = nanobind;
using korvo::align::AlignTable;
using korvo::align::Corpus;
using korvo::align::TransTable;

class KORVO_API Model {
public:
    Model() = default;
    virtual ~Model();
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    // The host construction: the debug line "base model cinit", then the
    // base init.
    void construct();

    // Slots, in their order.
    virtual void init();
    virtual double calc_pair_entropy(std::span<const uint32_t> src, std::span<const uint32_t> trg, bool normalize);
    virtual double calc_entropy(const Corpus &sent_pairs);
    virtual korvo::align::InfiniteScores calc_and_save_scores(nb::handle out_path, const Corpus &sent_pairs,
                                                              bool character_based);
    virtual void decode_and_save_align(nb::handle out_path, const Corpus &sent_pairs, bool character_based);
    virtual void save_align_dist(nb::handle out_path, nb::handle threshold);
    virtual void save_trans_dist(nb::handle out_path, nb::handle threshold, nb::handle nbest);

    // Which pair entropy the model computes; none for the base.
    virtual std::optional<korvo::align::ModelKind> kind() const { return std::nullopt; }

    int traverse(visitproc visit, void *arg) const;
    void clear();

    nb::object vocab = nb::none();
    std::optional<TransTable> trans_dist;
    std::optional<AlignTable> align_dist;

    // Grows the translation table to hold every co-occurring pair of
    // `pairs`, which the E-steps count in. A pattern known to cover the
    // corpus (the one it was made from, or one checked before) is kept
    // without a look at the corpus.
    void cover(const Corpus &pairs);
    // The pattern of trans_dist covers `pairs`.
    void covered(const Corpus &pairs);

private:
    // Weak, so a table replaced since holds no pattern here and a new
    // pattern at the old one's address is not taken for it.
    std::weak_ptr<const korvo::align::Pattern> covering_;
    uint64_t covered_ = 0;  // the serial of the corpus covered
};

class KORVO_API Model1 : public Model {
public:
    double calc_pair_entropy(std::span<const uint32_t> src, std::span<const uint32_t> trg, bool normalize) override;
    std::optional<korvo::align::ModelKind> kind() const override { return korvo::align::ModelKind::Model1; }
};

class KORVO_API Model2 : public Model1 {
public:
    double calc_pair_entropy(std::span<const uint32_t> src, std::span<const uint32_t> trg, bool normalize) override;
    std::optional<korvo::align::ModelKind> kind() const override { return korvo::align::ModelKind::Model2; }
};

class KORVO_API Trainer {
public:
    Trainer() = default;
    virtual ~Trainer();
    Trainer(const Trainer &) = delete;
    Trainer &operator=(const Trainer &) = delete;

    // The host construction Trainer(conf, **others).
    void construct(nb::handle conf, nb::dict others);

    // Slots, in their order.
    virtual void init();
    virtual void init_trans_dist();
    virtual void init_align_dist();
    virtual void expect_step();
    virtual void maximize_step();
    virtual void save_align_dist(nb::handle out_path, nb::handle threshold);
    virtual void save_trans_dist(nb::handle out_path, nb::handle threshold, nb::handle nbest);
    virtual void setup();
    virtual void train(int32_t iteration_limit);
    virtual void train_step();

    int traverse(visitproc visit, void *arg) const;
    void clear();

    // The model, which must be set (a restored trainer may lack one).
    Model &the_model() const;
    // The loaded corpus, which must be there.
    const Corpus &the_pairs() const;
    // The two halves of the base setup(): the corpus loaded, after the lines
    // that announce the set-up; then the vocabulary's sizes logged. The
    // score command registers the words of its translation table between
    // them, so that the sizes and the tables count those words too.
    void load_corpus();
    void log_vocabulary() const;

    nb::object model = nb::none();
    nb::object src_path = nb::none();
    nb::object trg_path = nb::none();
    std::optional<Corpus> sent_pairs;
    bool character_based = false;
    // Whether the set-up's uniform translation table holds a cell of its own
    // for every (source word, target word) pair that shares a sentence pair
    // of the corpus, as the training passes need. The score command sets its
    // cells from a table file instead and keeps only those: the uniform value
    // of the rest is the row's fill either way.
    bool cooccurrence_cells = true;
    std::optional<TransTable> count_cooc_src2trg;
    std::optional<AlignTable> count_align_trg2src;
    // The steps of the last train() that were made, whether or not the
    // entropy after the last one was found: none tells a run that learned
    // nothing yet.
    int32_t iterations_done = 0;

    // The model's translation table grows to cover the corpus.
    void cover_corpus();
};

class KORVO_API Model1Trainer : public Trainer {
public:
    void init() override;
    void init_trans_dist() override;
    void expect_step() override;
    void maximize_step() override;
    void setup() override;
    void train(int32_t iteration_limit) override;
    void train_step() override;
};

class KORVO_API Model2Trainer : public Model1Trainer {
public:
    void init() override;
    void init_align_dist() override;
    void expect_step() override;
    void maximize_step() override;
    void setup() override;
    void train(int32_t iteration_limit) override;
    void train_step() override;
    // Model 1's loop, then Model 2's, as train() of each in turn would run
    // them, with Model 1's last entropy pass made once, as Model 2's first;
    // `model1_done` is set once Model 1's loop is over.
    // Model 2's last entropy pass keeps in `kept` what it asks of each pair.
    void train_both(int32_t model1_limit, int32_t model2_limit, bool &model1_done,
                    korvo::align::KeptPairs *kept = nullptr);
};

// What emalign1 and emalign2 show: their classes and restore functions.
KORVO_API void register_model1_classes(nb::module_ &emalign1);
KORVO_API void register_model2_classes(nb::module_ &emalign2);

}  // namespace korvo::classes::align
