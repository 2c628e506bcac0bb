#include "corpus/division.hpp"

#include <algorithm>
#include <cmath>

namespace korvo::corpus {

PartPlan plan_parts(std::span<const SizeRequest> requests, std::uint64_t positions) {
    PartPlan plan;
    const double count = static_cast<double>(positions);
    std::size_t shares = 0;
    for (const SizeRequest &r : requests) {
        if (r.share) {
            ++shares;
            plan.settled.push_back(0.0);
            continue;
        }
        double settled = r.value < 1 ? std::trunc(count * r.value) : r.value;
        plan.settled.push_back(settled);
        plan.total_size = plan.total_size + settled;
    }
    double start = 0.0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        double size = requests[i].share ? std::trunc((count - plan.total_size) / static_cast<double>(shares))
                                        : std::trunc(plan.settled[i]);
        if (size < 0)
            plan.negative_share = true;
        plan.sizes.push_back(size);
        double from = std::min(start, count), to = std::min(std::max(start + size, from), count);
        plan.taken.push_back(static_cast<std::uint64_t>(to - from));
        start = start + size;
    }
    return plan;
}

template <class Label>
std::vector<Label> label_lines(std::span<const std::uint32_t> shuffled, std::span<const std::uint64_t> taken,
                               std::uint64_t lines) {
    std::vector<Label> labels(lines, no_part<Label>);
    std::size_t at = 0;
    for (std::size_t part = 0; part < taken.size(); ++part) {
        for (std::uint64_t n = 0; n < taken[part] && at < shuffled.size(); ++n)
            labels[shuffled[at++]] = static_cast<Label>(part);
    }
    return labels;
}

template std::vector<std::uint8_t> label_lines(std::span<const std::uint32_t>, std::span<const std::uint64_t>,
                                               std::uint64_t);
template std::vector<std::uint32_t> label_lines(std::span<const std::uint32_t>, std::span<const std::uint64_t>,
                                                std::uint64_t);

}  // namespace korvo::corpus
