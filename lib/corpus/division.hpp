// Random division of line positions into named parts: the part sizes from
// the sizes asked for, and which part each line position goes to.
#pragma once
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace korvo::corpus {

// One size as asked for: a share of what the other parts leave ("*"), or a
// number (below 1 a fraction of the positions, else a count of lines).
struct SizeRequest {
    bool share = false;
    double value = 0.0;
};

struct PartPlan {
    // Per request, the number the first pass settles on: trunc(P * value)
    // for a fraction, the value itself for a count; unused for shares.
    std::vector<double> settled;
    // Per request, the size it takes: trunc of the settled number, or for a
    // share trunc((P - sum of settled) / number of shares). May be negative
    // for a share when the others ask for more than P.
    std::vector<double> sizes;
    // Per request, how many positions it gets: its stretch of the shuffled
    // positions, cut off at their end.
    std::vector<std::uint64_t> taken;
    // The sum of the settled numbers, in request order.
    double total_size = 0.0;
    bool negative_share = false;
};

// The sizes of the parts of `positions` valid positions. Every value must
// be finite.
PartPlan plan_parts(std::span<const SizeRequest> requests, std::uint64_t positions);

// The label of a line in no part: the largest value of the label type, so
// a type of labels numbers one part fewer than it has values.
template <class Label>
inline constexpr Label no_part = std::numeric_limits<Label>::max();
inline constexpr std::uint8_t NO_PART = no_part<std::uint8_t>;

// Labels every line with its part, or no_part: the parts take consecutive
// stretches of the shuffled positions in order, `taken[t]` positions each.
// `lines` is the number of line positions (above every position). Labels
// of one byte serve up to 255 parts (uint8_t), wider ones (uint32_t) more.
template <class Label = std::uint8_t>
std::vector<Label> label_lines(std::span<const std::uint32_t> shuffled, std::span<const std::uint64_t> taken,
                               std::uint64_t lines);

}  // namespace korvo::corpus
