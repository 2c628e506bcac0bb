// The word-order part of RIBES over interned tokens: hypothesis words are
// placed at reference positions by words unique to both sentences or else by
// the shortest right or left context unique to both, and the placements are
// scored by normalised Kendall's tau.
//
// A word's context search tries lengths 2, 3, ... and stops at the first
// length where the right context is unique in both sentences, the left
// context is unique in both, or neither context occurs in the reference.
// The occurrence counts of a context only fall as it grows, so each of these
// tests first holds at a length that follows from a few longest-common-prefix
// figures of the word's suffix (and, for left contexts, of the reversed
// sentences' suffix); one suffix array over both sentences gives those, and
// every word is placed in constant time after an O(N log^2 N) build.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvo::metrics {

// No position: the word is left out of the order.
inline constexpr std::int64_t UNALIGNED = -1;

// The reference position of each hypothesis word, or UNALIGNED. When
// `contexts_comparable` is false (the sentences are sequences of different
// kinds, whose slices never compare equal), contexts never occur in the
// reference and only unique words are placed.
std::vector<std::int64_t> align_words(std::span<const std::uint32_t> hyp, std::span<const std::uint32_t> ref,
                                      bool contexts_comparable);

// Pairs (a, b) of `orders`, a before b, with a < b.
std::uint64_t ascending_pairs(std::span<const std::int64_t> orders);

// Ascending pairs over all pairs: 0.0 for no position, 1.0 for one.
double kendalls_tau(std::span<const std::int64_t> orders);

// align_words, then kendalls_tau of the positions that were found.
double word_order_score(std::span<const std::uint32_t> hyp, std::span<const std::uint32_t> ref,
                        bool contexts_comparable);

}  // namespace korvo::metrics
