// The training run of the train command (Model 1 then Model 2, each up to
// ITER EM steps stopping when the corpus entropy no longer falls) through
// the aligner's training loop, with timings, for bench/align.py.
//
// usage: align_driver SRC TRG ITER TRANS_OUT THRESHOLD [THREADS]
// Prints one JSON object; writes the translation table (plain form, no n-best
// cut) to TRANS_OUT unless it is "-". The passes run on THREADS threads where
// it is given, else on the CPUs the process may use.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "align/em.hpp"
#include "align/training.hpp"
#include "align/writers.hpp"
#include "threads/workers.hpp"

using namespace korvo::align;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

long peak_rss_kb() {
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return r.ru_maxrss;
}

struct Side {
    std::unordered_map<std::string, uint32_t> ids;
    std::vector<std::string> words;
    uint32_t id(const std::string &w) {
        auto [it, fresh] = ids.emplace(w, static_cast<uint32_t>(words.size()));
        if (fresh) words.push_back(w);
        return it->second;
    }
};

void split(const std::string &line, Side &side, std::vector<uint32_t> &out) {
    std::size_t p = 0;
    while (true) {
        std::size_t q = line.find(' ', p);
        out.push_back(side.id(line.substr(p, q == std::string::npos ? std::string::npos : q - p)));
        if (q == std::string::npos) break;
        p = q + 1;
    }
}

struct FileSink : Sink {
    std::ofstream out;
    explicit FileSink(const std::string &path) : out(path, std::ios::binary) {}
    void write(std::string_view text) override { out.write(text.data(), static_cast<std::streamsize>(text.size())); }
};

struct SideWords : Words {
    const Side &s, &t;
    SideWords(const Side &s_, const Side &t_) : s(s_), t(t_) {}
    uint32_t src_size() const override { return static_cast<uint32_t>(s.words.size()); }
    std::string_view src(uint32_t id) const override { return s.words[id]; }
    std::string_view trg(uint32_t id) const override { return t.words[id]; }
};

// The seconds of each EM step of a phase: from one corpus entropy to the
// next (the entropy after a step ends it).
struct StepClock : TrainingObserver {
    std::vector<double> step_seconds[2];
    int phase = -1;
    double last = 0;
    double entropy_now = 0;
    bool started = false;
    void log(LogVoice, const std::string &) override {}
    void begins(ModelKind model) override {
        phase = model == ModelKind::Model1 ? 0 : 1;
        started = false;
    }
    std::unique_ptr<Progress> watch(PassKind) override { return std::make_unique<Progress>(); }
    void entropy(double value) override {
        double t = now();
        if (started) step_seconds[phase].push_back(t - last);
        started = true;
        last = t;
        entropy_now = value;
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6 && argc != 7) {
        std::cerr << "usage: align_driver SRC TRG ITER TRANS_OUT THRESHOLD [THREADS]\n";
        return 2;
    }
    int iterations = std::stoi(argv[3]);
    const unsigned threads = argc == 7 ? static_cast<unsigned>(std::stoul(argv[6])) : 0;
    double start = now();
    Side src_side, trg_side;
    src_side.id("__NULL__");
    std::vector<uint32_t> src, trg;
    std::vector<uint64_t> so{0}, to{0};
    uint32_t ms = 0, mt = 0;
    {
        std::ifstream fs(argv[1]), ft(argv[2]);
        std::string a, b;
        while (std::getline(fs, a) && std::getline(ft, b)) {
            src.push_back(0);
            split(a, src_side, src);
            split(b, trg_side, trg);
            ms = std::max<uint32_t>(ms, static_cast<uint32_t>(src.size() - so.back()));
            mt = std::max<uint32_t>(mt, static_cast<uint32_t>(trg.size() - to.back()));
            so.push_back(src.size());
            to.push_back(trg.size());
        }
    }
    PairsView pairs{{src, so}, {trg, to}};
    double loaded = now();
    Progress quiet;
    auto vs = static_cast<uint32_t>(src_side.words.size()), vt = static_cast<uint32_t>(trg_side.words.size());
    PatternPtr pattern = cooccurrence_pattern(pairs, vs, vt);
    TransTable trans = starting_table(pattern, 1.0 / vt);
    AlignTable align(ms, mt, AlignTable::Base::Uniform);
    double set_up = now();
    std::optional<TransTable> counts;
    std::optional<AlignTable> align_counts;
    StepClock clock;
    TrainingTables tables{pairs, ModelKind::Model2, &trans, &align, &counts, &align_counts};
    // As the train command runs them: Model 1's last entropy is found by
    // Model 2's first pass, and Model 2's steps count from there.
    train_both(tables, {.model1_limit = iterations, .model2_limit = iterations, .threads = threads}, clock);
    double trained = now();
    if (std::string(argv[4]) != "-") {
        FileSink out(argv[4]);
        SideWords words(src_side, trg_side);
        write_trans_table(trans, nullptr, false, words, std::stod(argv[5]), std::nullopt, out, quiet,
                          korvo::threads::usable_cpus());
    }
    auto list = [](const std::vector<double> &v) {
        std::string s = "[";
        for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
        return s + "]";
    };
    std::size_t table_bytes = pattern->size() * (sizeof(uint32_t) + 2 * sizeof(double));
    std::printf(
        "{\"pairs\": %zu, \"load_s\": %.3f, \"setup_s\": %.3f, \"model1_steps_s\": %s, \"model2_steps_s\": %s, "
        "\"train_s\": %.3f, \"total_s\": %.3f, \"entropy\": %.9g, \"cooc_pairs\": %zu, \"table_bytes\": %zu, "
        "\"align_bytes\": %zu, \"peak_rss_kb\": %ld}\n",
        pairs.size(), loaded - start, set_up - loaded, list(clock.step_seconds[0]).c_str(), list(clock.step_seconds[1]).c_str(),
        trained - loaded, trained - start, clock.entropy_now, pattern->size(), table_bytes,
        align.bytes() + (align_counts ? align_counts->bytes() : 0), peak_rss_kb());
    return 0;
}
