// Sentence-level BLEU over interned tokens: clipped n-gram matches for every
// order at once, and the arithmetic that turns them into a score. Every
// operation is done in the order and precision of the scalar definition
// (divide, fold the product left to right, pow, multiply), so scores are
// bit-identical to a plain double-precision evaluation of the formula.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace korvo::metrics {

// The n-grams of one order of a hypothesis: `total` of them, of which
// `correct` are matched by the reference once clipping is applied.
struct NgramMatch {
    std::uint64_t correct = 0;
    std::uint64_t total = 0;
};

// Clipped matches of `hyp` against `ref` for n = 1 .. max_order, or fewer
// orders when the hypothesis is shorter than max_order (a longer order has
// no n-gram and so nothing to count). Tokens are ids; equal ids are equal
// tokens.
std::vector<NgramMatch> clipped_matches(std::span<const std::uint32_t> ref, std::span<const std::uint32_t> hyp,
                                        std::size_t max_order);

// correct / total, or (correct + 1) / (total + 1) with add-one smoothing;
// 0.0 when there is no n-gram at all, smoothed or not.
double ngram_precision(const NgramMatch &match, bool smoothed);

// Thrown for an empty hypothesis against a non-empty reference.
struct EmptyHypothesis : std::domain_error {
    EmptyHypothesis() : std::domain_error("float division") {}
};

// 1.0 when the hypothesis is at least as long as the reference, else
// exp(1 - ref_len / hyp_len).
double brevity_penalty(std::size_t ref_len, std::size_t hyp_len);

// pow(p1 * p2 * ... * p_order, 1.0 / order) * penalty, the product folded
// from the left. `precisions` may hold fewer than `order` values: the orders
// left out are 0.0. `order` is at least 1.
double bleu_score(std::span<const double> precisions, std::size_t order, double penalty);

}  // namespace korvo::metrics
