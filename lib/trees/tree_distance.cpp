/*
 * Sizes and allocates the two cell tables of the keyroot method and picks the nodes its passes end
 * at. `allocate_tables` refuses tables larger than the machine's memory before asking for them,
 * and reports a failed allocation by the same exception. `keyroots` gives the order of the passes,
 * and `keyroot_cells` adds up their sizes so that two directions can be compared.
 */
#include "trees/tree_distance.hpp"

#include <limits>
#include <new>
#include <string>

#include <unistd.h>

namespace korvo::trees {

namespace {

// Cells of n1 by n2, saturated rather than wrapped.
std::uint64_t cells(std::uint64_t n1, std::uint64_t n2) {
    // With each product held to 2^61 - 1, the sum of two and its fourfold in `table_bytes` stay
    // within 64 bits. For 3 and 4 nodes they are 12 + 20 = 32 cells, or 128 bytes.
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max() / 8;
    return n1 != 0 && n2 > most / n1 ? most : n1 * n2;
}

std::uint64_t table_bytes(std::size_t n1, std::size_t n2) {
    const std::uint64_t total = cells(n1, n2) + cells(n1 + 1, n2 + 1);
    return total > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max()
                                                                  : total * 4;
}

// The machine's memory: a table beyond it would only be granted to be
// killed while it is filled.
std::uint64_t physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    // An unknown size becomes the largest number, so `allocate_tables` then refuses nothing
    // beforehand.
    if (pages <= 0 || page <= 0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

}  // namespace

TableTooLarge::TableTooLarge(std::size_t n1, std::size_t n2, std::uint64_t bytes)
    : std::runtime_error("the tree edit distance of " + std::to_string(n1) + " and " + std::to_string(n2) +
                         " nodes needs tables of " + std::to_string(bytes) +
                         " bytes (4 bytes a cell of an n-by-m and an (n+1)-by-(m+1) table), more than can be allocated"),
      bytes(bytes) {}

}  // namespace korvo::trees

namespace korvo::trees::detail {

void allocate_tables(std::size_t n1, std::size_t n2, std::vector<std::uint32_t> &tree,
                     std::vector<std::uint32_t> &forest) {
    const std::uint64_t bytes = table_bytes(n1, n2);
    if (bytes > physical_memory())
        throw TableTooLarge(n1, n2, bytes);
    try {
        tree.resize(n1 * n2);
        forest.resize((n1 + 1) * (n2 + 1));
    } catch (const std::bad_alloc &) {
        std::vector<std::uint32_t>().swap(tree);
        throw TableTooLarge(n1, n2, bytes);
    } catch (const std::length_error &) {
        throw TableTooLarge(n1, n2, bytes);
    }
}

std::vector<std::uint32_t> keyroots(std::span<const std::uint32_t> left) {
    std::vector<bool> seen(left.size(), false);
    std::vector<std::uint32_t> roots;
    // Going from the end, the first node met for a leftmost leaf is the highest one: left = {0, 1,
    // 0} yields 2, then 1, and skips 0. The reversal matters because later passes read tree
    // distances that earlier ones recorded.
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
