#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "align/cell_finder.hpp"
#include "align/em.hpp"
#include "align/huge_pages.hpp"
#include "align/numeric.hpp"
#include "align/outputs.hpp"
#include "align/tables.hpp"
#include "align/training.hpp"
#include "align/writers.hpp"
#include "text/float_repr.hpp"
#include "threads/workers.hpp"
#include "check.hpp"

using namespace korvo::align;

namespace {

// A corpus built from id lists, kept alive with its view.
struct Corpus {
    std::vector<uint32_t> src, trg;
    std::vector<uint64_t> so{0}, to{0};
    uint32_t ms = 0, mt = 0;
    Corpus() = default;
    Corpus(std::initializer_list<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> pairs) {
        for (auto &[s, t] : pairs) add(s, t);
    }
    void add(const std::vector<uint32_t> &s, const std::vector<uint32_t> &t) {
        src.insert(src.end(), s.begin(), s.end());
        trg.insert(trg.end(), t.begin(), t.end());
        so.push_back(src.size());
        to.push_back(trg.size());
        ms = std::max<uint32_t>(ms, static_cast<uint32_t>(s.size()));
        mt = std::max<uint32_t>(mt, static_cast<uint32_t>(t.size()));
    }
    PairsView view() const { return {{src, so}, {trg, to}}; }
};

struct StringSink : Sink {
    std::string text;
    void write(std::string_view t) override { text += t; }
};

struct Named : Words {
    std::vector<std::string> s, t;
    uint32_t src_size() const override { return static_cast<uint32_t>(s.size()); }
    std::string_view src(uint32_t id) const override { return s[id]; }
    std::string_view trg(uint32_t id) const override { return t[id]; }
};

Progress quiet;

TransTable table(const Corpus &c, uint32_t vs, uint32_t vt, double value) {
    return TransTable::constant(cooccurrence_pattern(c.view(), vs, vt), value);
}

// One E-step and M-step of Model 2 over `c`.
void model2_step(const Corpus &c, TransTable &t, AlignTable &a) {
    TransTable counts;
    AlignTable ac(c.ms, c.mt, AlignTable::Base::Zero);
    expect_model2(c.view(), t, a, counts, ac, quiet);
    maximize_trans(counts, t);
    maximize_align(ac, a);
}

}  // namespace

TEST(shortest_text_follows_the_host_float_text) {
    CHECK_EQ(korvo::text::float_repr(0.5), std::string("0.5"));
    CHECK_EQ(korvo::text::float_repr(1.0), std::string("1.0"));
    CHECK_EQ(korvo::text::float_repr(0.0), std::string("0.0"));
    CHECK_EQ(korvo::text::float_repr(2.0), std::string("2.0"));
    CHECK_EQ(korvo::text::float_repr(0.00001), std::string("1e-05"));
    CHECK_EQ(korvo::text::float_repr(2.5e16), std::string("2.5e+16"));
    CHECK_EQ(korvo::text::float_repr(1e16), std::string("1e+16"));
    CHECK_EQ(korvo::text::float_repr(123456789012345.0), std::string("123456789012345.0"));
    CHECK_EQ(korvo::text::float_repr(0.0001), std::string("0.0001"));
    CHECK_EQ(korvo::text::float_repr(single(0.0001)), std::string("9.999999747378752e-05"));
    CHECK_EQ(korvo::text::float_repr(single(0.1)), std::string("0.10000000149011612"));
    CHECK_EQ(korvo::text::float_repr(single(0.001)), std::string("0.0010000000474974513"));
    CHECK_EQ(korvo::text::float_repr(-1.5e-300), std::string("-1.5e-300"));
    CHECK_EQ(korvo::text::float_repr(std::numeric_limits<double>::infinity()), std::string("inf"));
    CHECK_EQ(korvo::text::float_repr(-std::numeric_limits<double>::infinity()), std::string("-inf"));
    CHECK_EQ(korvo::text::float_repr(std::nan("")), std::string("nan"));
}

TEST(fixed_form_rounds_the_exact_value) {
    std::string s;
    append_fixed(s, single(1.0 / 3), 8);
    CHECK_EQ(s, std::string("0.33333334"));
    s.clear();
    append_fixed(s, 2.675, 2);
    CHECK_EQ(s, std::string("2.67"));
    s.clear();
    append_fixed(s, 1.0, 8);
    CHECK_EQ(s, std::string("1.00000000"));
    s.clear();
    append_fixed(s, -std::nan(""), 2);
    CHECK_EQ(s, std::string("nan"));
}

TEST(pairwise_sums_agree_on_sparse_and_prefix_runs) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    for (int trial = 0; trial < 200; ++trial) {
        std::size_t n = 1 + rng() % 1500;
        std::vector<double> dense(n, 0.0), vals;
        std::vector<uint32_t> cols;
        for (std::size_t i = 0; i < n; ++i)
            if (rng() % 3 == 0) {
                dense[i] = u(rng) * std::pow(10.0, static_cast<int>(rng() % 12) - 6);
                cols.push_back(static_cast<uint32_t>(i));
                vals.push_back(dense[i]);
            }
        CHECK_EQ(pairwise_sum_sparse(cols, vals.data(), n), pairwise_sum(dense.data(), n));
        std::size_t k = rng() % (n + 1);
        std::vector<double> prefix(dense.begin(), dense.begin() + static_cast<long>(k));
        prefix.resize(n, 0.0);
        CHECK_EQ(pairwise_sum_prefix(dense.data(), k, n), pairwise_sum(prefix.data(), n));
    }
}

namespace {

// NumPy's pairwise sum as its reduction loop states it, over every value of
// a dense array.
double numpy_pairwise(const std::vector<double> &a, std::size_t from, std::size_t n) {
    double res = 0.;
    if (n < 8) {
        for (std::size_t i = from; i < from + n; ++i) res += a[i];
        return res;
    }
    if (n > 128) {
        std::size_t n2 = n / 2;
        n2 -= n2 % 8;
        return numpy_pairwise(a, from, n2) + numpy_pairwise(a, from + n2, n - n2);
    }
    std::vector<double> r(a.begin() + static_cast<long>(from), a.begin() + static_cast<long>(from) + 8);
    std::size_t i = 8;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) r[k] += a[from + i + k];
    res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[from + i];
    return res;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

}  // namespace

TEST(pairwise_sums_follow_numpy_order_on_dense_sparse_and_prefix_runs) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (std::size_t n : {127, 128, 129, 135, 136, 255, 256, 257, 1000, 1027, 4096, 5003}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        // Magnitudes far apart, so that another order rounds otherwise.
        std::vector<double> values(n);
        for (double &v : values) v = u(rng) * std::pow(10.0, static_cast<int>(rng() % 16) - 8);
        CHECK_EQ(bits(pairwise_sum(values.data(), n)), bits(numpy_pairwise(values, 0, n)));
        for (std::size_t nonzero : {std::size_t(0), std::size_t(1), n / 3, n ? n - 1 : 0, n, n + 5}) {
            std::vector<double> prefix(values.begin(), values.begin() + static_cast<long>(std::min(nonzero, n)));
            prefix.resize(n, 0.0);
            CHECK_EQ(bits(pairwise_sum_prefix(values.data(), nonzero, n)), bits(numpy_pairwise(prefix, 0, n)));
        }
        for (unsigned every : {0u, 1u, 3u, 17u}) {
            std::vector<double> dense(n, 0.0), vals;
            std::vector<uint32_t> cols;
            for (std::size_t i = 0; i < n; ++i)
                if (every && i % every == 0) {
                    dense[i] = values[i];
                    cols.push_back(static_cast<uint32_t>(i));
                    vals.push_back(values[i]);
                }
            CHECK_EQ(bits(pairwise_sum_sparse(cols, vals.data(), n)), bits(numpy_pairwise(dense, 0, n)));
        }
        // A lone value, -0.0 among them, which the zeros around it turn to +0.0.
        if (n)
            for (double lone : {-0.0, values[n / 2]}) {
                std::vector<double> dense(n, 0.0);
                dense[n / 2] = lone;
                const std::vector<uint32_t> cols{static_cast<uint32_t>(n / 2)};
                CHECK_EQ(bits(pairwise_sum_sparse(cols, &lone, n)), bits(numpy_pairwise(dense, 0, n)));
            }
    }
}

TEST(pairwise_sums_of_long_sparse_rows_follow_numpy_order) {
    // Rows as long as a vocabulary, their values scattered, in runs, or only
    // a few, as a count table's rows hold them; -0.0 among them.
    std::mt19937 rng(13);
    std::uniform_real_distribution<double> u(-1, 1);
    struct Case {
        std::size_t n;
        unsigned one_in;  // a position holds a value with chance 1 / one_in
        std::size_t run;  // values come in runs of this length
    };
    for (const Case &c : {Case{50000, 2, 1}, Case{50000, 50, 1}, Case{50000, 5000, 1}, Case{50000, 25000, 1},
                          Case{50000, 40, 37}, Case{4097, 3, 200}, Case{129, 60, 1}, Case{1000, 1, 1}}) {
        for (int trial = 0; trial < 5; ++trial) {
            std::vector<double> dense(c.n, 0.0), vals;
            std::vector<uint32_t> cols;
            for (std::size_t i = 0; i < c.n;) {
                if (rng() % c.one_in) {
                    ++i;
                    continue;
                }
                for (std::size_t end = std::min(c.n, i + c.run); i < end; ++i) {
                    double v = -0.0;
                    if (rng() % 50 != 0) {
                        const double mantissa = u(rng);
                        v = mantissa * std::pow(10.0, static_cast<int>(rng() % 16) - 8);
                    }
                    dense[i] = v;
                    cols.push_back(static_cast<uint32_t>(i));
                    vals.push_back(v);
                }
            }
            CHECK_EQ(bits(pairwise_sum_sparse(cols, vals.data(), c.n)), bits(numpy_pairwise(dense, 0, c.n)));
            // The same values every other slot, as beside a table's counts.
            std::vector<double> strided(2 * vals.size(), 7.0);
            for (std::size_t k = 0; k < vals.size(); ++k) strided[2 * k] = vals[k];
            CHECK_EQ(bits(pairwise_sum_sparse(cols, strided.data(), c.n, 2)), bits(numpy_pairwise(dense, 0, c.n)));
        }
    }
}

TEST(a_pattern_row_holds_the_target_words_of_its_source_word_once_in_order) {
    // Source words from very frequent to rare over many target words, so
    // that rows range from most of the columns to a handful, each word
    // repeated within a pair now and then.
    std::mt19937 rng(17);
    const uint32_t vs = 300, vt = 4000;
    auto zipf = [&](uint32_t n) { return static_cast<uint32_t>(std::pow(static_cast<double>(rng() % 1000000) / 1e6, 3) * n); };
    Corpus c;
    std::vector<std::vector<bool>> seen(vs, std::vector<bool>(vt, false));
    for (int k = 0; k < 3000; ++k) {
        std::vector<uint32_t> s(1 + rng() % 12), t(1 + rng() % 12);
        for (uint32_t &w : s) w = zipf(vs);
        for (uint32_t &w : t) w = rng() % 4 ? zipf(vt) : static_cast<uint32_t>(rng() % vt);
        for (uint32_t e : s)
            for (uint32_t f : t) seen[e][f] = true;
        c.add(s, t);
    }
    PatternPtr pat = cooccurrence_pattern(c.view(), vs, vt);
    std::size_t listed = 0, widest = 0, narrowest = vt;
    for (uint32_t e = 0; e < vs; ++e) {
        std::vector<uint32_t> expected;
        for (uint32_t f = 0; f < vt; ++f)
            if (seen[e][f]) expected.push_back(f);
        auto row = pat->row(e);
        CHECK(std::vector<uint32_t>(row.begin(), row.end()) == expected);
        if (!expected.empty()) {
            widest = std::max(widest, expected.size());
            narrowest = std::min(narrowest, expected.size());
        }
        listed += expected.size();
    }
    CHECK_EQ(pat->size(), listed);
    // Rows of both kinds were built: over a fifth of the columns, and a few.
    CHECK(widest * 5 > vt);
    CHECK(narrowest * 64 < vt);
}

TEST(model1_single_pair_stops_after_one_step) {
    // Source a, target x y: four cells of 0.5; step 1 adds 0.5 to each count
    // and leaves the table as it was, so the entropy does not fall.
    Corpus c{{{0, 1}, {0, 1}}};
    TransTable t = table(c, 2, 2, 0.5);
    double first = corpus_entropy(ModelKind::Model1, c.view(), t, nullptr, quiet);
    CHECK_EQ(first, static_cast<double>(static_cast<float>(std::log(2.0))));
    TransTable counts;
    expect_model1(c.view(), t, counts, quiet);
    for (double v : counts.val) CHECK_EQ(v, 0.5);
    maximize_trans(counts, t);
    for (double v : t.val) CHECK_EQ(v, 0.5);
    CHECK_EQ(corpus_entropy(ModelKind::Model1, c.view(), t, nullptr, quiet), first);
}

TEST(repeated_target_word_adds_once_per_occurrence) {
    Corpus c{{{0, 1}, {0, 0}}};
    TransTable t = table(c, 2, 1, 1.0);
    TransTable counts;
    expect_model1(c.view(), t, counts, quiet);
    CHECK_EQ(counts.at(0, 0), 1.0);
    CHECK_EQ(counts.at(1, 0), 1.0);
}

TEST(row_without_counts_keeps_its_probabilities) {
    // Source word 2 occurs nowhere: its row keeps the uniform start; a row
    // normalised with a positive total has 0 outside its co-occurrences.
    Corpus c{{{0, 1}, {0}}};
    TransTable t = table(c, 3, 3, 1.0 / 3);
    TransTable counts;
    expect_model1(c.view(), t, counts, quiet);
    maximize_trans(counts, t);
    CHECK_EQ(t.at(1, 0), 1.0);
    CHECK_EQ(t.at(1, 2), 0.0);
    CHECK_EQ(t.at(2, 1), 1.0 / 3);
}

TEST(an_m_step_from_the_room_divides_copies_out_and_clears_its_counts) {
    // 70,000 rows of one to three entries, every seventh with a fill, every
    // fifth without counts.
    constexpr uint32_t ROWS = 70000;
    auto pat = std::make_shared<Pattern>();
    pat->rows = ROWS;
    pat->cols = 6;
    pat->start.push_back(0);
    for (uint32_t s = 0; s < ROWS; ++s) {
        for (uint32_t t = s % 3; t < 6; t += 2) pat->col.push_back(t);
        pat->start.push_back(pat->col.size());
    }
    for (unsigned threads : {1u, 3u}) {
        TransTable trans = TransTable::with_counts_room(pat, 0.25), room;
        room.pattern = pat;
        room.val = trans.val.room();
        room.fill.assign(ROWS, 0.0);
        for (uint32_t s = 0; s < ROWS; ++s) {
            if (s % 5 == 0) continue;
            for (uint64_t o = pat->start[s]; o < pat->start[s + 1]; ++o) room.val[o] = 0.1 * double(o % 11) + 1e-3;
            if (s % 7 == 0) room.fill[s] = 0.125;
        }
        TransTable expected_counts = room, expected = trans;
        maximize_trans(expected_counts, expected);
        TransTable kept;
        maximize_from_room(room, trans, kept, threads);
        CHECK(kept.val.stride() == 1 && kept.val == expected_counts.val && kept.fill == expected_counts.fill);
        bool divided = std::equal(trans.fill.begin(), trans.fill.end(), expected.fill.begin(), [](double a, double b) {
            return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
        });
        for (std::size_t o = 0; o < pat->size(); ++o)
            divided = divided && std::bit_cast<uint64_t>(trans.val[o]) == std::bit_cast<uint64_t>(expected.val[o]);
        CHECK(divided);
        CHECK(std::all_of(room.val.begin(), room.val.end(), [](double v) { return v == 0.0; }));
        CHECK(std::all_of(room.fill.begin(), room.fill.end(), [](double v) { return v == 0.0; }));
        CHECK(room.cleared);
    }
}

TEST(model2_uniform_entropy_and_posteriors) {
    // t = 0.5 under the empty word and 0.25 under the source word: p = 0.375
    // and posteriors 2/3 and 1/3.
    Corpus c{{{0, 1}, {0}}};
    PatternPtr pat = cooccurrence_pattern(c.view(), 2, 4);
    TransTable t = TransTable::constant(pat, 0.0);
    t.val[static_cast<std::size_t>(pat->find(0, 0))] = 0.5;
    t.val[static_cast<std::size_t>(pat->find(1, 0))] = 0.25;
    AlignTable a(2, 1, AlignTable::Base::Uniform);
    std::vector<uint32_t> s{0, 1}, g{0};
    double h = pair_entropy(ModelKind::Model2, s, g, t, &a, true);
    CHECK_NEAR(h, -std::log(0.375), 1e-15);
    CHECK_EQ(h, pair_entropy(ModelKind::Model2, s, g, t, &a, false));
    CHECK_NEAR(pair_entropy(ModelKind::Model1, s, g, t, nullptr, true), h, 1e-15);
    TransTable counts;
    AlignTable ac(2, 1, AlignTable::Base::Zero);
    expect_model2(c.view(), t, a, counts, ac, quiet);
    CHECK_NEAR(counts.at(0, 0), 2.0 / 3, 1e-15);
    CHECK_NEAR(counts.at(1, 0), 1.0 / 3, 1e-15);
    CHECK_NEAR(ac.at(0, 0, 0, 0), 2.0 / 3, 1e-15);
    CHECK_NEAR(ac.at(0, 0, 0, 1), 1.0 / 3, 1e-15);
}

TEST(alignment_table_starts_uniform_per_source_length) {
    AlignTable a(3, 2, AlignTable::Base::Uniform);
    CHECK_EQ(a.dense_size(), 2u * 2 * 2 * 3);
    CHECK_EQ(a.at(0, 1, 1, 2), 0.5);
    CHECK_EQ(a.at(1, 0, 1, 2), 1.0 / 3);
    CHECK_THROWS(IndexOutOfRange, a.at(2, 0, 0, 0));
    CHECK_THROWS(std::invalid_argument, AlignTable(0, 0, AlignTable::Base::Uniform));
}

TEST(model2_m_step_zeroes_positions_past_the_source_and_keeps_other_rows) {
    // Pairs of lengths (2, 1) and (3, 2): after a step, in the slab of
    // (2, 1) the row j = 1 keeps 1/2 and the cell i = 2 of row 0 is 0; the
    // slab of (3, 1), which no pair has, stays 1/3.
    Corpus c{{{0, 1}, {0}}, {{0, 1, 2}, {0, 1}}};
    TransTable t = table(c, 3, 2, 0.5);
    AlignTable a(c.ms, c.mt, AlignTable::Base::Uniform);
    model2_step(c, t, a);
    CHECK_EQ(a.at(0, 0, 0, 2), 0.0);
    CHECK_EQ(a.at(0, 0, 1, 2), 0.5);
    CHECK_EQ(a.at(0, 1, 1, 0), 0.5);
    CHECK_EQ(a.at(1, 0, 0, 1), 1.0 / 3);
    CHECK_NEAR(a.at(0, 0, 0, 0) + a.at(0, 0, 0, 1), 1.0, 1e-15);
    // Two E-steps without an M-step leave the counts of one.
    TransTable again;
    AlignTable ac2(c.ms, c.mt, AlignTable::Base::Zero);
    expect_model2(c.view(), t, a, again, ac2, quiet);
    TransTable twice;
    AlignTable ac3(c.ms, c.mt, AlignTable::Base::Zero);
    expect_model2(c.view(), t, a, twice, ac3, quiet);
    CHECK(again.val == twice.val);
}

TEST(pairs_with_empty_sides) {
    // The empty word alone takes every target word; an empty target adds
    // nothing and has entropy 0.
    Corpus c{{{0}, {0, 1}}, {{0, 1}, {}}, {{0, 1}, {1}}};
    TransTable t = table(c, 2, 2, 0.5);
    AlignTable a(c.ms, c.mt, AlignTable::Base::Uniform);
    TransTable counts;
    AlignTable ac(c.ms, c.mt, AlignTable::Base::Zero);
    expect_model2(c.view(), t, a, counts, ac, quiet);
    CHECK_EQ(counts.at(0, 0), 1.0);
    CHECK_EQ(counts.at(0, 1), 1.5);
    CHECK_EQ(counts.at(1, 1), 0.5);
    CHECK_EQ(ac.slab_count(), 1u);
    std::vector<uint32_t> null_only{0}, none{}, two{0, 1};
    CHECK_EQ(pair_entropy(ModelKind::Model2, null_only, two, t, &a, true), -std::log(0.5));
    CHECK_EQ(pair_entropy(ModelKind::Model2, two, none, t, &a, true), 0.0);
    StringSink out;
    write_decoded(c.view(), t, a, out, quiet);
    CHECK_EQ(out.text, std::string("1-0 2-0\n\n1-0\n"));
}

TEST(corpus_entropy_of_no_pairs_is_a_division_by_zero) {
    Corpus c{};
    TransTable t = table(c, 1, 1, 1.0);
    bool thrown = false;
    try {
        corpus_entropy(ModelKind::Model1, c.view(), t, nullptr, quiet);
    } catch (const ZeroDivision &e) {
        thrown = std::string(e.what()) == "float division";
    }
    CHECK(thrown);
}

TEST(corpus_entropy_sums_in_double_and_rounds_once) {
    // Ten million pairs of entropy ln 2 would stop a single-precision running
    // total; a double total rounded once gives the mean exactly.
    std::vector<uint32_t> src, trg;
    std::vector<uint64_t> so{0}, to{0};
    for (int k = 0; k < 3000000; ++k) {
        src.insert(src.end(), {0, 1});
        trg.insert(trg.end(), {0, 1});
        so.push_back(src.size());
        to.push_back(trg.size());
    }
    PairsView v{{src, so}, {trg, to}};
    TransTable t = TransTable::constant(cooccurrence_pattern(v, 2, 2), 0.5);
    double h = corpus_entropy(ModelKind::Model1, v, t, nullptr, quiet);
    CHECK_NEAR(h, std::log(2.0), 1e-7);
}

TEST(decoder_takes_the_lowest_best_position) {
    Corpus c{{{0, 1, 2}, {0, 1, 2}}};
    PatternPtr pat = cooccurrence_pattern(c.view(), 3, 3);
    TransTable t = TransTable::constant(pat, 0.0);
    auto set = [&](uint32_t s, uint32_t g, double v) { t.val[static_cast<std::size_t>(pat->find(s, g))] = v; };
    set(2, 0, 0.9);
    set(1, 0, 0.1);
    set(0, 1, 0.5);
    set(1, 2, 0.4);
    set(2, 2, 0.4);
    AlignTable a(c.ms, c.mt, AlignTable::Base::Uniform);
    StringSink out;
    write_decoded(c.view(), t, a, out, quiet);
    CHECK_EQ(out.text, std::string("1-2 2-0 3-1\n"));
}

TEST(translation_writer_orders_cuts_and_thresholds) {
    for (unsigned threads : {1u, 3u}) {
        Corpus c{{{0, 1}, {0, 1, 2}}};
        PatternPtr pat = cooccurrence_pattern(c.view(), 2, 4);
        TransTable t = TransTable::constant(pat, 0.25);
        t.val[static_cast<std::size_t>(pat->find(1, 0))] = 0.001;
        t.val[static_cast<std::size_t>(pat->find(1, 1))] = 1.0;
        t.val[static_cast<std::size_t>(pat->find(1, 2))] = std::nan("");
        t.fill[1] = 0.0;
        Named w;
        w.s = {"__NULL__", "a"};
        w.t = {"x", "", "z", "w\tv"};
        StringSink plain;
        write_trans_table(t, nullptr, false, w, 0.001, 100, plain, quiet, threads);
        CHECK_EQ(plain.text, std::string("__NULL__\tx\t0.25\n__NULL__\t\t0.25\n__NULL__\tz\t0.25\n__NULL__\tw\tv\t0.25\n"
                                         "a\t\t1.0\na\tx\t0.0010000000474974513\n"));
        StringSink counted;
        write_trans_table(t, nullptr, true, w, 0.001, 2, counted, quiet, threads);
        CHECK_EQ(counted.text, std::string("__NULL__\tx\t0.25000000\t0.00\n__NULL__\t\t0.25000000\t0.00\n"
                                           "a\t\t1.00000000\t0.00\na\tx\t0.00100000\t0.00\n"));
        StringSink none;
        write_trans_table(t, nullptr, false, w, 1.0, std::nullopt, none, quiet, threads);
        CHECK_EQ(none.text, std::string(""));
        StringSink zero;
        write_trans_table(t, nullptr, false, w, -1.0, 0, zero, quiet, threads);
        CHECK_EQ(zero.text, std::string(""));
        StringSink last;
        write_trans_table(t, nullptr, false, w, -1.0, -3, last, quiet, threads);
        CHECK_EQ(last.text, std::string("__NULL__\tx\t0.25\na\t\t1.0\n"));
    }
    CHECK_EQ(nbest_keep(std::nullopt, 4), 4u);
    CHECK_EQ(nbest_keep(9, 4), 4u);
    CHECK_EQ(nbest_keep(-9, 4), 0u);
}

// Words whose source word `bad` cannot be told, as a vocabulary shorter
// than its table.
struct ShortWords : Named {
    uint32_t bad = UINT32_MAX;
    std::string_view src(uint32_t id) const override {
        if (id == bad) throw std::out_of_range("no such word");
        return Named::src(id);
    }
};

TEST(translation_writer_output_does_not_depend_on_threads_and_keeps_lines_before_a_failure) {
    // Enough rows for many runs of rows and several rounds of them.
    std::mt19937 rng(7);
    Corpus c;
    for (int pair = 0; pair < 3000; ++pair) {
        std::vector<uint32_t> src{0}, trg;
        for (int i = 0; i < 3; ++i) src.push_back(1 + rng() % 1999);
        for (int j = 0; j < 4; ++j) trg.push_back(rng() % 120);
        c.add(src, trg);
    }
    PatternPtr pat = cooccurrence_pattern(c.view(), 2000, 120);
    TransTable t = TransTable::constant(pat, 0.0);
    std::uniform_real_distribution<double> value(0.0, 1.0);
    for (double &v : t.val) v = value(rng);
    for (double &v : t.fill) v = value(rng) / 4;
    ShortWords w;
    for (int s = 0; s < 2000; ++s) w.s.push_back("s" + std::to_string(s));
    for (int j = 0; j < 120; ++j) w.t.push_back("t" + std::to_string(j));
    StringSink one;
    write_trans_table(t, nullptr, false, w, 0.05, std::nullopt, one, quiet, 1);
    CHECK(std::count(one.text.begin(), one.text.end(), '\n') > 100000);
    for (unsigned threads : {2u, 5u, 16u}) {
        StringSink many;
        write_trans_table(t, nullptr, false, w, 0.05, std::nullopt, many, quiet, threads);
        CHECK(many.text == one.text);
    }
    w.bad = 1234;
    const std::string before = one.text.substr(0, one.text.find("\ns1234\t") + 1);
    for (unsigned threads : {1u, 4u}) {
        StringSink cut;
        CHECK_THROWS(std::out_of_range,
                     write_trans_table(t, nullptr, false, w, 0.05, std::nullopt, cut, quiet, threads));
        CHECK(cut.text == before);
    }
}

TEST(alignment_writer_skips_flat_rows_and_lists_every_position) {
    Corpus c{{{0, 1}, {0}}, {{0, 1, 2}, {0}}};
    AlignTable a(c.ms, c.mt, AlignTable::Base::Uniform);
    Slab &s = a.slab(0, 0, 1, 2);
    s.block = {0.25, 0.75};
    s.tail = {0.0};
    StringSink plain;
    write_align_table(a, nullptr, false, 0.001, plain, quiet);
    CHECK_EQ(plain.text, std::string("1\t1\t1\t0\t0.25\n1\t1\t1\t1\t0.75\n"));
    StringSink all;
    write_align_table(a, nullptr, true, -1.0, all, quiet);
    CHECK_EQ(all.text, std::string("1\t1\t1\t0\t0.25000000\t0.00\n1\t1\t1\t1\t0.75000000\t0.00\n"
                                   "1\t1\t1\t2\t0.00000000\t0.00\n"));
    // A stored row whose values are all equal is left out.
    Slab &flat = a.slab(1, 0, 1, 3);
    flat.block = {0.2, 0.2, 0.2};
    StringSink still;
    write_align_table(a, nullptr, false, 0.001, still, quiet);
    CHECK_EQ(still.text, plain.text);
}

TEST(writer_failure_keeps_earlier_lines) {
    struct Failing : Progress {
        void advance(uint64_t done) override {
            if (done >= PASS_PROGRESS_EVERY) throw std::runtime_error("interrupted");
        }
    } failing;
    std::vector<uint32_t> src, trg;
    std::vector<uint64_t> so{0}, to{0};
    for (int k = 0; k < 5000; ++k) {
        src.insert(src.end(), {0, 1});
        trg.push_back(0);
        so.push_back(src.size());
        to.push_back(trg.size());
    }
    PairsView v{{src, so}, {trg, to}};
    TransTable t = TransTable::constant(cooccurrence_pattern(v, 2, 1), 1.0);
    StringSink out;
    CHECK_THROWS(std::runtime_error, write_scores(ModelKind::Model1, v, t, nullptr, out, failing));
    // Each line is "-0.0" (minus the logarithm of 1): the lines of the pairs
    // before the interruption are all there.
    CHECK_EQ(out.text.size(), static_cast<std::size_t>(PASS_PROGRESS_EVERY) * 5);
    CHECK_EQ(out.text.substr(0, 5), std::string("-0.0\n"));
}

TEST(ids_outside_the_table_raise_index_errors) {
    Corpus c{{{0, 5}, {0}}};
    CHECK_THROWS(IndexOutOfRange, cooccurrence_pattern(c.view(), 3, 3));
    TransTable t = TransTable::constant(cooccurrence_pattern(Corpus{{{0}, {0}}}.view(), 2, 2), 0.5);
    std::vector<uint32_t> s{0, 1}, g{7};
    CHECK_THROWS(IndexOutOfRange, pair_entropy(ModelKind::Model1, s, g, t, nullptr, true));
    AlignTable a(2, 1, AlignTable::Base::Uniform);
    std::vector<uint32_t> longer{0, 1, 1}, g0{0};
    CHECK_THROWS(IndexOutOfRange, pair_entropy(ModelKind::Model2, longer, g0, t, &a, true));
}

TEST(dense_round_trip_keeps_every_cell) {
    std::vector<double> dense{0.1, 0.1, 0.7, 0.1, 0.0, 0.0, 0.0, 1.0};
    TransTable t = TransTable::from_dense(dense.data(), 2, 4);
    CHECK_EQ(t.pattern->size(), 2u);
    std::vector<double> back(8);
    t.to_dense(back.data());
    CHECK(back == dense);
    AlignTable a(3, 2, AlignTable::Base::Uniform);
    Slab &s = a.slab(1, 1, 2, 3);
    s.block = {0.2, 0.3, 0.5, 0.1, 0.1, 0.8};
    std::vector<double> ad(a.dense_size());
    a.to_dense(ad.data());
    AlignTable b = AlignTable::from_dense(ad.data(), 3, 2);
    CHECK_EQ(b.slab_count(), 1u);
    std::vector<double> bd(b.dense_size());
    b.to_dense(bd.data());
    CHECK(bd == ad);
}

TEST(the_counts_room_is_held_by_one_table_at_a_time) {
    CellValues values = CellValues::with_room(5, 0.25);
    CHECK_EQ(values.stride(), std::size_t(2));
    CHECK(std::all_of(values.begin(), values.end(), [](double v) { return v == 0.25; }));
    {
        CellValues counts = values.room();
        CHECK(counts.beside(values) && !values.beside(counts));
        CHECK(values.room().empty());
        for (std::size_t e = 0; e < counts.size(); ++e) counts[e] = double(e);
        CHECK(std::all_of(values.begin(), values.end(), [](double v) { return v == 0.25; }));
        // A copy holds its values on its own, one after another; own() keeps
        // such storage when it is of the size asked for, and makes it for any
        // other values.
        CellValues copy = counts;
        CHECK(copy.stride() == 1 && !copy.beside(values) && copy == counts);
        CHECK_EQ(copy.data()[4], 4.0);
        const double *storage = copy.data();
        copy.own(5);
        CHECK(copy.data() == storage && copy == counts);
        copy.own(6);
        CHECK(copy.size() == 6 && copy.stride() == 1);
        CellValues moved = std::move(counts);
        CHECK(moved.beside(values) && values.room().empty());
        moved.own(5);
        CHECK(moved.size() == 5 && moved.stride() == 1 && !moved.beside(values));
    }
    // Let go of, the room is there for the next table.
    CHECK(!values.room().empty());
    CHECK(CellValues(std::vector<double>(3, 1.0)).room().empty());
    // Closed while no table holds it, the values lie one after another.
    for (std::size_t e = 0; e < values.size(); ++e) values[e] = double(e) + 0.5;
    CellValues held = values.room();
    CHECK(!values.close_room() && values.stride() == 2);
    held = CellValues();
    CHECK(values.close_room());
    CHECK_EQ(values.stride(), std::size_t(1));
    for (std::size_t e = 0; e < values.size(); ++e) CHECK_EQ(values.data()[e], double(e) + 0.5);
    CHECK(values.room().empty() && !values.close_room());
    // A large table, closed on several threads in rounds of many pieces:
    // every value lands in its place.
    const std::size_t n = (std::size_t(5) << 20) + 3;
    CellValues large = CellValues::with_room(n, 0.25);
    {
        CellValues room = large.room();
        CHECK(std::all_of(large.begin(), large.end(), [](double v) { return v == 0.25; }));
        CHECK(std::all_of(room.begin(), room.end(), [](double v) { return v == 0.0; }));
    }
    for (std::size_t e = 0; e < n; ++e) large[e] = double(e);
    CHECK(large.close_room(4));
    std::size_t misplaced = 0;
    for (std::size_t e = 0; e < n; ++e) misplaced += large.data()[e] != double(e);
    CHECK_EQ(misplaced, std::size_t(0));
}

TEST(table_cells_set_one_by_one_keep_the_others) {
    Corpus c{{{0, 1}, {0}}};
    TransTable t = table(c, 3, 2, 0.5);
    t.assign({{2, 1, 0.25}, {0, 0, 0.125}, {2, 1, 0.75}});
    CHECK_EQ(t.at(2, 1), 0.75);
    CHECK_EQ(t.at(2, 0), 0.5);
    CHECK_EQ(t.at(0, 0), 0.125);
    CHECK_EQ(t.at(1, 0), 0.5);
    CHECK_THROWS(IndexOutOfRange, t.assign({{0, 2, 1.0}}));
    AlignTable a(4, 3, AlignTable::Base::Uniform);
    a.set(0, 1, 1, 0, 0.9);
    a.set(0, 1, 2, 3, 0.7);
    CHECK_EQ(a.at(0, 1, 1, 0), 0.9);
    CHECK_EQ(a.at(0, 1, 2, 3), 0.7);
    CHECK_EQ(a.at(0, 1, 1, 1), 0.5);
    CHECK_EQ(a.at(0, 1, 0, 3), 0.5);
    CHECK_THROWS(IndexOutOfRange, a.set(0, 3, 0, 0, 1.0));
}

TEST(entropy_tallied_along_an_e_step_equals_its_own_pass) {
    Corpus c{{{0, 1, 2}, {0, 1}}, {{0, 2}, {1, 1, 0}}, {{0}, {2}}, {{0, 1}, {}}, {{0, 3, 1}, {2, 0}}};
    TransTable t = table(c, 4, 3, 1.0 / 3);
    AlignTable a(c.ms, c.mt, AlignTable::Base::Uniform);
    model2_step(c, t, a);
    for (ModelKind kind : {ModelKind::Model1, ModelKind::Model2}) {
        EntropyTally tally{kind, kind == ModelKind::Model2 ? &a : nullptr};
        TransTable next;
        expect_model1(c.view(), t, next, quiet, &tally);
        CHECK_EQ(mean_entropy(tally.total, c.view().size()),
                 corpus_entropy(kind, c.view(), t, kind == ModelKind::Model2 ? &a : nullptr, quiet));
        EntropyTally tally2{kind, kind == ModelKind::Model2 ? &a : nullptr};
        AlignTable ac2(c.ms, c.mt, AlignTable::Base::Zero);
        expect_model2(c.view(), t, a, next, ac2, quiet, &tally2);
        CHECK_EQ(tally2.total, tally.total);
    }
}

namespace {

// Pairs of skewed word ids, each source side the empty word (id 0) and 0 to
// 8 words, each target side 0 to 7 words; more pairs than one block
// of the passes takes.
Corpus random_corpus(std::size_t n, uint32_t vs, uint32_t vt, unsigned seed = 7) {
    std::mt19937 rng(seed);
    Corpus c{};
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t ls = rng() % 9, lt = k % 13 == 4 ? 0 : rng() % 8;
        c.src.push_back(0);
        // Each word draws its pick before its range: two draws in one
        // expression come in an order the compiler chooses, and a build
        // with other flags would make another corpus.
        for (std::size_t i = 0; i < ls; ++i) {
            const uint32_t pick = rng();
            c.src.push_back(1 + pick % (1 + rng() % (vs - 1)));
        }
        for (std::size_t j = 0; j < lt; ++j) {
            const uint32_t pick = rng();
            c.trg.push_back(pick % (1 + rng() % vt));
        }
        c.so.push_back(c.src.size());
        c.to.push_back(c.trg.size());
        c.ms = std::max<uint32_t>(c.ms, static_cast<uint32_t>(ls + 1));
        c.mt = std::max<uint32_t>(c.mt, static_cast<uint32_t>(lt));
    }
    return c;
}

// The files of write_outputs as texts, and the order in which it opened
// and closed them: "<S" opens the scores, "S>" closes them.
struct RecordedFiles : OutputFiles {
    std::map<Output, StringSink> texts;
    std::string order;
    static char letter(Output output) { return "TASL"[static_cast<int>(output)]; }
    Sink &open(Output output) override {
        order += '<';
        order += letter(output);
        return texts[output];
    }
    void close(Output output) override {
        order += letter(output);
        order += '>';
    }
    std::unique_ptr<Progress> watch(Output) override { return std::make_unique<Progress>(); }
};

// The scores and links of Model 2 asked for together, which one pass finds
// (the links kept in between), against those of a pass each.
void check_pairs_together(const PairsView &pairs, TransTable &t, AlignTable &a, const std::string &scores,
                          const std::string &links, unsigned threads) {
    RecordedFiles both;
    write_outputs({pairs, ModelKind::Model2, &t, &a}, {.scores = true, .links = true, .threads = threads}, both);
    CHECK_EQ(both.order, std::string("<SS><LL>"));
    CHECK(both.texts[Output::Scores].text == scores);
    CHECK(both.texts[Output::Links].text == links);
}

struct Entropies : TrainingObserver {
    std::vector<double> seen;
    void log(LogVoice, const std::string &) override {}
    std::unique_ptr<Progress> watch(PassKind) override { return std::make_unique<Progress>(); }
    void entropy(double value) override { seen.push_back(value); }
};

// What training on `c` with `threads` threads gives: the entropies, both
// tables and both count tables as dense arrays, the scores and the decoded
// alignments. With `room`, the translation table keeps its counts beside
// its values.
std::vector<std::string> trained_on(const Corpus &c, uint32_t vs, uint32_t vt, unsigned threads, bool room) {
    auto pattern = cooccurrence_pattern(c.view(), vs, vt);
    TransTable trans = room ? TransTable::with_counts_room(pattern, 1.0 / vt) : TransTable::constant(pattern, 1.0 / vt);
    AlignTable align(c.ms, c.mt, AlignTable::Base::Uniform);
    std::optional<TransTable> counts;
    std::optional<AlignTable> align_counts;
    Entropies seen;
    std::vector<std::string> out;
    auto bytes = [&](const std::vector<double> &v) {
        out.emplace_back(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(double));
    };
    for (ModelKind steps : {ModelKind::Model1, ModelKind::Model2}) {
        TrainingTables tables{c.view(), steps, &trans, &align, &counts, &align_counts};
        train(tables, {.steps = steps, .iteration_limit = 4, .threads = threads}, seen);
        std::vector<double> dense(static_cast<std::size_t>(vs) * vt);
        trans.to_dense(dense.data());
        bytes(dense);
        counts->to_dense(dense.data());
        bytes(dense);
    }
    bytes(seen.seen);
    std::vector<double> dense(align.dense_size());
    align.to_dense(dense.data());
    bytes(dense);
    align_counts->to_dense(dense.data());
    bytes(dense);
    StringSink scores, decoded;
    write_scores(ModelKind::Model2, c.view(), trans, &align, scores, quiet, threads);
    write_decoded(c.view(), trans, align, decoded, quiet, threads);
    out.push_back(scores.text);
    out.push_back(decoded.text);
    check_pairs_together(c.view(), trans, align, scores.text, decoded.text, threads);
    return out;
}

// Scores and decoded alignments of `c` under random tables in which the
// source word `best` beats every other, from the two passes and from the
// one pass that keeps the alignments, on `threads`.
void check_kept_alignments(const Corpus &c, uint32_t vs, uint32_t vt, uint32_t best, unsigned threads) {
    TransTable t = table(c, vs, vt, 0.0);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> value(0.0, 1.0);
    for (std::size_t e = 0; e < t.val.size(); ++e) t.val[e] = value(rng);
    for (uint64_t e = t.pattern->start[best]; e < t.pattern->start[best + 1]; ++e) t.val[e] = 2.0;
    AlignTable a(c.ms, c.mt, AlignTable::Base::Uniform);
    StringSink scores, decoded;
    write_scores(ModelKind::Model2, c.view(), t, &a, scores, quiet, threads);
    write_decoded(c.view(), t, a, decoded, quiet, threads);
    check_pairs_together(c.view(), t, a, scores.text, decoded.text, threads);
}

}  // namespace

TEST(training_scoring_and_decoding_do_not_depend_on_the_number_of_threads_or_the_counts_room) {
    Corpus c = random_corpus(9000, 40, 30);
    std::vector<std::string> one = trained_on(c, 40, 30, 1, false);
    CHECK_EQ(one.size(), std::size_t(9));
    CHECK(one[4].size() >= 4 * sizeof(double));
    for (bool room : {false, true})
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            if (threads == 1 && !room) continue;
            std::vector<std::string> other = trained_on(c, 40, 30, threads, room);
            for (std::size_t o = 0; o < one.size(); ++o) CHECK(other[o] == one[o]);
        }
}

TEST(alignments_kept_between_passes_hold_every_source_position) {
    // The longest source sentence decides how many bytes a position takes:
    // one up to 256 positions, two up to 65,536, four past that. In each
    // corpus the last position of the longest sentence is the best of its
    // pair; there are also an empty target and a source of the empty word
    // alone.
    for (uint32_t longest : {255u, 256u, 257u, 65536u, 65537u}) {
        const uint32_t vs = longest, vt = 7;
        Corpus c;
        std::vector<uint32_t> src(longest);
        for (uint32_t i = 0; i < longest; ++i) src[i] = i;
        c.add(src, {1, 2, 3, 4, 5, 6, 0});
        c.add({0, 3, longest - 1}, {});
        c.add({0}, {2, 2});
        c.add({0, longest - 2, longest - 1, 1}, {6, 5});
        for (unsigned threads : {1u, 3u}) check_kept_alignments(c, vs, vt, longest - 1, threads);
    }
}

TEST(a_run_writes_its_tables_then_the_pairs_lines_the_same_bytes_every_way) {
    const uint32_t vs = 200, vt = 150;
    Corpus c = random_corpus(300, vs, vt);
    TransTable trans = starting_table(cooccurrence_pattern(c.view(), vs, vt), 1.0 / vt);
    AlignTable align(c.ms, c.mt, AlignTable::Base::Uniform);
    std::optional<TransTable> counts;
    std::optional<AlignTable> align_counts;
    const TrainingTables tables{c.view(), ModelKind::Model2, &trans, &align, &counts, &align_counts};
    KeptPairs kept{.entropies_wanted = true, .links_wanted = true};
    Entropies seen;
    train_both(tables, {.model1_limit = 3, .model2_limit = 3, .keep_pairs = &kept}, seen);
    CHECK(kept.whole);
    Named words;
    for (uint32_t s = 0; s < vs; ++s) words.s.push_back("s" + std::to_string(s));
    for (uint32_t t = 0; t < vt; ++t) words.t.push_back("t" + std::to_string(t));
    StringSink trans_text, align_text, scores, links;
    write_trans_table(trans, &*counts, true, words, 0.001, 100, trans_text, quiet, 2);
    write_align_table(align, &*align_counts, true, 0.001, align_text, quiet);
    write_scores(ModelKind::Model2, c.view(), trans, &align, scores, quiet, 2);
    write_decoded(c.view(), trans, align, links, quiet, 2);

    // Every file, the pairs' lines from what the training kept; the count
    // tables are written, then go before the pairs' lines.
    RecordedFiles all;
    write_outputs(tables,
                  {.translations = true, .alignments = true, .scores = true, .links = true, .words = &words,
                   .threshold = 0.001, .nbest = 100, .counted = true, .kept = &kept, .threads = 2},
                  all);
    CHECK_EQ(all.order, std::string("<TT><AA><SS><LL>"));
    CHECK(all.texts[Output::Translations].text == trans_text.text);
    CHECK(all.texts[Output::Alignments].text == align_text.text);
    CHECK(all.texts[Output::Scores].text == scores.text);
    CHECK(all.texts[Output::Links].text == links.text);
    CHECK(!counts && !align_counts);

    // What a pass kept that did not end is not used; each file alone gets
    // a pass of its own.
    kept.whole = false;
    for (Output alone : {Output::Scores, Output::Links}) {
        RecordedFiles one;
        write_outputs(tables,
                      {.scores = alone == Output::Scores, .links = alone == Output::Links, .kept = &kept,
                       .threads = 3},
                      one);
        CHECK(one.texts.size() == 1);
        CHECK(one.texts[alone].text == (alone == Output::Scores ? scores : links).text);
    }
}

TEST(cell_finder_places_every_cell_where_the_pattern_holds_it) {
    // Rows of each shape the finder answers differently: none, a short row,
    // a run from column 0, a dense prefix with gaps and then a sparse tail,
    // a row sparse throughout, a long sparse tail searched in steps (its
    // last step a short one), and a short row long enough for steps.
    const uint32_t cols = 3000;
    std::vector<std::vector<uint32_t>> rows(7);
    rows[1] = {3, 7, 2999};
    for (uint32_t c = 0; c < 700; ++c) rows[2].push_back(c);
    rows[2].insert(rows[2].end(), {701, 1500, 2998});
    for (uint32_t c = 5; c < 2000; c += 3 + c % 7) rows[3].push_back(c);
    for (uint32_t c = 2100; c < cols; c += 97) rows[3].push_back(c);
    for (uint32_t c = 11; c < cols; c += 61) rows[4].push_back(c);
    for (uint32_t c = 0; c < 16; c += 2) rows[5].push_back(c);
    for (uint32_t k = 0; k < 70; ++k) rows[5].push_back(300 + 33 * k);
    for (uint32_t k = 0; k < 20; ++k) rows[6].push_back(1 + 149 * k);
    auto pat = std::make_shared<Pattern>();
    pat->rows = static_cast<uint32_t>(rows.size());
    pat->cols = cols;
    pat->start.push_back(0);
    for (auto &r : rows) {
        pat->col.insert(pat->col.end(), r.begin(), r.end());
        pat->start.push_back(pat->col.size());
    }
    for (unsigned threads : {1u, 3u}) {
        CellFinder finder(*pat, threads);
        for (uint32_t s = 0; s < pat->rows; ++s)
            for (uint32_t t = 0; t < cols; ++t) {
                int64_t e = pat->find(s, t);
                uint32_t expected = e < 0 ? CellFinder::MISSING : static_cast<uint32_t>(e - pat->start[s]);
                CHECK_EQ(finder.find(s, t), expected);
            }
        // The same cells looked up a pair at a time: every row, one of them
        // twice, against the columns in a scrambled order, 50 to a pair and
        // the first of them again at its end.
        std::vector<uint32_t> src{2, 0, 1, 2, 3, 4, 5, 6};
        std::vector<double> values(pat->size());
        std::vector<uint32_t> at;
        for (uint32_t first = 0; first < cols; first += 50) {
            std::vector<uint32_t> trg;
            for (uint32_t k = first; k < first + 50; ++k) trg.push_back(k * 7919 % cols);
            trg.push_back(trg[0]);
            at.assign(src.size() * trg.size(), 0);
            finder.find_block(src, trg, values.data(), 1, at.data());
            for (std::size_t i = 0; i < src.size(); ++i)
                for (std::size_t j = 0; j < trg.size(); ++j) {
                    int64_t e = pat->find(src[i], trg[j]);
                    uint32_t expected = e < 0 ? CellFinder::MISSING : static_cast<uint32_t>(e - pat->start[src[i]]);
                    CHECK_EQ(at[i * trg.size() + j], expected);
                }
        }
    }
}

TEST(passes_read_the_fill_of_a_cell_outside_the_pattern) {
    // The pattern holds (0, 0) alone: every other cell takes its row's
    // fill, 0.25 or 0.125; an E-step, which counts on the pattern, refuses
    // the corpus.
    std::vector<double> dense{0.5, 0.25, 0.25, 0.25, 0.125, 0.125, 0.125, 0.125};
    TransTable t = TransTable::from_dense(dense.data(), 2, 4);
    Corpus c{{{0, 1}, {2, 0}}};
    StringSink out;
    write_scores(ModelKind::Model1, c.view(), t, nullptr, out, quiet);
    double h = -(std::log((0.25 + 0.125) / 2) + std::log((0.5 + 0.125) / 2)) / 2;
    CHECK_EQ(out.text, korvo::text::float_repr(h) + "\n");
    TransTable counts;
    CHECK_THROWS(std::logic_error, expect_model1(c.view(), t, counts, quiet));
}

TEST(e_steps_on_several_threads_stop_at_the_earliest_failing_pair) {
    // Many blocks of pairs; in one pair the cell (1, 2) lies outside the
    // table's pattern, in another the source is too long for the alignment
    // table. The earlier of the two decides the error, on any number of
    // threads, and an interruption ends the pass as well.
    auto corpus = [](std::size_t outside_at, std::size_t long_at) {
        Corpus c;
        for (std::size_t k = 0; k < 12000; ++k) {
            if (k == outside_at)
                c.add({0, 1}, {2, 0});
            else if (k == long_at)
                c.add({0, 1, 2, 2}, {0});
            else if (k % 5 == 0)
                c.add({0, 2}, {2});
            else
                c.add({0, 1, 2}, {0, 1, static_cast<uint32_t>(k % 2)});
        }
        return c;
    };
    auto pattern = cooccurrence_pattern(corpus(12000, 12000).view(), 3, 3);
    AlignTable align(3, 3, AlignTable::Base::Uniform);
    auto error_of = [&](const Corpus &c, unsigned threads, Progress &progress) -> std::string {
        TransTable t = TransTable::with_counts_room(pattern, 1.0 / 3), counts;
        AlignTable align_counts(3, 3, AlignTable::Base::Zero);
        try {
            expect_model2(c.view(), t, align, counts, align_counts, progress, nullptr, threads);
        } catch (const IndexOutOfRange &) {
            return "index";
        } catch (const std::logic_error &) {
            return "pattern";
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return "none";
    };
    struct Interrupting : Progress {
        void advance(uint64_t done) override {
            if (done >= 2 * PASS_PROGRESS_EVERY) throw std::runtime_error("interrupted");
        }
    } interrupting;
    for (unsigned threads : {1u, 3u}) {
        CHECK_EQ(error_of(corpus(9000, 10000), threads, quiet), std::string("pattern"));
        CHECK_EQ(error_of(corpus(10000, 9000), threads, quiet), std::string("index"));
        CHECK_EQ(error_of(corpus(12000, 12000), threads, quiet), std::string("none"));
        CHECK_EQ(error_of(corpus(9000, 12000), threads, interrupting), std::string("interrupted"));
        CHECK_EQ(error_of(corpus(5000, 12000), threads, interrupting), std::string("pattern"));
        // Neighbours: a pair's sums fail after the next pair's reading, and
        // progress is told before the pairs of a block are summed.
        CHECK_EQ(error_of(corpus(9001, 9000), threads, quiet), std::string("index"));
        CHECK_EQ(error_of(corpus(9000, 9001), threads, quiet), std::string("pattern"));
        CHECK_EQ(error_of(corpus(12000, 2 * PASS_PROGRESS_EVERY - 1), threads, interrupting), std::string("index"));
        CHECK_EQ(error_of(corpus(2 * PASS_PROGRESS_EVERY, 12000), threads, interrupting),
                 std::string("interrupted"));
    }
}

namespace {
// The flags the kernel shows for the mapping that holds `p` ("hg": large
// pages asked for), or "" where it shows none.
std::string mapping_flags(const void *p) {
    std::ifstream maps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(p);
    bool inside = false;
    for (std::string line; std::getline(maps, line);) {
        uintptr_t from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find('-') < line.find(' '))
            inside = from <= at && at < to;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line + " ";
    }
    return "";
}
}  // namespace

TEST(large_tables_ask_for_large_pages_and_small_ones_do_not) {
    // 2.2M cells: a value table of 17.6 MB, above the threshold; its pattern
    // of 8.8 MB and a one-row table stay as they are.
    auto pat = std::make_shared<Pattern>();
    pat->rows = 2;
    pat->cols = 1100000;
    pat->start = {0, 1100000, 2200000};
    for (uint32_t s = 0; s < 2; ++s)
        for (uint32_t t = 0; t < pat->cols; ++t) pat->col.push_back(t);
    // Whether this kernel keeps the request at all, asked of a mapping of
    // its own.
    const std::size_t probe_bytes = std::size_t(4) << 20;
    void *probe = mmap(nullptr, probe_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(probe != MAP_FAILED);
    const bool kept = madvise(probe, probe_bytes, MADV_HUGEPAGE) == 0 &&
                      mapping_flags(probe).find(" hg ") != std::string::npos;
    munmap(probe, probe_bytes);
    if (!kept) return;
    TransTable big = TransTable::constant(pat, 0.5);
    const std::string flags = mapping_flags(big.val.data() + big.val.size() / 2);
    CHECK(flags.find(" hg ") != std::string::npos);
    CHECK_EQ(big.val.size(), std::size_t(2200000));
    CHECK(std::all_of(big.val.begin(), big.val.end(), [](double v) { return v == 0.5; }));
    std::vector<double> small;
    reserve_huge_pages(small, 1000);
    CHECK_EQ(small.capacity(), std::size_t(0));
}

TEST(populated_pages_are_present_and_keep_what_they_held) {
    // A range that starts inside a page already written to, as a vector's
    // storage does after its allocator's header.
    const std::size_t bytes = std::size_t(40) << 20, page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    auto *p = static_cast<unsigned char *>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    CHECK(p != MAP_FAILED);
    for (std::size_t i = 0; i < 3 * page; ++i) p[i] = static_cast<unsigned char>(i * 7);
    populate_pages(p + 100, bytes - 100);
    bool kept = true;
    for (std::size_t i = 0; i < 3 * page; ++i) kept = kept && p[i] == static_cast<unsigned char>(i * 7);
    CHECK(kept);
    CHECK(std::all_of(p + 3 * page, p + bytes, [](unsigned char c) { return c == 0; }));
    // Made at once only where the kernel offers it and there is more than
    // one CPU to share the work.
#ifdef MADV_POPULATE_WRITE
    void *probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const bool offered = madvise(probe, page, MADV_POPULATE_WRITE) == 0;
    munmap(probe, page);
    if (offered && korvo::threads::usable_cpus() >= 2) {
        munmap(p, bytes);
        p = static_cast<unsigned char *>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        populate_pages(p, bytes);
        std::vector<unsigned char> present((bytes + page - 1) / page);
        CHECK_EQ(mincore(p, bytes, present.data()), 0);
        CHECK(std::all_of(present.begin(), present.end(), [](unsigned char c) { return (c & 1) != 0; }));
    }
#endif
    munmap(p, bytes);
}

namespace {

// A training's lines, entropies and passes in one transcript. Each moment
// at which a stop can land is counted: a line logged (a model that begins
// logs lines of its own), and each report of a pass to its hook. With
// `stop_at`, that moment throws once its line is out, as an interrupt
// would.
struct Transcript : TrainingObserver {
    struct Stop : std::runtime_error {
        Stop() : std::runtime_error("stopped") {}
    };
    struct Hook : Progress {
        Transcript &of;
        PassKind pass;
        bool told = false;
        Hook(Transcript &of, PassKind pass) : of(of), pass(pass) {}
        void report() {
            of.moment();
            // An M-step that goes on past its first report is made whole.
            if (pass == PassKind::Maximize && !std::exchange(told, true)) ++of.maximized;
        }
        void begin(uint64_t) override { report(); }
        void advance(uint64_t) override { report(); }
        void check() override { report(); }
    };
    std::vector<std::string> lines;
    std::string name;
    int moments = 0, stop_at = 0;
    // The M-steps of the running model that went past their first report,
    // and the last step it was told was made.
    int maximized = 0, told_made = 0;

    void moment() {
        if (++moments == stop_at) throw Stop();
    }
    void log(LogVoice voice, const std::string &line) override {
        lines.push_back(name + (voice == LogVoice::Base ? " base: " : ": ") + line);
        moment();
    }
    std::unique_ptr<Progress> watch(PassKind pass) override { return std::make_unique<Hook>(*this, pass); }
    void entropy(double value) override { lines.push_back(name + " entropy " + korvo::text::float_repr(value)); }
    void made(int32_t step) override { told_made = step; }
    // The lines that follow are the beginning model's.
    void begins(ModelKind model) override {
        name = model == ModelKind::Model1 ? "model 1" : "model 2";
        maximized = told_made = 0;
        lines.push_back(name + " begins");
        moment();
    }
};

// A training of Model 1 then Model 2 on the tables of a Model 2.
struct Training {
    TransTable trans;
    AlignTable align;
    std::optional<TransTable> counts;
    std::optional<AlignTable> align_counts;
    Transcript transcript;
    unsigned threads;
    uint64_t second_count_table_limit;

    // With `room`, the translation table keeps its counts beside its values.
    Training(const Corpus &c, uint32_t vs, uint32_t vt, bool room, unsigned threads = 0,
             uint64_t second_count_table_limit = SECOND_COUNT_TABLE_LIMIT)
        : trans(room ? starting_table(cooccurrence_pattern(c.view(), vs, vt), 1.0 / vt) : table(c, vs, vt, 1.0 / vt)),
          align(c.ms, c.mt, AlignTable::Base::Uniform),
          threads(threads),
          second_count_table_limit(second_count_table_limit) {}

    TrainingTables tables(const Corpus &c) {
        return {c.view(), ModelKind::Model2, &trans, &align, &counts, &align_counts};
    }

    // Both loops in one call, Model 1's last entropy found by Model 2's first
    // pass.
    void both(const Corpus &c, int32_t limit1, int32_t limit2) {
        train_both(tables(c),
                   {.model1_limit = limit1, .model2_limit = limit2,
                    .second_count_table_limit = second_count_table_limit, .threads = threads},
                   transcript);
    }

    // Each loop in a call of its own, with entropy passes of its own.
    void apart(const Corpus &c, int32_t limit1, int32_t limit2) {
        for (auto [steps, limit] : {std::pair{ModelKind::Model1, limit1}, {ModelKind::Model2, limit2}})
            train(tables(c),
                  {.steps = steps, .iteration_limit = limit, .second_count_table_limit = second_count_table_limit,
                   .threads = threads},
                  transcript);
    }

    // Both tables and both count tables, as bytes.
    std::string state(uint32_t vs, uint32_t vt) const {
        std::vector<double> all(static_cast<std::size_t>(vs) * vt), a(align.dense_size());
        trans.to_dense(all.data());
        if (counts) {
            std::vector<double> c(all.size());
            counts->to_dense(c.data());
            all.insert(all.end(), c.begin(), c.end());
        }
        align.to_dense(a.data());
        all.insert(all.end(), a.begin(), a.end());
        if (align_counts) {
            align_counts->to_dense(a.data());
            all.insert(all.end(), a.begin(), a.end());
        }
        return std::string(counts ? "counts " : "") + (align_counts ? "position counts " : "") +
               std::string(reinterpret_cast<const char *>(all.data()), all.size() * sizeof(double));
    }
};

}  // namespace

TEST(both_models_give_the_lines_and_tables_of_two_loops_apart_in_either_counts_mode) {
    // In one call, Model 1's last entropy is found by Model 2's first pass;
    // with two count tables each E-step fills a spare one (the room beside
    // the values, where there is one), with one the trainer's, and what
    // makes the counts it replaces again is kept: the lines and the tables
    // are those of two loops apart with two count tables. The second
    // corpus's Model 1 ends early: its entropy stops falling at the second
    // step, while the tables still change.
    const Corpus corpora[] = {random_corpus(9000, 40, 30), random_corpus(20, 5, 4, 1)};
    for (const Corpus &c : corpora) {
        const bool small = &c == &corpora[1];
        const uint32_t vs = small ? 5 : 40, vt = small ? 4 : 30;
        for (auto [limit1, limit2] : {std::pair{0, 0}, {1, 0}, {0, 2}, {1, 1}, {2, 2}, {3, 2}, {3, 3}, {4, 4}}) {
            Training apart(c, vs, vt, false);
            apart.apart(c, limit1, limit2);
            CHECK(!apart.transcript.lines.empty() && apart.transcript.lines.front() == "model 1 begins");
            CHECK(std::count(apart.transcript.lines.begin(), apart.transcript.lines.end(), "model 2 begins") == 1);
            if (small && limit1 == 4)
                CHECK(std::count(apart.transcript.lines.begin(), apart.transcript.lines.end(), "model 1: step: 3 / 4") ==
                      0);
            for (bool room : {false, true})
                for (uint64_t second : {SECOND_COUNT_TABLE_LIMIT, uint64_t(0)})
                    for (bool in_one_call : {true, false}) {
                        Training run(c, vs, vt, room, 0, second);
                        if (in_one_call)
                            run.both(c, limit1, limit2);
                        else
                            run.apart(c, limit1, limit2);
                        CHECK(run.transcript.lines == apart.transcript.lines);
                        CHECK(run.state(vs, vt) == apart.state(vs, vt));
                    }
        }
    }
}

TEST(each_entropy_is_told_to_the_observer_before_its_line_is_logged) {
    // An observer that keeps the entropies has each one the log shows, also
    // when a stop lands while its line goes out. So on every path (either
    // counts mode, the entropy Model 2's first pass finds for Model 1) each
    // entropy line follows its telling.
    Corpus c = random_corpus(9000, 40, 30);
    for (bool room : {false, true})
        for (uint64_t second : {SECOND_COUNT_TABLE_LIMIT, uint64_t(0)})
            for (int32_t limit : {1, 2, 3}) {
                Training run(c, 40, 30, room, 0, second);
                run.both(c, limit, limit);
                const std::vector<std::string> &lines = run.transcript.lines;
                int shown = 0;
                for (std::size_t k = 0; k < lines.size(); ++k)
                    for (std::string model : {"model 1", "model 2"})
                        for (std::string label : {": entropy: ", ": initial entropy: "})
                            if (lines[k].starts_with(model + label)) {
                                ++shown;
                                const std::string told = model + " entropy " + lines[k].substr(model.size() + label.size());
                                CHECK(k > 0 && lines[k - 1] == told);
                            }
                CHECK_EQ(shown, 2 * (limit + 1));
            }
}

TEST(a_stop_at_any_moment_leaves_the_tables_and_counts_of_one_step) {
    // Stopped at each moment of a training in turn (each line, each report
    // of a pass: before and after each entropy, in Model 2's first pass,
    // which finds Model 1's last entropy, and as Model 2 begins), the
    // tables hold the values of the last M-step made and the counts it
    // divided, as a training with that many steps leaves them, and the log
    // names that step; on one thread and several, in either counts mode,
    // in one call or in two (the second one-count-table loop then starts
    // on counts it has no record of).
    Corpus c = random_corpus(1500, 40, 30);
    const int32_t limit = 2;
    std::map<std::pair<std::string, int>, std::string> whole;
    auto trained = [&](const std::string &model, int steps) {
        auto [at, fresh] = whole.try_emplace({model, steps});
        if (fresh) {
            Training run(c, 40, 30, true);
            if (model == "model 1")
                run.both(c, steps, 0);
            else
                run.both(c, limit, steps);
            at->second = run.state(40, 30);
        }
        return at->second;
    };
    for (unsigned threads : {1u, 3u})
        for (auto [room, second] : {std::pair{true, SECOND_COUNT_TABLE_LIMIT}, {false, SECOND_COUNT_TABLE_LIMIT},
                                    {true, uint64_t(0)}})
            for (bool in_one_call : {true, false}) {
                auto train_it = [&](Training &run) {
                    if (in_one_call)
                        run.both(c, limit, limit);
                    else
                        run.apart(c, limit, limit);
                };
                Training counted(c, 40, 30, room, threads, second);
                train_it(counted);
                CHECK(counted.transcript.moments > 40);
                for (int moment = 1; moment <= counted.transcript.moments; ++moment) {
                    Training run(c, 40, 30, room, threads, second);
                    run.transcript.stop_at = moment;
                    CHECK_THROWS(Transcript::Stop, train_it(run));
                    // The model whose M-step was made last, and how many of
                    // its M-steps were made. The log names them when the
                    // call that stopped made one.
                    std::string model = run.transcript.name;
                    int made = run.transcript.maximized;
                    CHECK_EQ(run.transcript.told_made, made);
                    const bool named = made > 0 || (model == "model 2" && in_one_call);
                    if (model == "model 2" && made == 0) {
                        model = "model 1";
                        made = limit;
                    }
                    const std::vector<std::string> &lines = run.transcript.lines;
                    const std::string line = "the tables hold the probabilities and counts of step " +
                                             std::to_string(made) + " / " + std::to_string(limit) + " of IBM " +
                                             (model == "model 1" ? "Model 1" : "Model 2");
                    const bool same = made ? run.state(40, 30) == trained(model, made) : !run.counts && !run.align_counts;
                    if (!same || lines.back().ends_with(" base: " + line) != named)
                        korvo_test::fail(__FILE__, __LINE__,
                                         "stopped at moment " + std::to_string(moment) + " (threads " +
                                             std::to_string(threads) + ", room " + std::to_string(room) + ", limit " +
                                             std::to_string(second) + ", one call " + std::to_string(in_one_call) +
                                             ") after \"" + lines.back() + "\": not step " +
                                             std::to_string(made) + " of " + model);
                }
            }
}

TEST(an_m_step_keeps_what_makes_its_counts_again_bit_for_bit) {
    Corpus c = random_corpus(3000, 40, 30);
    auto pattern = cooccurrence_pattern(c.view(), 40, 30);
    TransTable counts = TransTable::constant(pattern, 0.0), trans = TransTable::constant(pattern, 1.0 / 30);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> value(0.0, 1.0);
    // Counts of every size, a row without counts and one with a fill; in
    // the second round also counts too small to leave a trace in their
    // values, and a row whose total is not a number.
    for (std::size_t e = 0; e < counts.val.size(); ++e) counts.val[e] = value(rng) * std::pow(10.0, double(e % 9) - 4);
    for (uint64_t e = pattern->start[3]; e < pattern->start[4]; ++e) counts.val[e] = 0.0;
    counts.fill[5] = 0.25;
    for (bool traceless : {false, true}) {
        if (traceless) {
            counts.val[pattern->start[6]] = 1e-300;
            counts.val[pattern->start[6] + 1] = 1e300;
            counts.val[pattern->start[7]] = std::numeric_limits<double>::quiet_NaN();
        }
        std::vector<uint64_t> before(counts.val.size());
        for (std::size_t e = 0; e < before.size(); ++e) before[e] = std::bit_cast<uint64_t>(counts.val[e]);
        CountsRecord record;
        TransTable recorded = TransTable::constant(pattern, 1.0 / 30), divided = recorded;
        maximize_trans(counts, recorded, 3, &record);
        maximize_trans(counts, divided);
        for (std::size_t e = 0; e < before.size(); ++e)
            CHECK_EQ(std::bit_cast<uint64_t>(recorded.val[e]), std::bit_cast<uint64_t>(divided.val[e]));
        CHECK(recorded.fill == divided.fill);
        // What the M-step kept, and what a sweep over the counts and the
        // values keeps, make the counts again.
        CountsRecord swept;
        record_counts(counts, recorded, swept, 2);
        for (const CountsRecord *from : {&record, &swept})
            for (unsigned threads : {1u, 3u}) {
                TransTable again = TransTable::constant(pattern, 7.0);
                restore_counts(*from, recorded, again, threads);
                bool same = true;
                for (std::size_t e = 0; e < before.size(); ++e) same = same && std::bit_cast<uint64_t>(again.val[e]) == before[e];
                CHECK(same);
                CHECK(again.fill == counts.fill);
            }
        CHECK_EQ(record.exact.empty(), !traceless);
    }
}
