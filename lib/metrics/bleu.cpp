#include "metrics/bleu.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace korvo::metrics {

namespace {

// Dense ids for pairs (id of an n-gram, next token): the id of the n-gram one
// longer. Open addressing over a table at most half full.
class PairIds {
public:
    explicit PairIds(std::size_t max_pairs) {
        std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, 2 * max_pairs));
        keys_.resize(capacity);
        ids_.assign(capacity, EMPTY);
        shift_ = 64 - std::countr_zero(capacity);
    }

    void clear() {
        std::fill(ids_.begin(), ids_.end(), EMPTY);
        next_id_ = 0;
    }

    std::uint32_t size() const { return next_id_; }

    std::uint32_t id(std::uint32_t first, std::uint32_t second) {
        std::uint64_t key = (std::uint64_t(first) << 32) | second;
        std::size_t mask = ids_.size() - 1;
        std::size_t slot = (key * 0x9E3779B97F4A7C15ULL) >> shift_;
        while (ids_[slot] != EMPTY) {
            if (keys_[slot] == key)
                return ids_[slot];
            slot = (slot + 1) & mask;
        }
        keys_[slot] = key;
        ids_[slot] = next_id_;
        return next_id_++;
    }

private:
    static constexpr std::uint32_t EMPTY = UINT32_MAX;
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> ids_;
    int shift_ = 0;
    std::uint32_t next_id_ = 0;
};

// Clipped matches of one order whose n-grams have the ids `ref` and `hyp`
// (all below `bound`): each hypothesis n-gram counts as correct while the
// hypothesis has used fewer of it than the reference holds.
NgramMatch count_matches(std::span<const std::uint32_t> ref, std::span<const std::uint32_t> hyp,
                         std::uint32_t bound, std::vector<std::uint32_t> &in_ref,
                         std::vector<std::uint32_t> &in_hyp) {
    in_ref.assign(bound, 0);
    in_hyp.assign(bound, 0);
    for (std::uint32_t id : ref)
        ++in_ref[id];
    NgramMatch match;
    for (std::uint32_t id : hyp) {
        if (in_hyp[id]++ < in_ref[id])
            ++match.correct;
    }
    match.total = hyp.size();
    return match;
}

}  // namespace

std::vector<NgramMatch> clipped_matches(std::span<const std::uint32_t> ref, std::span<const std::uint32_t> hyp,
                                        std::size_t max_order) {
    std::size_t orders = std::min(max_order, hyp.size());
    std::vector<NgramMatch> matches;
    matches.reserve(orders);
    if (orders == 0)
        return matches;

    // Order n's ids: ref_ids[p] names the n-gram starting at p.
    std::vector<std::uint32_t> ref_ids(ref.begin(), ref.end());
    std::vector<std::uint32_t> hyp_ids(hyp.begin(), hyp.end());
    std::uint32_t bound = 0;
    for (std::uint32_t id : ref_ids)
        bound = std::max(bound, id + 1);
    for (std::uint32_t id : hyp_ids)
        bound = std::max(bound, id + 1);

    std::vector<std::uint32_t> in_ref, in_hyp;
    PairIds pairs(ref.size() + hyp.size());
    for (std::size_t n = 1; n <= orders; ++n) {
        NgramMatch match = count_matches(ref_ids, hyp_ids, bound, in_ref, in_hyp);
        matches.push_back(match);
        if (n == orders)
            break;
        if (match.correct == 0) {
            // A longer n-gram matches only where its prefix does.
            for (std::size_t longer = n + 1; longer <= orders; ++longer)
                matches.push_back({0, hyp.size() - longer + 1});
            break;
        }
        // n-gram at p followed by the token at p + n is the (n+1)-gram at p.
        pairs.clear();
        std::size_t ref_count = ref.size() >= n + 1 ? ref.size() - n : 0;
        for (std::size_t p = 0; p < ref_count; ++p)
            ref_ids[p] = pairs.id(ref_ids[p], ref[p + n]);
        ref_ids.resize(ref_count);
        std::size_t hyp_count = hyp.size() - n;
        for (std::size_t p = 0; p < hyp_count; ++p)
            hyp_ids[p] = pairs.id(hyp_ids[p], hyp[p + n]);
        hyp_ids.resize(hyp_count);
        bound = pairs.size();
    }
    return matches;
}

double ngram_precision(const NgramMatch &match, bool smoothed) {
    if (match.total == 0)
        return 0.0;
    if (smoothed)
        return static_cast<double>(match.correct + 1) / static_cast<double>(match.total + 1);
    return static_cast<double>(match.correct) / static_cast<double>(match.total);
}

double brevity_penalty(std::size_t ref_len, std::size_t hyp_len) {
    if (hyp_len >= ref_len)
        return 1.0;
    if (hyp_len == 0)
        throw EmptyHypothesis();
    double ratio = static_cast<double>(ref_len) / static_cast<double>(hyp_len);
    return std::exp(1.0 - ratio);
}

double bleu_score(std::span<const double> precisions, std::size_t order, double penalty) {
    double product = precisions.empty() ? 0.0 : precisions[0];
    for (std::size_t i = 1; i < precisions.size(); ++i)
        product = product * precisions[i];
    if (precisions.size() < order)
        product = product * 0.0;
    double mean = std::pow(product, 1.0 / static_cast<double>(order));
    return mean * penalty;
}

}  // namespace korvo::metrics
