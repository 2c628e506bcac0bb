// A sentence-aligned parallel corpus as flat arrays: each side is one array of
// word ids, sentence after sentence, and the offsets where each sentence
// starts, so a corpus of millions of pairs costs about four bytes a token and
// no object per sentence.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvo::align {

// Id 0 of the source side is the empty word NULL; every source sentence
// starts with it, so a source sentence of n words holds n + 1 ids.
inline constexpr std::uint32_t NULL_ID = 0;

struct CorpusSide {
    // Sentence k is ids[offsets[k] .. offsets[k + 1]); offsets.size() is the
    // number of sentences plus one and offsets.front() is 0.
    std::vector<std::uint32_t> ids;
    std::vector<std::uint64_t> offsets{0};

    std::size_t sentences() const { return offsets.size() - 1; }
    std::span<const std::uint32_t> sentence(std::size_t k) const {
        return {ids.data() + offsets[k], static_cast<std::size_t>(offsets[k + 1] - offsets[k])};
    }
};

inline std::uint64_t next_corpus_serial() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

// Pair k is (src.sentence(k), trg.sentence(k)); both sides hold the same
// number of sentences.
struct Corpus {
    CorpusSide src;
    CorpusSide trg;
    // Tells loaded corpora apart where an address cannot: a corpus loaded
    // into the place of another has a serial of its own. A copy keeps it.
    std::uint64_t serial = next_corpus_serial();

    std::size_t size() const { return src.sentences(); }
};

}  // namespace korvo::align
