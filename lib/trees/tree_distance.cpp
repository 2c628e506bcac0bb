#include "trees/tree_distance.hpp"

namespace korvo::trees::detail {

std::vector<std::uint32_t> keyroots(std::span<const std::uint32_t> left) {
    std::vector<bool> seen(left.size(), false);
    std::vector<std::uint32_t> roots;
    for (auto k = left.size(); k-- > 0;) {
        if (seen[left[k]])
            continue;
        seen[left[k]] = true;
        roots.push_back(static_cast<std::uint32_t>(k));
    }
    std::reverse(roots.begin(), roots.end());
    return roots;
}

std::uint64_t keyroot_cells(std::span<const std::uint32_t> left) {
    std::uint64_t cells = 0;
    for (std::uint32_t k : keyroots(left))
        cells += k - left[k] + 1;
    return cells;
}

}  // namespace korvo::trees::detail
