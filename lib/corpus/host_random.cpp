#include "corpus/host_random.hpp"

#include <bit>
#include <utility>

namespace korvo::corpus {

HostRandom::HostRandom(const std::array<std::uint32_t, WORDS> &state, std::size_t index)
    : state_(state), index_(index) {}

void HostRandom::twist() {
    constexpr std::size_t M = 397;
    constexpr std::uint32_t MATRIX_A = 0x9908b0dfU, UPPER = 0x80000000U, LOWER = 0x7fffffffU;
    std::size_t k = 0;
    for (; k < WORDS - M; ++k) {
        std::uint32_t y = (state_[k] & UPPER) | (state_[k + 1] & LOWER);
        state_[k] = state_[k + M] ^ (y >> 1) ^ ((y & 1U) ? MATRIX_A : 0U);
    }
    for (; k < WORDS - 1; ++k) {
        std::uint32_t y = (state_[k] & UPPER) | (state_[k + 1] & LOWER);
        state_[k] = state_[k + M - WORDS] ^ (y >> 1) ^ ((y & 1U) ? MATRIX_A : 0U);
    }
    std::uint32_t y = (state_[WORDS - 1] & UPPER) | (state_[0] & LOWER);
    state_[WORDS - 1] = state_[M - 1] ^ (y >> 1) ^ ((y & 1U) ? MATRIX_A : 0U);
    index_ = 0;
}

std::uint32_t HostRandom::next_word() {
    if (index_ >= WORDS)
        twist();
    std::uint32_t y = state_[index_++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= (y >> 18);
    return y;
}

std::uint64_t HostRandom::bits(unsigned k) {
    if (k <= 32)
        return next_word() >> (32 - k);
    // Least significant word first; the last word keeps its top bits.
    std::uint64_t low = next_word();
    std::uint64_t high = next_word() >> (64 - k);
    return low | (high << 32);
}

std::uint64_t HostRandom::below(std::uint64_t n) {
    unsigned k = static_cast<unsigned>(std::bit_width(n));
    std::uint64_t r = bits(k);
    while (r >= n)
        r = bits(k);
    return r;
}

void HostRandom::shuffle(std::span<std::uint32_t> items) {
    // The draws do not depend on the items, so each is made a few swaps
    // ahead and its item fetched meanwhile: over millions of items the swaps
    // would otherwise wait on memory, one miss each.
    constexpr std::size_t AHEAD = 32;
    if (items.size() < 2)
        return;
    std::array<std::size_t, AHEAD> drawn;
    std::size_t next_draw = items.size() - 1;
    auto draw = [&] {
        std::size_t j = static_cast<std::size_t>(below(next_draw + 1));
        drawn[next_draw % AHEAD] = j;
        __builtin_prefetch(&items[j], 1);
        --next_draw;
    };
    for (std::size_t k = 0; k < AHEAD && next_draw >= 1; ++k)
        draw();
    for (std::size_t i = items.size() - 1; i >= 1; --i) {
        std::size_t j = drawn[i % AHEAD];
        if (next_draw >= 1)
            draw();
        std::swap(items[i], items[j]);
    }
}

}  // namespace korvo::corpus
