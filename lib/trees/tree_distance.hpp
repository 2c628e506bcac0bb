// Edit distance between ordered labelled forests, with cost 1 for deleting,
// inserting and relabelling a node: Zhang and Shasha's keyroot method,
// iterative, in memory proportional to the product of the two sizes.
//
// Each forest is given by its post-order `left` array (post_order.hpp) and a
// test same(i, j) telling whether node i of the first and node j of the
// second carry equal labels. The result equals the forest recurrence
//   d(F1, F2) = min(d(F1 - r1, F2) + 1, d(F1, F2 - r2) + 1,
//                   [r1 != r2] + d(children of r1, children of r2)
//                              + d(F1 - tree of r1, F2 - tree of r2))
// over the rightmost roots r1, r2, evaluated on the whole forests.
//
// The keyroot method runs along leftmost paths; trees that branch to the right
// (a right-hand chain) make it slow, and their mirror images make it fast. The
// distance of two forests equals that of their mirror images, so the cheaper
// direction is taken.
#pragma once
#include "trees/post_order.hpp"
#include "io/progress_hook.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace korvo::trees {

// The tables of two forests of n1 and n2 nodes cannot be had: they take
// 4 * (n1 * n2 + (n1 + 1) * (n2 + 1)) bytes, about 8 per pair of nodes.
class TableTooLarge : public std::runtime_error {
public:
    TableTooLarge(std::size_t n1, std::size_t n2, std::uint64_t bytes);
    std::uint64_t bytes;
};

namespace detail {

// Sizes `tree` to n1 * n2 and `forest` to (n1 + 1) * (n2 + 1) cells, or
// throws TableTooLarge when they would not fit in the machine's memory or
// cannot be allocated.
void allocate_tables(std::size_t n1, std::size_t n2, std::vector<std::uint32_t> &tree,
                     std::vector<std::uint32_t> &forest);

// The keyroots of a forest in increasing order: nodes that have no later node
// with the same leftmost leaf (the roots of the trees and every node that has
// a left sibling).
std::vector<std::uint32_t> keyroots(std::span<const std::uint32_t> left);

// Sum of the subtree sizes over the keyroots: what one side contributes to
// the number of table cells.
std::uint64_t keyroot_cells(std::span<const std::uint32_t> left);

// Runs the keyroot passes over two valid forests with same(i, j) on their own
// numbering.
template <class Same>
std::uint32_t zhang_shasha(std::span<const std::uint32_t> left1, std::span<const std::uint32_t> left2, Same &&same,
                           io::ProgressHook &progress) {
    const std::size_t n1 = left1.size(), n2 = left2.size();
    if (n1 == 0 || n2 == 0)
        return static_cast<std::uint32_t>(n1 + n2);
    // tree[i * n2 + j]: distance between the subtrees of i and j.
    std::vector<std::uint32_t> tree, forest;
    allocate_tables(n1, n2, tree, forest);
    std::uint64_t cells_since_tick = 0;

    // Per pass: for each column, where its subtree starts (in columns of the
    // pass), and the columns whose subtree starts the range.
    std::vector<std::uint32_t> starts(n2), path;

    // Forest distances between the prefixes a1..x and a2..y of the subtrees
    // starting at a1 and a2 (the whole forests when a1 = a2 = 0), ending at b1
    // and b2.
    auto pass = [&](std::uint32_t a1, std::uint32_t b1, std::uint32_t a2, std::uint32_t b2) -> std::uint32_t {
        const std::size_t cols = b2 - a2 + 1, width = cols + 1;
        std::uint32_t *fd = forest.data();
        for (std::size_t c = 0; c < width; ++c)
            fd[c] = static_cast<std::uint32_t>(c);
        path.clear();
        for (std::size_t c = 0; c < cols; ++c) {
            starts[c] = left2[a2 + c] - a2;
            if (starts[c] == 0)
                path.push_back(static_cast<std::uint32_t>(c));
        }
        for (std::uint32_t x = a1; x <= b1; ++x) {
            const std::size_t xi = x - a1 + 1;
            std::uint32_t *row = fd + xi * width;
            const std::uint32_t *up = row - width;
            // The forest before the subtree of x (empty on the range's left path).
            const std::uint32_t *before = fd + std::size_t(left1[x] - a1) * width;
            std::uint32_t *tree_row = tree.data() + std::size_t(x) * n2 + a2;
            row[0] = static_cast<std::uint32_t>(xi);
            if (left1[x] != a1) {
                // Most rows: the cell to the left is carried in a register.
                std::uint32_t previous = row[0];
                for (std::size_t c = 0; c < cols; ++c) {
                    const std::uint32_t candidate = std::min(up[c + 1] + 1, before[starts[c]] + tree_row[c]);
                    previous = std::min(candidate, previous + 1);
                    row[c + 1] = previous;
                }
                continue;
            }
            // The subtree of x starts the range: in the columns whose subtree
            // starts it too, the two roots are matched and the distance
            // between the subtrees is recorded.
            for (std::size_t c = 0; c < cols; ++c)
                row[c + 1] = std::min(up[c + 1] + 1, before[starts[c]] + tree_row[c]);
            for (std::uint32_t c : path)
                row[c + 1] = std::min(up[c + 1] + 1, up[c] + (same(x, a2 + c) ? 0u : 1u));
            std::uint32_t previous = row[0];
            for (std::size_t c = 1; c < width; ++c) {
                previous = std::min(row[c], previous + 1);
                row[c] = previous;
            }
            for (std::uint32_t c : path)
                tree_row[c] = row[c + 1];
        }
        cells_since_tick += std::uint64_t(b1 - a1 + 1) * (b2 - a2 + 1);
        if (cells_since_tick >= (1u << 20)) {
            cells_since_tick = 0;
            progress.check();
        }
        return fd[(b1 - a1 + 1) * width + (b2 - a2 + 1)];
    };

    const std::vector<std::uint32_t> roots1 = keyroots(left1), roots2 = keyroots(left2);
    for (std::uint32_t k1 : roots1)
        for (std::uint32_t k2 : roots2)
            // Passes over subtrees that start the forests on both sides are
            // part of the last pass.
            if (left1[k1] != 0 || left2[k2] != 0)
                pass(left1[k1], k1, left2[k2], k2);
    return pass(0, static_cast<std::uint32_t>(n1 - 1), 0, static_cast<std::uint32_t>(n2 - 1));
}

}  // namespace detail

// `left1` and `left2` must be valid forests (is_post_order_forest).
template <class Same>
std::uint32_t tree_edit_distance(std::span<const std::uint32_t> left1, std::span<const std::uint32_t> left2,
                                 Same &&same, io::ProgressHook &progress = io::no_progress()) {
    const std::uint64_t forward = detail::keyroot_cells(left1) * detail::keyroot_cells(left2);
    if (forward <= 4096 || left1.empty() || left2.empty())
        return detail::zhang_shasha(left1, left2, same, progress);
    const Mirrored m1 = mirror(left1), m2 = mirror(left2);
    const std::uint64_t backward = detail::keyroot_cells(m1.left) * detail::keyroot_cells(m2.left);
    if (forward <= backward)
        return detail::zhang_shasha(left1, left2, same, progress);
    auto mirrored_same = [&](std::uint32_t i, std::uint32_t j) { return same(m1.original[i], m2.original[j]); };
    return detail::zhang_shasha(std::span<const std::uint32_t>(m1.left), std::span<const std::uint32_t>(m2.left),
                                mirrored_same, progress);
}

}  // namespace korvo::trees
