/*
 * Checks the word alignment and n-gram scores against slow but direct versions of the same rules,
 * and against figures small enough to work out by hand. literal_alignment and literal_match give
 * the expected results for random sentences, where small alphabets force many repeated words.
 * Generators are seeded with constants, so a failing round comes up again on the next run. A
 * separate case with 20000 equal words covers input on which the direct search would be far too
 * slow.
 */
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "check.hpp"
#include "metrics/bleu.hpp"
#include "metrics/ribes.hpp"

using namespace korvo::metrics;
using Ids = std::vector<std::uint32_t>;

namespace {

// Word by word, as the scoring rules read: unique words, then context
// lengths 2, 3, ... with four occurrence searches each.
std::vector<std::int64_t> occurrences(const Ids &context, const Ids &target) {
    std::vector<std::int64_t> found;
    for (std::size_t left = 0; left < target.size(); ++left) {
        // Keeps the comparison inside the target. An empty context passes and matches at each
        // position, which literal_alignment relies on.
        if (left + context.size() > target.size())
            continue;
        if (std::equal(context.begin(), context.end(), target.begin() + left))
            found.push_back(static_cast<std::int64_t>(left));
    }
    return found;
}

std::vector<std::int64_t> literal_alignment(const Ids &hyp, const Ids &ref) {
    std::vector<std::int64_t> orders;
    auto count = [](const Ids &s, std::uint32_t w) { return std::count(s.begin(), s.end(), w); };
    std::int64_t m = hyp.size();
    for (std::int64_t i = 0; i < m; ++i) {
        std::uint32_t w = hyp[i];
        // A word found once on both sides needs no context, and its position in the reference is
        // taken directly.
        if (count(hyp, w) == 1 && count(ref, w) == 1) {
            orders.push_back(std::find(ref.begin(), ref.end(), w) - ref.begin());
            continue;
        }
        // Stops short of m, so the whole sentence is never tried as a context; two equal copies of
        // "aa" therefore place nothing.
        for (std::int64_t length = 2; length < m; ++length) {
            Ids right(hyp.begin() + i, hyp.begin() + std::min(m, i + length));
            // Stays empty when too few words precede i. It then matches at all positions of hyp,
            // at least 3 here, so it never counts as unique, and it keeps the loop going as long
            // as ref has words.
            Ids left;
            if (i - length + 1 >= 0)
                left.assign(hyp.begin() + (i - length + 1), hyp.begin() + i + 1);
            auto rh = occurrences(right, hyp), rr = occurrences(right, ref);
            auto lh = occurrences(left, hyp), lr = occurrences(left, ref);
            if (rh.size() == 1 && rr.size() == 1) {
                orders.push_back(rr[0]);
                break;
            }
            if (lh.size() == 1 && lr.size() == 1) {
                // The match gives where the context starts, but the word is its last: in "abxcb"
                // against "cbabx" the final b has left context "cb", found at 0, so it goes to 0 +
                // 2 - 1 = 1.
                orders.push_back(lr[0] + length - 1);
                break;
            }
            // Longer contexts contain these, so once neither occurs in the reference no greater
            // length can match.
            if (rr.empty() && lr.empty())
                break;
        }
    }
    return orders;
}

std::vector<std::int64_t> placed(const Ids &hyp, const Ids &ref) {
    // literal_alignment lists only the words it could place, so the markers have to go before the
    // two can be compared.
    auto orders = align_words(hyp, ref, true);
    std::erase(orders, UNALIGNED);
    return orders;
}

NgramMatch literal_match(const Ids &ref, const Ids &hyp, std::size_t n) {
    std::map<Ids, std::uint64_t> in_ref, in_hyp;
    // Written as a sum because size minus n would wrap around for sentences shorter than n.
    for (std::size_t p = 0; p + n <= ref.size(); ++p)
        ++in_ref[Ids(ref.begin() + p, ref.begin() + p + n)];
    for (std::size_t p = 0; p + n <= hyp.size(); ++p)
        ++in_hyp[Ids(hyp.begin() + p, hyp.begin() + p + n)];
    NgramMatch match;
    for (auto &[gram, c] : in_hyp) {
        match.total += c;
        // Clips each n-gram to its count in the reference; a missing one is inserted with 0 and
        // adds nothing.
        match.correct += std::min(c, in_ref[gram]);
    }
    return match;
}

Ids random_sentence(std::mt19937 &rng, std::size_t max_len, std::uint32_t alphabet) {
    std::size_t len = std::uniform_int_distribution<std::size_t>(0, max_len)(rng);
    Ids s(len);
    for (auto &t : s)
        t = std::uniform_int_distribution<std::uint32_t>(0, alphabet - 1)(rng);
    return s;
}

// a=0 b=1 c=2 ...
Ids words(const char *letters) {
    Ids s;
    for (const char *p = letters; *p; ++p)
        if (*p != ' ')
            s.push_back(static_cast<std::uint32_t>(*p - 'a'));
    return s;
}

}  // namespace

TEST(alignment_worked_examples) {
    // the cat saw the dog / the dog saw the cat: t=0 c=1 s=2 d=3
    Ids hyp{0, 1, 2, 0, 3}, ref{0, 3, 2, 0, 1};
    CHECK(placed(hyp, ref) == (std::vector<std::int64_t>{3, 4, 2, 0, 1}));
    // Of the 10 pairs in 3 4 2 0 1 only (3,4) and (0,1) ascend, hence 2/10.
    CHECK_EQ(word_order_score(hyp, ref, true), 0.2);
    // a b x c b / c b a b x: the last b by its left context c b.
    CHECK(placed(words("abxcb"), words("cbabx")) == (std::vector<std::int64_t>{2, 3, 4, 0, 1}));
    CHECK_EQ(word_order_score(words("abxcb"), words("cbabx"), true), 0.4);
    // b w x w c / b w c: both w at 1, x nowhere.
    CHECK(placed(words("bwxwc"), words("bwc")) == (std::vector<std::int64_t>{0, 1, 1, 2}));
    // The pairs of 0 1 1 2 ascend in 5 of 6 cases, as the two equal positions do not count.
    CHECK_EQ(word_order_score(words("bwxwc"), words("bwc"), true), 0.8333333333333334);
    CHECK_EQ(word_order_score(words("abc"), words("cba"), true), 0.0);
    CHECK_EQ(word_order_score(words("aa"), words("aa"), true), 0.0);
    // A single word has no pairs to compare, yet a perfect match scores 1.
    CHECK_EQ(word_order_score(words("a"), words("a"), true), 1.0);
    CHECK_EQ(word_order_score(Ids{}, Ids{}, true), 0.0);
}

TEST(alignment_matches_the_literal_rules_on_random_sentences) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        std::uint32_t alphabet = 1 + round % 4;
        Ids hyp = random_sentence(rng, 12, alphabet), ref = random_sentence(rng, 12, alphabet);
        auto expected = literal_alignment(hyp, ref);
        auto got = placed(hyp, ref);
        // Reports the first difference and stops, since one fault could otherwise fail thousands
        // of rounds.
        if (got != expected) {
            CHECK(got == expected);
            return;
        }
    }
}

TEST(contexts_of_another_sequence_kind_never_match) {
    // Only words unique in both sentences are placed.
    CHECK(align_words(words("abab"), words("abab"), false) ==
          (std::vector<std::int64_t>{UNALIGNED, UNALIGNED, UNALIGNED, UNALIGNED}));
    // The words a and c are unique and go to 2 and 1. With the flag set, b could be placed too:
    // its right context "bc" occurs once in each sentence.
    CHECK(align_words(words("abcb"), words("bcab"), false) ==
          (std::vector<std::int64_t>{2, UNALIGNED, 1, UNALIGNED}));
}

TEST(repetitive_sentences_stay_fast) {
    // 20000 copies of one word: no context is ever unique, every length is
    // tried in principle; the placement is found from the figures.
    Ids same(20000, 0);
    auto orders = align_words(same, same, true);
    CHECK_EQ(std::count(orders.begin(), orders.end(), UNALIGNED), 20000L);
    Ids two = same;
    // Splits the zeros into runs of 10000 and 9999, so the first word becomes unique at context
    // length 10000, which fits only at position 0.
    two[10000] = 1;
    auto placed_two = align_words(two, two, true);
    CHECK_EQ(placed_two[10000], std::int64_t(10000));
    CHECK_EQ(placed_two[0], std::int64_t(0));
}

TEST(ascending_pairs_counts_strictly_ascending_pairs) {
    std::mt19937 rng(3);
    // With 21 possible values, the lists of 64 and more must hold ties, which tell strict from
    // non-strict counting.
    for (std::size_t n : {0, 1, 2, 10, 64, 65, 300}) {
        std::vector<std::int64_t> v(n);
        for (auto &x : v)
            x = std::uniform_int_distribution<int>(0, 20)(rng);
        std::uint64_t expected = 0;
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = a + 1; b < n; ++b)
                expected += v[a] < v[b];
        CHECK_EQ(ascending_pairs(v), expected);
    }
}

TEST(clipped_matches_match_counted_ngrams) {
    std::mt19937 rng(11);
    for (int round = 0; round < 5000; ++round) {
        std::uint32_t alphabet = 1 + round % 5;
        Ids ref = random_sentence(rng, 15, alphabet), hyp = random_sentence(rng, 15, alphabet);
        std::size_t order = 1 + round % 6;
        auto matches = clipped_matches(ref, hyp, order);
        // Orders longer than the hypothesis have no n-grams and get no entry, so an empty
        // hypothesis gives an empty result.
        CHECK_EQ(matches.size(), std::min(order, hyp.size()));
        for (std::size_t n = 1; n <= matches.size(); ++n) {
            NgramMatch expected = literal_match(ref, hyp, n);
            if (matches[n - 1].correct != expected.correct || matches[n - 1].total != expected.total) {
                CHECK_EQ(matches[n - 1].correct, expected.correct);
                CHECK_EQ(matches[n - 1].total, expected.total);
                return;
            }
        }
    }
}

TEST(bleu_arithmetic) {
    // a a a a against a: clipped unigram precision 1/4.
    CHECK_EQ(ngram_precision(clipped_matches(words("a"), words("aaaa"), 1)[0], false), 0.25);
    CHECK_EQ(ngram_precision({0, 0}, true), 0.0);
    // Smoothing adds one to both counts, (0 + 1) / (2 + 1), but the line above shows that a total
    // of 0 stays at 0 and does not become 1/1.
    CHECK_EQ(ngram_precision({0, 2}, true), 1.0 / 3.0);
    CHECK_EQ(brevity_penalty(3, 3), 1.0);
    // The reference length comes first: exp(1 - 4/2) = exp(-1).
    CHECK_EQ(brevity_penalty(4, 2), std::exp(-1.0));
    CHECK_THROWS(EmptyHypothesis, brevity_penalty(1, 0));
    double both[] = {1.0, 1.0};
    CHECK_EQ(bleu_score(both, 2, brevity_penalty(4, 2)), 0.36787944117144233);
    // Two precisions for order 4 mean that the longer n-grams are missing, which makes the score
    // 0.
    CHECK_EQ(bleu_score(both, 4, 1.0), 0.0);
    double smoothed[] = {1.0, 1.0 / 3.0};
    // The geometric mean of 1 and 1/3 is the square root of 1/3.
    CHECK_EQ(bleu_score(smoothed, 2, 1.0), 0.5773502691896257);
}
