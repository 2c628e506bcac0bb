#include "trees/post_order.hpp"

#include <limits>
#include <stdexcept>

namespace korvo::trees {

namespace {
constexpr std::uint32_t UNSET = std::numeric_limits<std::uint32_t>::max();
}

PostOrder post_order_from_arity(std::span<const std::uint32_t> arity) {
    PostOrder order;
    order.pre.reserve(arity.size());
    order.left.reserve(arity.size());
    struct Frame {
        std::uint32_t pre;
        std::uint32_t remaining;
        std::uint32_t left;
    };
    std::vector<Frame> open;
    for (std::uint32_t p = 0; p < arity.size(); ++p) {
        if (arity[p] > 0) {
            open.push_back({p, arity[p], UNSET});
            continue;
        }
        auto finished = static_cast<std::uint32_t>(order.pre.size());
        order.pre.push_back(p);
        order.left.push_back(finished);
        // A finished subtree may finish its parent, and so on up.
        std::uint32_t child_left = finished;
        while (!open.empty()) {
            Frame &parent = open.back();
            if (parent.left == UNSET)
                parent.left = child_left;
            if (--parent.remaining > 0)
                break;
            order.pre.push_back(parent.pre);
            order.left.push_back(parent.left);
            child_left = parent.left;
            open.pop_back();
        }
    }
    if (!open.empty())
        throw std::invalid_argument("child counts end inside a tree");
    return order;
}

namespace {

// Runs over the forest, calling on_node(k, first, last) for each node with the
// range [first, last) of its children in `roots` order; returns the roots.
template <class OnNode>
bool walk_subtrees(std::span<const std::uint32_t> left, std::vector<std::uint32_t> &roots, OnNode &&on_node) {
    roots.clear();
    for (std::uint32_t k = 0; k < left.size(); ++k) {
        const std::uint32_t l = left[k];
        if (l > k)
            return false;
        // The subtrees finished so far cover 0..k-1 side by side; those that
        // start at or after l must be exactly the children of k.
        std::size_t first = roots.size();
        std::uint32_t start = k;
        while (first > 0 && left[roots[first - 1]] >= l) {
            --first;
            start = left[roots[first]];
        }
        if (start != l)
            return false;
        on_node(k, std::span<const std::uint32_t>(roots).subspan(first));
        roots.resize(first);
        roots.push_back(k);
    }
    return true;
}

}  // namespace

bool is_post_order_forest(std::span<const std::uint32_t> left) {
    std::vector<std::uint32_t> roots;
    return walk_subtrees(left, roots, [](std::uint32_t, std::span<const std::uint32_t>) {});
}

Mirrored mirror(std::span<const std::uint32_t> left) {
    const auto n = static_cast<std::uint32_t>(left.size());
    // Children of each node in compressed rows.
    std::vector<std::uint32_t> child_start(n + 1, 0);
    std::vector<std::uint32_t> children;
    children.reserve(n);
    std::vector<std::uint32_t> roots;
    bool valid = walk_subtrees(left, roots, [&](std::uint32_t k, std::span<const std::uint32_t> below) {
        child_start[k] = static_cast<std::uint32_t>(children.size());
        children.insert(children.end(), below.begin(), below.end());
    });
    if (!valid)
        throw std::invalid_argument("not a post-order forest");
    child_start[n] = static_cast<std::uint32_t>(children.size());
    // Children were stored when their parent finished, in parent order, so
    // each node's row ends where the next finished node's row starts.
    Mirrored out;
    out.original.reserve(n);
    out.left.reserve(n);
    struct Frame {
        std::uint32_t node;
        std::uint32_t next;  // children still to visit: those before `next` in the row
        std::uint32_t left;
    };
    std::vector<Frame> stack;
    for (auto r = roots.size(); r-- > 0;) {
        stack.push_back({roots[r], child_start[roots[r] + 1], UNSET});
        while (!stack.empty()) {
            Frame &top = stack.back();
            if (top.next > child_start[top.node]) {
                std::uint32_t child = children[--top.next];
                stack.push_back({child, child_start[child + 1], UNSET});
                continue;
            }
            auto m = static_cast<std::uint32_t>(out.original.size());
            std::uint32_t own_left = top.left == UNSET ? m : top.left;
            out.original.push_back(top.node);
            out.left.push_back(own_left);
            stack.pop_back();
            if (!stack.empty() && stack.back().left == UNSET)
                stack.back().left = own_left;
        }
    }
    return out;
}

}  // namespace korvo::trees
