// Trains on a corpus of word ids with the aligner's core exactly as the train
// command runs it (a Model 1 phase and a Model 2 phase on one Model 2
// trainer) and writes every output, for comparison with the dense reference.
//
// usage: core_driver CORPUS VS VT ITER1 ITER2 THRESHOLD NBEST|none OUTDIR
// CORPUS: one pair per line, "source ids | target ids" (source starting with 0).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "align/em.hpp"
#include "align/numeric.hpp"
#include "text/float_repr.hpp"
#include "align/writers.hpp"

using namespace korvo::align;

namespace {

struct FileSink : Sink {
    std::ofstream out;
    explicit FileSink(const std::string &path) : out(path, std::ios::binary) {}
    void write(std::string_view text) override { out.write(text.data(), static_cast<std::streamsize>(text.size())); }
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

}  // namespace

int main(int argc, char **argv) {
    if (argc != 9) {
        std::cerr << "usage: core_driver CORPUS VS VT ITER1 ITER2 THRESHOLD NBEST OUTDIR\n";
        return 2;
    }
    std::vector<uint32_t> src_ids, trg_ids;
    std::vector<uint64_t> src_off{0}, trg_off{0};
    std::ifstream in(argv[1]);
    std::string line;
    uint32_t ms = 0, mt = 0;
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
    PairsView pairs{{src_ids, src_off}, {trg_ids, trg_off}};
    uint32_t vs = static_cast<uint32_t>(std::stoul(argv[2])), vt = static_cast<uint32_t>(std::stoul(argv[3]));
    int iter1 = std::stoi(argv[4]), iter2 = std::stoi(argv[5]);
    double threshold = std::stod(argv[6]);
    std::optional<int64_t> nbest;
    if (std::string(argv[7]) != "none") nbest = std::stoll(argv[7]);
    std::string dir = argv[8];

    Progress quiet;
    auto pattern = cooccurrence_pattern(pairs, vs, vt);
    TransTable trans = TransTable::constant(pattern, 1.0 / vt);
    AlignTable align(ms, mt, AlignTable::Base::Uniform);
    auto index = CellIndex::build(pairs, pattern);
    if (!index) return 3;
    std::optional<TransTable> counts;
    std::optional<AlignTable> acounts;
    std::ofstream ent(dir + "/entropies.txt");
    for (int phase = 1; phase <= 2; ++phase) {
        double last = corpus_entropy(ModelKind::Model2, pairs, trans, &align, &*index, quiet);
        ent << korvo::text::float_repr(last) << "\n";
        for (int step = 0; step < (phase == 1 ? iter1 : iter2); ++step) {
            TransTable c;
            if (phase == 1) {
                expect_model1(pairs, trans, *index, c, quiet);
                maximize_trans(c, trans);
            } else {
                AlignTable ac(ms, mt, AlignTable::Base::Zero);
                expect_model2(pairs, trans, align, *index, c, ac, quiet);
                maximize_trans(c, trans);
                maximize_align(ac, align);
                acounts = std::move(ac);
            }
            counts = std::move(c);
            double entropy = corpus_entropy(ModelKind::Model2, pairs, trans, &align, &*index, quiet);
            ent << korvo::text::float_repr(entropy) << "\n";
            if (entropy >= last) break;
            last = entropy;
        }
    }
    IdWords words(vs, vt);
    {
        FileSink f(dir + "/trans.txt");
        write_trans_table(trans, counts ? &*counts : nullptr, true, words, threshold, nbest, f, quiet);
    }
    {
        FileSink f(dir + "/trans_plain.txt");
        write_trans_table(trans, nullptr, false, words, threshold, nbest, f, quiet);
    }
    {
        FileSink f(dir + "/align.txt");
        write_align_table(align, acounts ? &*acounts : nullptr, true, threshold, f, quiet);
    }
    {
        FileSink f(dir + "/align_plain.txt");
        write_align_table(align, nullptr, false, threshold, f, quiet);
    }
    {
        FileSink f(dir + "/scores.txt");
        write_scores(ModelKind::Model2, pairs, trans, &align, &*index, f, quiet);
    }
    {
        FileSink f(dir + "/scores1.txt");
        write_scores(ModelKind::Model1, pairs, trans, nullptr, nullptr, f, quiet);
    }
    {
        FileSink f(dir + "/decode.txt");
        write_decoded(pairs, trans, align, &*index, f, quiet);
    }
    return 0;
}
