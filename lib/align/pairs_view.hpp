// A read-only view of a loaded parallel corpus: per side, one flat array of
// word ids and the offsets of its sentences (sentences + 1 entries). A source
// sentence is the id list of the pair's source side as the models see it,
// the empty word first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvo::align {

struct SideView {
    std::span<const uint32_t> ids;
    std::span<const uint64_t> offsets;

    std::size_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    std::span<const uint32_t> sentence(std::size_t k) const {
        return ids.subspan(offsets[k], offsets[k + 1] - offsets[k]);
    }
};

struct PairsView {
    SideView src;
    SideView trg;

    // Pairs beyond the shorter side do not exist.
    std::size_t size() const { return src.size() < trg.size() ? src.size() : trg.size(); }
};

}  // namespace korvo::align
