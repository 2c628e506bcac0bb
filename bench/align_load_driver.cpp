// Loads a parallel corpus with the alignment loader of libkorvo's core, as
// Vocab.load_sent_pairs does, and prints what it cost as one JSON line:
// seconds, pairs, tokens, vocabulary sizes and memory. Built and run by
// bench/align_load.py.
#include "align/corpus_loader.hpp"
#include "text/interner.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The process's peak resident memory so far, in bytes (VmHWM).
long peak_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6)) * 1024;
    return -1;
}

// What an interner holds: its text, an entry per word and its hash table.
std::size_t vocabulary_bytes(const korvo::text::Interner &words) {
    std::size_t text = 0, slots = 1024;
    for (std::uint32_t id = 0; id < words.size(); ++id)
        text += words.str(id).size();
    while (slots < 2 * (words.size() + 1))
        slots *= 2;
    return text + words.size() * (sizeof(std::string_view) + sizeof(std::uint64_t)) + slots * sizeof(std::uint32_t);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SRC TRG [--character]\n", argv[0]);
        return 2;
    }
    const bool character = argc > 3 && std::strcmp(argv[3], "--character") == 0;
    const long before = peak_bytes();
    korvo::text::Interner src, trg;
    std::int32_t max_src = 0, max_trg = 0;
    const std::uint32_t null_id = src.intern(korvo::align::NULL_SYMBOL);
    korvo::align::LoadReport report;
    const auto start = std::chrono::steady_clock::now();
    korvo::align::Corpus corpus =
        korvo::align::load_corpus(argv[1], argv[2], character, null_id, {src, trg, max_src, max_trg}, report, korvo::io::no_progress());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = peak_bytes();
    const std::size_t ids = corpus.src.ids.size() + corpus.trg.ids.size();
    std::printf(
        "{\"seconds\": %.6f, \"pairs\": %zu, \"words\": %zu, \"ids\": %zu, \"src_vocab\": %zu, \"trg_vocab\": %zu, "
        "\"max_len_src\": %d, \"max_len_trg\": %d, \"peak_before\": %ld, \"peak\": %ld, \"vocab_bytes\": %zu}\n",
        seconds, corpus.size(), ids - corpus.size(), ids, src.size(), trg.size(), max_src, max_trg, before, peak,
        vocabulary_bytes(src) + vocabulary_bytes(trg));
    return 0;
}
