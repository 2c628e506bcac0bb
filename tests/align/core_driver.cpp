// Trains on a corpus of word ids with the aligner's training loop, a Model 1
// loop and then a Model 2 loop on the same tables (train_both, as the train
// command does: Model 1's last entropy pass is Model 2's first). Writes
// every output, for comparison with the dense reference.
//
// usage: core_driver CORPUS VS VT ITER1 ITER2 THRESHOLD NBEST|none OUTDIR [COUNT_TABLE_LIMIT]
// COUNT_TABLE_LIMIT: the largest count table, in bytes, for which the
// training keeps a second one (0: one count table).
// CORPUS: one pair per line, "source ids | target ids" (source starting with 0).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "align/em.hpp"
#include "align/numeric.hpp"
#include "align/outputs.hpp"
#include "align/training.hpp"
#include "text/float_repr.hpp"
#include "align/writers.hpp"

using namespace korvo::align;

namespace {

struct FileSink : Sink {
    std::ofstream out;
    explicit FileSink(const std::string &path) : out(path, std::ios::binary) {}
    void write(std::string_view text) override { out.write(text.data(), static_cast<std::streamsize>(text.size())); }
};

// Writes each corpus entropy of the training loop on a line of its own.
struct EntropyFile : TrainingObserver {
    std::ofstream out;
    explicit EntropyFile(const std::string &path) : out(path) {}
    void log(LogVoice, const std::string &) override {}
    std::unique_ptr<Progress> watch(PassKind) override { return std::make_unique<Progress>(); }
    void entropy(double value) override { out << korvo::text::float_repr(value) << "\n"; }
};

// The scores and decoded alignments of write_outputs, as scores<SUFFIX>.txt
// and decode<SUFFIX>.txt in `dir`.
struct PairFiles : OutputFiles {
    std::string dir, suffix;
    std::optional<FileSink> file;
    PairFiles(std::string dir_, std::string suffix_) : dir(std::move(dir_)), suffix(std::move(suffix_)) {}
    Sink &open(Output output) override {
        return file.emplace(dir + "/" + (output == Output::Scores ? "scores" : "decode") + suffix + ".txt");
    }
    void close(Output) override { file.reset(); }
    std::unique_ptr<Progress> watch(Output) override { return std::make_unique<Progress>(); }
};

struct IdWords : Words {
    uint32_t vs;
    std::vector<std::string> s, t;
    IdWords(uint32_t vs_, uint32_t vt) : vs(vs_) {
        for (uint32_t i = 0; i < vs; ++i) s.push_back(i == 0 ? "__NULL__" : i == 2 ? "" : "s" + std::to_string(i));
        for (uint32_t i = 0; i < vt; ++i) t.push_back(i == 1 ? "" : "t" + std::to_string(i));
    }
    uint32_t src_size() const override { return vs; }
    std::string_view src(uint32_t id) const override { return s[id]; }
    std::string_view trg(uint32_t id) const override { return t[id]; }
};

// The pairs of a corpus file and the longest sentence of each side.
struct IdCorpus {
    std::vector<uint32_t> src_ids, trg_ids;
    std::vector<uint64_t> src_off{0}, trg_off{0};
    uint32_t ms = 0, mt = 0;

    explicit IdCorpus(const char *path) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            auto bar = line.find('|');
            std::istringstream a(line.substr(0, bar)), b(line.substr(bar + 1));
            uint32_t id;
            while (a >> id) src_ids.push_back(id);
            while (b >> id) trg_ids.push_back(id);
            ms = std::max<uint32_t>(ms, static_cast<uint32_t>(src_ids.size() - src_off.back()));
            mt = std::max<uint32_t>(mt, static_cast<uint32_t>(trg_ids.size() - trg_off.back()));
            src_off.push_back(src_ids.size());
            trg_off.push_back(trg_ids.size());
        }
    }
    PairsView view() const { return {{src_ids, src_off}, {trg_ids, trg_off}}; }
};

struct Trained {
    TransTable &trans;
    AlignTable &align;
    std::optional<TransTable> &counts;
    std::optional<AlignTable> &acounts;
};

// Every output of the train and score commands, a file each in `dir`.
void write_every_output(const std::string &dir, const PairsView &pairs, const Trained &t, const Words &words,
                        double threshold, std::optional<int64_t> nbest) {
    Progress quiet;
    auto file = [&](const char *name, auto &&write) {
        FileSink f(dir + "/" + name);
        write(f);
    };
    const TransTable *counts = t.counts ? &*t.counts : nullptr;
    const AlignTable *acounts = t.acounts ? &*t.acounts : nullptr;
    file("trans.txt", [&](Sink &f) { write_trans_table(t.trans, counts, true, words, threshold, nbest, f, quiet, 3); });
    file("trans_plain.txt",
         [&](Sink &f) { write_trans_table(t.trans, nullptr, false, words, threshold, nbest, f, quiet, 3); });
    file("align.txt", [&](Sink &f) { write_align_table(t.align, acounts, true, threshold, f, quiet); });
    file("align_plain.txt", [&](Sink &f) { write_align_table(t.align, nullptr, false, threshold, f, quiet); });
    file("scores.txt",
         [&](Sink &f) { write_scores(ModelKind::Model2, pairs, t.trans, &t.align, f, quiet); });
    file("scores1.txt",
         [&](Sink &f) { write_scores(ModelKind::Model1, pairs, t.trans, nullptr, f, quiet); });
    file("decode.txt", [&](Sink &f) { write_decoded(pairs, t.trans, t.align, f, quiet); });
    // Both asked for at once: one pass finds them, the alignments kept
    // between.
    PairFiles both(dir, "_kept");
    write_outputs({pairs, ModelKind::Model2, &t.trans, &t.align}, {.scores = true, .links = true, .threads = 3}, both);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 9 && argc != 10) {
        std::cerr << "usage: core_driver CORPUS VS VT ITER1 ITER2 THRESHOLD NBEST OUTDIR [COUNT_TABLE_LIMIT]\n";
        return 2;
    }
    IdCorpus corpus(argv[1]);
    PairsView pairs = corpus.view();
    const uint32_t ms = corpus.ms, mt = corpus.mt;
    uint32_t vs = static_cast<uint32_t>(std::stoul(argv[2])), vt = static_cast<uint32_t>(std::stoul(argv[3]));
    int iter1 = std::stoi(argv[4]), iter2 = std::stoi(argv[5]);
    double threshold = std::stod(argv[6]);
    std::optional<int64_t> nbest;
    if (std::string(argv[7]) != "none") nbest = std::stoll(argv[7]);
    std::string dir = argv[8];

    auto pattern = cooccurrence_pattern(pairs, vs, vt);
    TransTable trans = starting_table(pattern, 1.0 / vt);
    AlignTable align(ms, mt, AlignTable::Base::Uniform);
    std::optional<TransTable> counts;
    std::optional<AlignTable> acounts;
    EntropyFile entropies(dir + "/entropies.txt");
    TrainingTables tables{pairs, ModelKind::Model2, &trans, &align, &counts, &acounts};
    uint64_t count_table_limit = argc == 10 ? std::stoull(argv[9]) : SECOND_COUNT_TABLE_LIMIT;
    // Model 2's last entropy pass keeps the scores and the alignments, as
    // the train command has it do; written beside the ones of their own
    // passes when it could keep them.
    KeptPairs last{.entropies_wanted = true, .links_wanted = true};
    train_both(tables,
               {.model1_limit = iter1, .model2_limit = iter2, .second_count_table_limit = count_table_limit,
                .keep_pairs = &last},
               entropies);
    write_every_output(dir, pairs, {trans, align, counts, acounts}, IdWords(vs, vt), threshold, nbest);
    if (last.whole) {
        PairFiles kept(dir, "_last");
        write_outputs(tables, {.scores = true, .links = true, .kept = &last}, kept);
    }
    return 0;
}
