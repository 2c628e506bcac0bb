// Ordered trees (and forests: trees side by side) numbered in post order.
//
// A forest of N nodes is described by its post-order `left` array: left[k] is
// the smallest index in the subtree of node k (k itself for a leaf), so that
// subtree occupies exactly the indexes left[k]..k. Everything here walks with
// explicit stacks; depth costs memory, never call stack.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace korvo::trees {

struct PostOrder {
    // pre[k]: the pre-order position of the node numbered k in post order.
    std::vector<std::uint32_t> pre;
    std::vector<std::uint32_t> left;
};

// Numbers in post order the forest whose nodes, in pre-order, have the given
// numbers of children. Throws std::invalid_argument when the counts do not
// describe whole trees.
PostOrder post_order_from_arity(std::span<const std::uint32_t> arity);

// Whether `left` is the post-order left array of some forest: every left[k]
// is at most k, and the subtrees nest (each lies inside any other subtree it
// meets).
bool is_post_order_forest(std::span<const std::uint32_t> left);

// The same forest with the children of every node, and the trees, in reverse
// order. original[m] is the index in `left` of the node numbered m in the
// mirrored forest. `left` must be a valid forest.
struct Mirrored {
    std::vector<std::uint32_t> original;
    std::vector<std::uint32_t> left;
};
Mirrored mirror(std::span<const std::uint32_t> left);

}  // namespace korvo::trees
