#include "trees/edit_distance.hpp"

#include <algorithm>
#include <unordered_map>

namespace korvo::trees {

namespace detail {

BitColumns::BitColumns(std::size_t cols)
    : vp_((cols + 63) / 64, ~std::uint64_t(0)), vn_((cols + 63) / 64, 0),
      last_(std::uint64_t(1) << ((cols - 1) % 64)), distance_(cols) {}

std::size_t BitColumns::advance(const std::uint64_t *eq) {
    const std::size_t words = vp_.size();
    // Horizontal differences entering the top of each word: the distance
    // grows by one along the empty prefix of the second sequence.
    std::uint64_t hp_carry = 1, hn_carry = 0;
    for (std::size_t w = 0; w < words; ++w) {
        const std::uint64_t vp = vp_[w], vn = vn_[w];
        const std::uint64_t x = eq[w] | hn_carry;
        const std::uint64_t d0 = (((x & vp) + vp) ^ vp) | x | vn;
        std::uint64_t hp = vn | ~(d0 | vp);
        std::uint64_t hn = d0 & vp;
        const std::uint64_t hp_in = hp_carry, hn_in = hn_carry;
        if (w + 1 < words) {
            hp_carry = hp >> 63;
            hn_carry = hn >> 63;
        } else {
            hp_carry = (hp & last_) != 0;
            hn_carry = (hn & last_) != 0;
        }
        hp = (hp << 1) | hp_in;
        hn = (hn << 1) | hn_in;
        vp_[w] = hn | ~(d0 | hp);
        vn_[w] = hp & d0;
    }
    distance_ = distance_ + hp_carry - hn_carry;
    return distance_;
}

}  // namespace detail

std::size_t levenshtein(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, io::ProgressHook &progress) {
    // A common prefix and suffix cost nothing.
    while (!a.empty() && !b.empty() && a.front() == b.front()) {
        a = a.subspan(1);
        b = b.subspan(1);
    }
    while (!a.empty() && !b.empty() && a.back() == b.back()) {
        a = a.first(a.size() - 1);
        b = b.first(b.size() - 1);
    }
    // The shorter sequence makes the bit columns.
    if (a.size() < b.size())
        std::swap(a, b);
    if (b.empty())
        return a.size();
    const std::size_t words = (b.size() + 63) / 64;
    detail::BitColumns columns(b.size());
    std::size_t distance = b.size();

    // Symbols of b, numbered densely; rows of a whose symbol b lacks match
    // nothing.
    std::unordered_map<std::uint32_t, std::uint32_t> numbers;
    std::vector<std::uint32_t> b_numbers(b.size());
    for (std::size_t j = 0; j < b.size(); ++j)
        b_numbers[j] = numbers.emplace(b[j], static_cast<std::uint32_t>(numbers.size())).first->second;
    const std::size_t symbols = numbers.size();
    std::vector<std::uint32_t> a_numbers(a.size());
    const auto absent = static_cast<std::uint32_t>(symbols);
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto found = numbers.find(a[i]);
        a_numbers[i] = found == numbers.end() ? absent : found->second;
    }
    std::vector<std::uint64_t> none(words, 0);
    const std::size_t rows_per_tick = std::max<std::size_t>(1, (std::size_t(1) << 20) / words);
    auto ticking = [&](std::size_t i) {
        if (i % rows_per_tick == rows_per_tick - 1)
            progress.check();
    };

    if (symbols <= 256) {
        // Few symbols: one equality vector per symbol, made once.
        std::vector<std::uint64_t> eq(symbols * words, 0);
        for (std::size_t j = 0; j < b.size(); ++j)
            eq[b_numbers[j] * words + j / 64] |= std::uint64_t(1) << (j % 64);
        for (std::size_t i = 0; i < a.size(); ++i) {
            distance = columns.advance(a_numbers[i] == absent ? none.data() : eq.data() + a_numbers[i] * words);
            ticking(i);
        }
        return distance;
    }
    // Many symbols, each at few places: set a row's bits from the places of
    // its symbol and clear them again after the step.
    std::vector<std::uint32_t> first(symbols + 1, 0), places(b.size());
    for (std::uint32_t n : b_numbers)
        ++first[n + 1];
    for (std::size_t s = 0; s < symbols; ++s)
        first[s + 1] += first[s];
    {
        std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
        for (std::size_t j = 0; j < b.size(); ++j)
            places[fill[b_numbers[j]]++] = static_cast<std::uint32_t>(j);
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::uint32_t s = a_numbers[i];
        if (s == absent) {
            distance = columns.advance(none.data());
            ticking(i);
            continue;
        }
        for (std::uint32_t k = first[s]; k < first[s + 1]; ++k)
            none[places[k] / 64] |= std::uint64_t(1) << (places[k] % 64);
        distance = columns.advance(none.data());
        for (std::uint32_t k = first[s]; k < first[s + 1]; ++k)
            none[places[k] / 64] = 0;
        ticking(i);
    }
    return distance;
}

}  // namespace korvo::trees
