#include "metrics/ribes.hpp"

#include <algorithm>
#include <numeric>

namespace korvo::metrics {

namespace {

// Suffix array of `text` (symbols below `alphabet`) by prefix doubling with
// counting sorts, O(N log N); the text ends in a symbol found nowhere else in
// it, so suffixes that run out within a round's prefix are already apart.
std::vector<std::uint32_t> suffix_array(const std::vector<std::uint32_t> &text, std::uint32_t alphabet,
                                        std::vector<std::uint32_t> &rank) {
    std::size_t size = text.size();
    std::vector<std::uint32_t> order(size), by_second(size), next(size);
    std::vector<std::uint32_t> bucket(std::max<std::size_t>(alphabet, size) + 1);

    // Sorts by_second stably by rank into order.
    auto counting_sort = [&](std::size_t classes) {
        std::fill(bucket.begin(), bucket.begin() + static_cast<std::ptrdiff_t>(classes) + 1, 0u);
        for (std::size_t i = 0; i < size; ++i)
            ++bucket[rank[i] + 1];
        for (std::size_t c = 1; c <= classes; ++c)
            bucket[c] += bucket[c - 1];
        for (std::uint32_t i : by_second)
            order[bucket[rank[i]]++] = i;
    };

    rank.assign(text.begin(), text.end());
    std::iota(by_second.begin(), by_second.end(), 0u);
    counting_sort(alphabet);
    std::size_t classes = 0;
    next[order[0]] = 0;
    for (std::size_t x = 1; x < size; ++x)
        next[order[x]] = text[order[x]] == text[order[x - 1]] ? next[order[x - 1]] : static_cast<std::uint32_t>(++classes);
    rank.swap(next);
    ++classes;

    for (std::size_t step = 1; classes < size; step <<= 1) {
        // Ordered by the second half: those without one first, then the rest
        // in the order of the suffixes their second half starts.
        std::size_t p = 0;
        for (std::size_t i = size - step; i < size; ++i)
            by_second[p++] = static_cast<std::uint32_t>(i);
        for (std::uint32_t i : order)
            if (i >= step)
                by_second[p++] = static_cast<std::uint32_t>(i - step);
        counting_sort(classes);
        auto second = [&](std::uint32_t i) { return i + step < size ? std::int64_t(rank[i + step]) : -1; };
        classes = 0;
        next[order[0]] = 0;
        for (std::size_t x = 1; x < size; ++x) {
            std::uint32_t a = order[x - 1], b = order[x];
            if (rank[a] != rank[b] || second(a) != second(b))
                ++classes;
            next[b] = static_cast<std::uint32_t>(classes);
        }
        rank.swap(next);
        ++classes;
    }
    return order;
}

// lcp[x]: common prefix length of the suffixes ranked x - 1 and x (Kasai).
std::vector<std::uint32_t> common_prefixes(const std::vector<std::uint32_t> &text,
                                           const std::vector<std::uint32_t> &order,
                                           const std::vector<std::uint32_t> &rank) {
    std::size_t size = text.size();
    std::vector<std::uint32_t> lcp(size, 0);
    std::size_t h = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (rank[i] == 0) {
            h = 0;
            continue;
        }
        std::size_t j = order[rank[i] - 1];
        while (i + h < size && j + h < size && text[i + h] == text[j + h])
            ++h;
        lcp[rank[i]] = static_cast<std::uint32_t>(h);
        if (h > 0)
            --h;
    }
    return lcp;
}

// What decides the contexts starting at one hypothesis position: a context
// of length k taken there occurs once in the hypothesis when k > in_hyp, at
// least once in the reference when k <= best_ref, at least twice when
// k <= second_ref, and the reference occurrence sharing the longest prefix
// starts at ref_start.
struct Figures {
    std::uint32_t in_hyp = 0;
    std::uint32_t best_ref = 0;
    std::uint32_t second_ref = 0;
    std::int64_t ref_start = UNALIGNED;
};

// The figures of every position of `hyp`, from the suffix array of
// hyp, separator, ref, end. Among the suffixes of one kind, the one nearest
// in suffix order shares the longest prefix, and the second nearest on a side
// shares the minimum of the nearest's figure and the nearest's own figure
// with its neighbour, so two sweeps suffice.
std::vector<Figures> context_figures(std::span<const std::uint32_t> hyp, std::span<const std::uint32_t> ref,
                                     std::uint32_t alphabet) {
    std::size_t m = hyp.size(), r = ref.size();
    std::vector<std::uint32_t> text;
    text.reserve(m + r + 2);
    text.insert(text.end(), hyp.begin(), hyp.end());
    text.push_back(alphabet);
    text.insert(text.end(), ref.begin(), ref.end());
    text.push_back(alphabet + 1);
    std::size_t size = text.size();

    std::vector<std::uint32_t> rank;
    std::vector<std::uint32_t> order = suffix_array(text, alphabet + 2, rank);
    std::vector<std::uint32_t> lcp = common_prefixes(text, order, rank);

    enum Kind : std::uint8_t { OTHER, HYP, REF };
    auto kind = [&](std::size_t x) {
        std::size_t at = order[x];
        if (at < m)
            return HYP;
        if (at > m && at < m + 1 + r)
            return REF;
        return OTHER;
    };

    constexpr std::uint32_t UNBOUNDED = UINT32_MAX;
    std::vector<Figures> figures(m);
    std::vector<std::uint32_t> ref_neighbour(size, 0);

    // One sweep over the suffix order, upward (neighbours ranked below) or
    // downward (ranked above); the second merges into the first's figures.
    auto sweep = [&](bool upward) {
        bool seen_hyp = false, seen_ref = false;
        std::uint32_t since_hyp = 0, since_ref = 0;
        std::size_t last_ref = 0;
        for (std::size_t n = 0; n < size; ++n) {
            std::size_t x = upward ? n : size - 1 - n;
            if (n > 0) {
                std::uint32_t between = upward ? lcp[x] : lcp[x + 1];
                since_hyp = std::min(since_hyp, between);
                since_ref = std::min(since_ref, between);
            }
            std::uint32_t nearest_ref = seen_ref ? since_ref : 0;
            Kind k = kind(x);
            if (k == HYP) {
                Figures &f = figures[order[x]];
                std::uint32_t second = seen_ref ? std::min(since_ref, ref_neighbour[last_ref]) : 0;
                f.in_hyp = std::max(f.in_hyp, seen_hyp ? since_hyp : 0);
                std::uint32_t other_best = f.best_ref;
                f.second_ref = std::max({f.second_ref, std::min(other_best, nearest_ref), second});
                if (nearest_ref > other_best) {
                    f.best_ref = nearest_ref;
                    f.ref_start = static_cast<std::int64_t>(order[last_ref]) - static_cast<std::int64_t>(m + 1);
                }
                seen_hyp = true;
                since_hyp = UNBOUNDED;
            } else if (k == REF) {
                ref_neighbour[x] = nearest_ref;
                seen_ref = true;
                last_ref = x;
                since_ref = UNBOUNDED;
            }
        }
    };
    sweep(true);
    sweep(false);
    return figures;
}

}  // namespace

std::vector<std::int64_t> align_words(std::span<const std::uint32_t> hyp, std::span<const std::uint32_t> ref,
                                      bool contexts_comparable) {
    std::size_t m = hyp.size(), r = ref.size();
    std::uint32_t alphabet = 0;
    for (std::uint32_t id : hyp)
        alphabet = std::max(alphabet, id + 1);
    for (std::uint32_t id : ref)
        alphabet = std::max(alphabet, id + 1);

    std::vector<std::uint32_t> in_hyp(alphabet, 0), in_ref(alphabet, 0);
    std::vector<std::int64_t> first_in_ref(alphabet, UNALIGNED);
    for (std::uint32_t id : hyp)
        ++in_hyp[id];
    for (std::size_t p = 0; p < r; ++p) {
        if (in_ref[ref[p]]++ == 0)
            first_in_ref[ref[p]] = static_cast<std::int64_t>(p);
    }

    std::vector<std::int64_t> orders(m, UNALIGNED);
    // Words unique in both are placed directly; a word the reference lacks
    // has no context in it either; the rest need a context search, which
    // needs at least one length to try and contexts the reference can hold.
    bool search = false;
    for (std::size_t i = 0; i < m; ++i) {
        std::uint32_t w = hyp[i];
        if (in_hyp[w] == 1 && in_ref[w] == 1)
            orders[i] = first_in_ref[w];
        else if (in_ref[w] > 0)
            search = true;
    }
    if (!search || m < 3 || !contexts_comparable)
        return orders;

    std::vector<std::uint32_t> hyp_reversed(hyp.rbegin(), hyp.rend());
    std::vector<std::uint32_t> ref_reversed(ref.rbegin(), ref.rend());
    std::vector<Figures> right = context_figures(hyp, ref, alphabet);
    std::vector<Figures> left = context_figures(hyp_reversed, ref_reversed, alphabet);

    const std::size_t last = m - 1;  // longest context length tried
    constexpr std::size_t NONE = SIZE_MAX;
    for (std::size_t i = 0; i < m; ++i) {
        std::uint32_t w = hyp[i];
        if ((in_hyp[w] == 1 && in_ref[w] == 1) || in_ref[w] == 0)
            continue;
        const Figures &f = right[i];
        const Figures &g = left[m - 1 - i];
        // The right context of length L is min(L, rest) long; the left one
        // exists up to L = i + 1 and is empty beyond.
        const std::size_t rest = m - i;
        const std::size_t left_end = std::min(i + 1, last);

        std::size_t first = NONE;
        auto consider = [&](std::size_t length, std::size_t limit) {
            if (length <= limit)
                first = std::min(first, length);
        };
        std::size_t right_low = std::max<std::size_t>(f.in_hyp, f.second_ref) + 1;
        // Right context unique in both, while it grows and once it is cut off.
        consider(std::max<std::size_t>(2, right_low), std::min<std::size_t>({rest, last, f.best_ref}));
        if (right_low <= rest && rest <= f.best_ref)
            consider(std::max<std::size_t>(2, rest + 1), last);
        // Left context unique in both.
        std::size_t left_low = std::max<std::size_t>(g.in_hyp, g.second_ref) + 1;
        consider(std::max<std::size_t>(2, left_low), std::min<std::size_t>(left_end, g.best_ref));
        // Neither context in the reference. Beyond left_end the left context
        // is empty and occurs at every reference position, and the reference
        // is not empty here (it holds the word).
        if (rest > f.best_ref)
            consider(std::max<std::size_t>({2, std::size_t(f.best_ref) + 1, std::size_t(g.best_ref) + 1}), left_end);
        if (first == NONE)
            continue;

        std::size_t k = std::min(first, rest);
        if (k >= right_low && k <= f.best_ref)
            orders[i] = f.ref_start;
        else if (first <= i + 1 && first >= left_low && first <= g.best_ref)
            orders[i] = static_cast<std::int64_t>(r) - 1 - g.ref_start;
    }
    return orders;
}

std::uint64_t ascending_pairs(std::span<const std::int64_t> orders) {
    std::size_t n = orders.size();
    std::uint64_t count = 0;
    if (n <= 64) {
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = a + 1; b < n; ++b)
                count += orders[a] < orders[b];
        return count;
    }
    // Fenwick tree over the positions seen so far: how many are smaller.
    std::int64_t top = 0;
    for (std::int64_t v : orders)
        top = std::max(top, v + 1);
    std::vector<std::uint64_t> tree(static_cast<std::size_t>(top) + 1, 0);
    for (std::int64_t v : orders) {
        for (std::int64_t j = v; j > 0; j -= j & -j)
            count += tree[static_cast<std::size_t>(j)];
        for (std::int64_t j = v + 1; j <= top; j += j & -j)
            ++tree[static_cast<std::size_t>(j)];
    }
    return count;
}

double kendalls_tau(std::span<const std::int64_t> orders) {
    std::size_t n = orders.size();
    if (n == 0)
        return 0.0;
    if (n == 1)
        return 1.0;
    double pairs = static_cast<double>(std::uint64_t(n) * (n - 1)) / 2.0;
    return static_cast<double>(ascending_pairs(orders)) / pairs;
}

double word_order_score(std::span<const std::uint32_t> hyp, std::span<const std::uint32_t> ref,
                        bool contexts_comparable) {
    std::vector<std::int64_t> orders = align_words(hyp, ref, contexts_comparable);
    std::erase(orders, UNALIGNED);
    return kendalls_tau(orders);
}

}  // namespace korvo::metrics
