/*
 * Checks how lines of a rule table are read, written back and filtered, from the text of single
 * numbers up to whole tables on several threads. The number tests come first, since the line tests
 * compare output byte for byte. A line is read into a RuleLine and written back with its
 * alignments and, in the Travatar form, its features sorted; a quick reader is held against the
 * full one on the same lines. The filter tests feed a TableFilter lines or blocks, gather what it
 * writes in a FilterOutput, and expect the same result however the input is cut or shared among
 * threads.
 */
#include "check.hpp"
#include "records/number_text.hpp"
#include "records/quick_line.hpp"
#include "records/rule_line.hpp"
#include "records/table_filter.hpp"
#include "text/float_repr.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

using namespace korvo::records;

// The text is the shortest that reads back as the same double. The exponent form starts below 1e-4
// and at 1e16, so the cases stand on both sides of each bound: 0.0001 is plain and 1e-05 is not,
// 9999999999999998.0 is plain and 1e+16 is not.
TEST(float_text_follows_repr) {
    CHECK_EQ(korvo::text::float_repr(3.0), std::string("3.0"));
    CHECK_EQ(korvo::text::float_repr(-0.0), std::string("-0.0"));
    CHECK_EQ(korvo::text::float_repr(0.1), std::string("0.1"));
    CHECK_EQ(korvo::text::float_repr(1e-4), std::string("0.0001"));
    CHECK_EQ(korvo::text::float_repr(1e-5), std::string("1e-05"));
    CHECK_EQ(korvo::text::float_repr(1.5e-7), std::string("1.5e-07"));
    CHECK_EQ(korvo::text::float_repr(1e16), std::string("1e+16"));
    CHECK_EQ(korvo::text::float_repr(9999999999999998.0), std::string("9999999999999998.0"));
    CHECK_EQ(korvo::text::float_repr(1.2345678901234567e+300), std::string("1.2345678901234567e+300"));
    // Widening 0.1f keeps the error of the float, so this is another double than 0.1 and needs
    // more digits.
    CHECK_EQ(korvo::text::float_repr(static_cast<double>(0.1f)), std::string("0.10000000149011612"));
    CHECK_EQ(korvo::text::float_repr(std::numeric_limits<double>::infinity()), std::string("inf"));
    CHECK_EQ(korvo::text::float_repr(-std::numeric_limits<double>::infinity()), std::string("-inf"));
    CHECK_EQ(korvo::text::float_repr(std::nan("")), std::string("nan"));
}

// Hexadecimal literals fix the exact bits, so that two doubles next to each other stay apart: one
// step from -3.73396 towards zero must print as -3.7339599999999997, not as the rounder neighbour.
TEST(six_place_values_print_as_repr) {
    // Values a six-place decimal gives, and their neighbours that none gives.
    const std::pair<double, const char *> cases[] = {
        {0x1.a36e2eb1c432dp-14, "0.0001"},
        {0x1.01f31f46ed246p-13, "0.000123"},
        {0x1.9f3c70c996b76p-14, "9.9e-05"},
        {-0x1.ddf266ba493c9p+1, "-3.73396"},
        {std::nextafter(-0x1.ddf266ba493c9p+1, 0.0), "-3.7339599999999997"},
        {0x1.d6f34547e6b40p+26, "123456789.123456"},
        {0x1.dcd64fffffff8p+29, "999999999.999999"},
        {0x1.dcd6500400000p+29, "1000000000.5"},
        {0x1.3333333333334p-2, "0.30000000000000004"},
        {0x1.5666666666666p+1, "2.675"},
        {0x1.000010c6f7a0bp+0, "1.000001"},
        {-0x1.34a0000000000p+10, "-1234.5"},
    };
    for (const auto &[value, text] : cases)
        CHECK_EQ(korvo::text::float_repr(value), std::string(text));
}

TEST(whole_values_print_as_integers) {
    std::string out;
    // 1e20 is beyond a 64-bit integer, whose unsigned limit is about 1.8e19, so the digits cannot
    // come from a plain cast to one.
    append_whole(out, 1e20);
    CHECK_EQ(out, std::string("100000000000000000000"));
    out.clear();
    // The flag marks the value as integral, which is why no ".0" follows.
    append_number(out, Number{-3.0, true});
    CHECK_EQ(out, std::string("-3"));
}

TEST(rounding_to_six_places) {
    CHECK_EQ(round_digits(std::log(0.25), 6), -1.386294);
    CHECK_EQ(round_digits(0.0078125, 6), 0.007812);  // an exact tie goes to even
    CHECK_EQ(round_digits(static_cast<double>(0.1234567f), 6), 0.123457);
    // -1e-7 rounds to zero at six places but keeps its sign, so the result is -0.0.
    CHECK(std::signbit(round_digits(-1e-7, 6)));
    CHECK_EQ(zero_logarithm(), -744.440072);
}

TEST(parse_follows_float) {
    double v = 0;
    // A single underscore between digits is allowed; the doubled one in "1__0" is not.
    CHECK(parse_float("1_000", v) == ParseStatus::ok && v == 1000.0);
    CHECK(parse_float("+.5e-3", v) == ParseStatus::ok && v == 0.0005);
    CHECK(parse_float("-Infinity", v) == ParseStatus::ok && std::isinf(v) && v < 0);
    // Too large and too small values are no errors here: they give infinity and zero with the
    // status ok, so a caller that needs a finite value must check for it.
    CHECK(parse_float("1e400", v) == ParseStatus::ok && std::isinf(v));
    CHECK(parse_float("1e-400", v) == ParseStatus::ok && v == 0.0);
    CHECK(parse_float("1__0", v) == ParseStatus::invalid);
    CHECK(parse_float("1e", v) == ParseStatus::invalid);
    CHECK(parse_float("0x10", v) == ParseStatus::invalid);
    // These bytes are a digit one outside ASCII. It has a status of its own, so that the caller
    // can tell it from text that is surely no number.
    CHECK(parse_float("\xd9\xa1", v) == ParseStatus::not_ascii);
    CHECK_EQ(to_number(2.5).integral, false);
    CHECK_EQ(to_number(-0.0).integral, true);
    // A NaN has no place in a Number, so the conversion throws; -0.0 above counts as integral.
    CHECK_THROWS(NumberError, to_number(std::nan("")));
}

TEST(text_scanning) {
    // Whitespace is meant as in Unicode: U+3000 in front and U+0085 with the line end behind are
    // removed, while the space between a and b stays.
    CHECK_EQ(strip(std::string_view("\xe3\x80\x80 a b\xc2\x85\n")), std::string_view("a b"));
    std::vector<std::string_view> parts;
    // U+2003 and the control character 0x1c both separate, which gives a, b and c. The literal is
    // broken before the b because it would otherwise be read as part of the hex escape.
    split_whitespace("a\xe2\x80\x83" "b \x1c c", parts);
    CHECK_EQ(parts.size(), size_t(3));
    // A separator at the end still opens a field, so there are three, the last one empty once the
    // line end is gone. Asking for a fourth throws instead of giving an empty text.
    LineFields fields = split_fields(" a|||b|||\n", "|||", false);
    CHECK_EQ(fields.count, size_t(3));
    CHECK_EQ(fields[2], std::string_view(""));
    CHECK_THROWS(LineError, fields[3]);
    // The text has six bytes, but the two of \xc3\xaf make one code point.
    CHECK_EQ(code_points("na\xc3\xafve"), size_t(5));
    CHECK_EQ(quoted("it's"), std::string("\"it's\""));
    // Pieces of input beyond 200 characters are cut there, their length told.
    std::string long_piece = std::string(199, 'a') + "\xc3\xa9\xc3\xa9" + std::string(10000000, 'b');
    // The cut counts characters and the note counts bytes: 199 letters and one two-byte character
    // make the 200 shown, while the whole is 199 + 4 + 10,000,000 = 10,000,203 bytes.
    CHECK_EQ(quoted_excerpt(long_piece),
             "'" + std::string(199, 'a') + "\xc3\xa9'\xe2\x80\xa6[10,000,203 bytes]");
    // Exactly 200 characters are not cut and get no note.
    CHECK_EQ(quoted_excerpt(std::string(200, 'a')), quoted(std::string(200, 'a')));
}

TEST(travatar_line_round_trip) {
    RuleLine rule;
    std::string line =
        "S ( x0:NP x1:VP ) ||| x0:NP x1:VP @ S ||| egfp=-0.5 egfl=-1.386294 p=1 w=0 ||| 2 4 6 ||| 1-1 0-0\n";
    read_travatar_line(line, "|||", rule);
    CHECK_EQ(rule.src, std::string_view("S ( x0:NP x1:VP )"));
    CHECK_EQ(rule.features.size(), size_t(4));
    // The file holds egfp as a logarithm and the rule its value: exp(-0.5) = 0.6065306597126334.
    CHECK_EQ(rule.features[0].value().value, 0.6065306597126334);
    CHECK(rule.features[2].value().integral);
    // The first of the three counts in this format is the cooc count.
    CHECK_EQ(rule.counts.cooc, 2.0f);
    std::string out;
    std::vector<size_t> warnings;
    write_travatar_line(out, rule, " ||| ", warnings);
    // Features come out sorted, egfl before egfp, and so do the alignments. Counts are written as
    // floats, "2.0" for 2, while the integral feature p=1 stays without a fraction.
    CHECK_EQ(out, std::string("S ( x0:NP x1:VP ) ||| x0:NP x1:VP @ S ||| egfl=-1.386294 egfp=-0.5 p=1 w=0 "
                              "||| 2.0 4.0 6.0 ||| 0-0 1-1"));
    CHECK(warnings.empty());
}

TEST(travatar_zero_probability_and_errors) {
    RuleLine rule;
    read_travatar_line("a ||| b ||| egfp=-1000 glue=1 egf=0.5 ||| 5 7 ||| 2-1 10-2 2-1", "|||", rule);
    std::string out;
    std::vector<size_t> warnings;
    write_travatar_line(out, rule, " ||| ", warnings);
    // exp(-1000) is too small for a double and becomes 0, so the value of zero_logarithm() is
    // written for egfp and one warning is recorded. The two counts, one short of three, leave an
    // empty field. Of the alignments the repeated 2-1 is dropped, and 10-2 comes first because
    // they are ordered as text.
    CHECK_EQ(out, std::string("a ||| b ||| egf=0.5 egfp=-744.440072 glue=1.0 |||  ||| 10-2 2-1"));
    CHECK_EQ(warnings.size(), size_t(1));
    RuleLine bad;
    CHECK_THROWS(LineError, read_travatar_line("a ||| b ||| p=1 ||| 1 2 3", "|||", bad));
    // exp(1000) is beyond a double, which is an error, unlike the value too small above that only
    // warns.
    CHECK_THROWS(LineError, read_travatar_line("a ||| b ||| egfp=1000 ||| ||| ", "|||", bad));
    try {
        read_travatar_line("a ||| b ||| p=x ||| ||| ", "|||", bad);
        // Reached only if the line was read without an exception, which must fail the test.
        CHECK(false);
    } catch (const LineError &error) {
        CHECK(error.kind == LineError::value);
        CHECK_EQ(std::string(error.what()), std::string("could not convert string to float: 'x' (in the features field 'p=x')"));
    }
}

TEST(moses_line_round_trip) {
    RuleLine rule;
    read_moses_line("das Haus ||| the house ||| 0.5 0.25 0.8 0.4 ||| 1-1 0-0 ||| 10 16 8\n", "|||", rule);
    // The counts of this format begin with trg and src, whereas a Travatar line begins with cooc,
    // so the two readers must not share one order.
    CHECK_EQ(rule.counts.trg, 10.0f);
    CHECK_EQ(rule.counts.src, 16.0f);
    std::string out;
    write_moses_line(out, rule, " ||| ");
    CHECK_EQ(out, std::string("das Haus ||| the house ||| 0.5 0.25 0.8 0.4 ||| 0-0 1-1 ||| 10.0 16.0 8.0"));
    RuleLine small;
    read_moses_line("a ||| b ||| 1 1 1 1 ||| ||| 2.5 0.1 1", "|||", small);
    out.clear();
    write_moses_line(out, small, " ||| ");
    // Counts are kept as 32-bit floats, so 0.1 comes back as 0.10000000149011612 while 2.5, exact
    // in binary, does not change.
    CHECK_EQ(out, std::string("a ||| b ||| 1 1 1 1 |||  ||| 2.5 0.10000000149011612 1.0"));
    // Three scores where the lines above have four are refused.
    CHECK_THROWS(LineError, read_moses_line("a ||| b ||| 1 1 1 ||| ||| 1 1 1", "|||", small));
}

namespace {

bool same_rule(const RuleLine &a, const RuleLine &b) {
    if (a.src != b.src || a.trg != b.trg || a.aligns != b.aligns || a.features.size() != b.features.size())
        return false;
    if (a.counts.src != b.counts.src || a.counts.trg != b.counts.trg || a.counts.cooc != b.counts.cooc)
        return false;
    for (size_t i = 0; i < a.features.size(); ++i) {
        // The values are compared by their bytes, because == takes 0.0 and -0.0 as equal and would
        // miss a reader that loses the sign.
        const Feature &x = a.features[i], &y = b.features[i];
        if (x.name != y.name || x.raised != y.raised || x.read.integral != y.read.integral ||
            std::memcmp(&x.read.value, &y.read.value, sizeof(double)) != 0)
            return false;
    }
    return true;
}

}  // namespace

// The quick reader may return false for a line, and the full reader then decides. What it may not
// do is accept a line the full reader refuses, or read one differently.
TEST(quick_reader_reads_as_the_full_reader_or_declines) {
    const char *lines[] = {
        "S ( x0:NP \"a\" ) ||| x0:NP \"na\xc3\xafve\" @ S ||| egfp=-3.733959 egfl=-1.4 p=1 ||| 4 29 5 ||| 0-0 1-1\n",
        "\t a |||b|||egfp=-0 p=-0.0 egfp=2 |||\x1c" "1 2 3 ||| 1-1 0-0 1-1 ||| more ||| fields\n",
        "a ||| b ||| ||| ||| ",
        "a ||| b ||| =1 x=1_0 y=1e3 z=.5 w=5. ||| 1 2 ||| ",
        "a||||b|||p=1|||1 2 3|||",
        "\xc3\xa9 ||| \xc3\xa9 ||| p=1 ||| 1 2 3 ||| 0-0",
        "",
        "a\xc2\xa0||| b ||| p=1 ||| 1 2 3 ||| ",
        "\xe3\x80\x80" "a ||| b ||| p=1 ||| 1 2 3 ||| ",
        // Declined: the full reader refuses these, or must settle them.
        "a ||| b ||| p=1 ||| 1 2 3",
        "a ||| b ||| p ||| 1 2 3 ||| ",
        "a ||| b ||| p=1=2 ||| 1 2 3 ||| ",
        "a ||| b ||| p=x ||| 1 2 3 ||| ",
        "a ||| b ||| p=inf ||| 1 2 3 ||| ",
        "a ||| b ||| p=1 ||| nan 2 3 ||| ",
        "a ||| b ||| egfp=709.5 ||| 1 2 3 ||| ",
        "a ||| b ||| egfp=710 ||| 1 2 3 ||| ",
        "a ||| b ||| egfp=1e400 ||| 1 2 3 ||| ",
        "a ||| b ||| p=1\xe2\x80\x83q=2 ||| 1 2 3 ||| ",
        "a ||| b ||| p=\xd9\xa1 ||| 1 2 3 ||| ",
        "a ||| b ||| p=1 ||| 1 2 3 ||| 0-0\xe3\x80\x80" "0-1",
        "\n",
    };
    size_t quick = 0;
    for (const char *text : lines) {
        std::string_view line(text);
        RuleLine fast, full;
        bool read = quick_read_travatar_line(line, fast);
        bool refused = false;
        try {
            read_travatar_line(line, "|||", full);
        } catch (const LineError &) {
            refused = true;
        }
        if (refused)
            CHECK(!read);
        if (read) {
            ++quick;
            CHECK(same_rule(fast, full));
        }
    }
    // The first nine lines of the list are the ones it must take. Without this number a quick
    // reader that declined every line would pass.
    CHECK_EQ(quick, size_t(9));
    // Every ASCII byte between two features: whitespace to both readers alike.
    for (int c = 1; c < 128; ++c) {
        std::string line = std::string("a ||| b ||| p=1") + static_cast<char>(c) + "q=2 ||| 1 2 3 ||| 0-0";
        RuleLine fast, full;
        bool read = quick_read_travatar_line(line, fast);
        bool refused = false;
        try {
            read_travatar_line(line, "|||", full);
        } catch (const LineError &) {
            refused = true;
        }
        // Stricter than the loop above: for a single ASCII byte, declining a line that the full
        // reader takes is a failure too.
        CHECK_EQ(read, !refused);
        if (read)
            CHECK(same_rule(fast, full));
    }
}

TEST(feature_tokens_sort_by_their_text) {
    // Names from a few characters around '=' (duplicates and names holding
    // '=' among them, bytes above 0x7f too), values as final text: the
    // tokens must come out sorted as whole texts, byte by byte unsigned.
    const char letters[] = "<=>!ab\xc3\xa9";
    // The fixed seed gives the same names in each run, so a failure can be repeated.
    unsigned seed = 7;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> names, values;
        size_t n = next() % 6;
        for (size_t i = 0; i < n; ++i) {
            std::string name;
            // Names have zero to three characters; the size less one leaves out the zero that ends
            // the literal.
            for (size_t k = next() % 4; k > 0; --k)
                name.push_back(letters[next() % (sizeof letters - 1)]);
            names.push_back(name);
            values.push_back(std::string(1, letters[next() % (sizeof letters - 1)]));
        }
        std::vector<FeatureOut> features;
        std::vector<std::string> expected;
        for (size_t i = 0; i < n; ++i) {
            FeatureOut f{names[i], FeatureValue{}, true};
            f.value.kind = FeatureValue::text;
            f.value.written = values[i];
            features.push_back(f);
            expected.push_back(names[i] + "=" + values[i]);
        }
        // Sorting by name alone would give another order: '!' is below '=', so "a!=b" comes before
        // "a=b" although the name "a" is a prefix of "a!". std::string compares its bytes as
        // unsigned, which puts those above 0x7f last.
        std::sort(expected.begin(), expected.end());
        std::string joined;
        for (size_t i = 0; i < expected.size(); ++i)
            joined += (i ? " " : "") + expected[i];
        std::string out;
        std::vector<size_t> warnings;
        append_travatar_features(out, features, warnings);
        CHECK_EQ(out, joined);
    }
    // Warnings name the features in their given order, whatever the order
    // written.
    std::vector<FeatureOut> features = {{"zzzz", FeatureValue{}}, {"aaaa", FeatureValue{}}, {"mmmm", FeatureValue{}}};
    // These values are written as logarithms: 0.5 gives -0.693147. A negative number has none, so
    // -1.0 and -2.0 are written as they are and each gives a warning.
    features[0].value.number = -1.0;
    features[1].value.number = -2.0;
    features[2].value.number = 0.5;
    std::string out;
    // The 9 is there beforehand to show that warnings are added to the vector and do not replace
    // its content.
    std::vector<size_t> warnings = {9};
    append_travatar_features(out, features, warnings);
    CHECK_EQ(out, std::string("aaaa=-2.0 mmmm=-0.693147 zzzz=-1.0"));
    CHECK(warnings == (std::vector<size_t>{9, 0, 1}));
}

namespace {

// Text passed to lines() is joined, so the tests do not depend on how many calls the filter
// spreads it over. Calls of line() are kept one by one, so that they can be counted.
struct Gathered : FilterOutput {
    std::string text;
    std::vector<std::string> single;
    void lines(std::string_view t) override { text += t; }
    void line(std::string_view t) override { single.emplace_back(t); }
    void warn(const Feature &) override {}
};

const char *const FILTER_TABLE[] = {
    "a ||| x ||| egfp=0.5 ||| 1 1 1 ||| 0-0\n",
    "a ||| y ||| egfp=0.9 ||| 1 1 2 ||| 0-0\n",
    "a ||| z ||| egfp=0.7 ||| 1 1 3 ||| 0-0\n",
    "b ||| w ||| egfp=0.1 ||| 1 1 4 ||| 0-0\n",
};

}  // namespace

TEST(table_filter_cuts_each_run_to_its_nbest_across_blocks) {
    std::string table;
    for (const char *line : FILTER_TABLE)
        table += line;
    // Blocks that cut lines anywhere give what whole lines give.
    for (size_t cut : {size_t(1), size_t(7), table.size()}) {
        Conditions conditions({"c.t > 1"});
        Gathered out;
        FilterOptions options;
        options.nbest = 1;
        TableFilter filter(options, conditions, out);
        for (size_t at = 0; at < table.size(); at += cut)
            filter.block(std::string_view(table).substr(at, cut));
        // The last block may end inside a line, so end_of_blocks() comes after all of them and
        // before finish(), which closes the last run.
        filter.end_of_blocks();
        filter.finish();
        // Lines that are filtered out are counted as well.
        CHECK_EQ(filter.lines_read(), size_t(4));
        // In the run of a, the condition drops x, whose third count is 1, and the cut to one keeps
        // y with 0.9 over z with 0.7. The source b starts a new run, so w stays although its egfp
        // is the lowest.
        CHECK_EQ(out.text, std::string("a ||| y ||| egfp=0.9 ||| 1.0 1.0 2.0 ||| 0-0\n"
                                       "b ||| w ||| egfp=0.1 ||| 1.0 1.0 4.0 ||| 0-0\n"));
    }
}

TEST(table_filter_names_the_line_of_a_bad_line_and_a_missing_egfp) {
    Conditions conditions({});
    Gathered out;
    FilterOptions options;
    // With this option a kept line goes to line() of the output, which is why the check below
    // looks at single and not at text.
    options.line_writes = true;
    TableFilter filter(options, conditions, out);
    filter.line("a ||| x ||| p=1 ||| 1 1 1 ||| 0-0");
    try {
        filter.line("a ||| x");
        CHECK(false);
    } catch (const LineError &error) {
        // Lines are counted from 1, and the bad line itself is included.
        CHECK_EQ(error.line, size_t(2));
        CHECK_EQ(std::string(error.what()), std::string("no third field in the line 'a ||| x'"));
    }
    filter.finish();
    // The error does not end the filter: finish() can still be called, and the good line before it
    // is written.
    CHECK_EQ(out.single.size(), size_t(1));

    FilterOptions nbest;
    nbest.nbest = 2;
    TableFilter cut(nbest, conditions, out);
    cut.line("a ||| x ||| egfp=-1 ||| 1 1 1 ||| 0-0");
    cut.line("a ||| y ||| p=1 ||| 1 1 1 ||| 0-0");
    cut.line("a ||| z ||| p=1 ||| 1 1 1 ||| 0-0");
    try {
        cut.finish();
        CHECK(false);
    } catch (const MissingFeature &missing) {
        CHECK_EQ(missing.line, size_t(2));
        CHECK_EQ(std::string(missing.what()), std::string("no feature 'egfp' for the n-best cut"));
    }
}

namespace {

// The LineError a filter of `conditions` meets at the last of `lines`.
LineError error_at_last_line(std::vector<std::string> conditions, std::vector<std::string> lines) {
    Conditions read(std::move(conditions));
    Gathered out;
    TableFilter filter(FilterOptions{}, read, out);
    // An exception from a line before the last is not caught here, so only the last one can give
    // the result.
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        filter.line(lines[i]);
    try {
        filter.line(lines.back());
    } catch (const LineError &error) {
        return error;
    }
    CHECK(false);
    return LineError(LineError::value, "");
}

}  // namespace

TEST(table_filter_names_the_line_of_an_overflow_and_of_a_count_it_cannot_compare) {
    LineError overflow = error_at_last_line(
        {"c.c > 0"}, {"a ||| x ||| egfp=-1 ||| 1 1 1 ||| 0-0", "b ||| x ||| egfp=1000 p=1 ||| 1 1 1 ||| 0-0"});
    // exp(1000) overflows, which is the kind range; text that is no number, as 'x' further up, is
    // the kind value.
    CHECK(overflow.kind == LineError::range);
    CHECK_EQ(overflow.line, size_t(2));
    CHECK_EQ(overflow.context, std::string(" (in the features field 'egfp=1000 p=1')"));
    // The third count is the target count: 1e39 is beyond a 32-bit float.
    LineError infinite = error_at_last_line(
        {"c.t > 0"}, {"a ||| x ||| p=1 ||| 1 1 1 ||| 0-0", "a ||| x ||| p=1 ||| 1 1 1e39 ||| 0-0"});
    CHECK_EQ(infinite.line, size_t(2));
    // A condition outside the grammar is no line's fault.
    CHECK_EQ(error_at_last_line({"c.x > 0"}, {"a ||| x ||| p=1 ||| 1 1 1 ||| 0-0"}).line, size_t(0));
}

namespace {

// Counts the warnings besides gathering the text, so that runs can be compared in both.
struct Warned : Gathered {
    size_t warnings = 0;
    void warn(const Feature &) override { ++warnings; }
};

// What filter_blocks() made of `table` read in blocks of `block` bytes, on
// `threads` threads; the read after `fail_after` blocks throws.
struct BlockRun {
    std::string text, error;
    size_t lines = 0, warnings = 0, error_line = 0;
};

BlockRun run_blocks(const std::string &table, unsigned threads, size_t block, size_t fail_after = SIZE_MAX) {
    Conditions conditions({"c.c > 1"});
    Warned out;
    FilterOptions options;
    TableFilter filter(options, conditions, out);
    size_t at = 0, reads = 0;
    korvo::io::BlockSource read = [&](char *into, size_t capacity) {
        // The counter is compared before it goes up, so 0 makes the very first read throw, and the
        // default SIZE_MAX lets all of them pass.
        if (reads++ == fail_after)
            throw std::runtime_error("read failed");
        // Gives a block, or less if the room or the rest of the table is smaller. Past the end
        // this is 0, which tells the reader that the input is over.
        size_t n = std::min({block, capacity, table.size() - std::min(at, table.size())});
        table.copy(into, n, at);
        at += n;
        return n;
    };
    BlockRun run;
    try {
        // The last argument is handed the wait as a function and must call it; here nothing is
        // done around it.
        filter_blocks(filter, read, block, threads, [](const std::function<void()> &wait) { wait(); });
        filter.finish();
    } catch (const LineError &error) {
        run.error = error.what();
        run.error_line = error.line;
    } catch (const std::exception &error) {
        run.error = error.what();
    }
    // Taken after the catches, so that a failed run also reports what was written and counted up
    // to its error. In that case finish() has not run.
    run.text = out.text;
    run.lines = filter.lines_read();
    run.warnings = out.warnings;
    return run;
}

// 3000 lines in runs of 7, one line the quick reader leaves to the full
// reader, one kept line that warns, no line end at the end; `bad`: a line
// without its counts field in place of line 2001.
std::string block_table(bool bad) {
    std::string table;
    for (size_t i = 0; i < 3000; ++i) {
        // The special lines carry the source their place would have, so that they do not break a
        // run: 700 / 7 = 100, 1500 / 7 gives 214 and 2000 / 7 gives 285. The warning comes from
        // egfp=-800, whose exponential is 0 in a double.
        std::string n = std::to_string(i);
        if (i == 700)
            table += "s100 ||| em ||| egfp=-1\xe2\x80\x83p=1 ||| 2 2 2 ||| 0-0\n";
        else if (i == 1500)
            table += "s214 ||| warns ||| egfp=-800 ||| 2 2 2 ||| 0-0\n";
        else if (i == 2000 && bad)
            table += "s285 ||| t ||| egfp=-1\n";
        else
            table += "s" + std::to_string(i / 7) + " ||| t" + n + " \xc3\xa9 ||| egfp=-0." + n + " p=1 ||| " +
                     std::to_string(i % 3) + " 2 3 ||| 0-0\n";
    }
    // Without a line end, this line is complete only once the input is known to be over; it is
    // number 3001.
    return table + "z ||| t ||| egfp=-1 ||| 2 2 2 ||| 0-0";
}

}  // namespace

TEST(filter_blocks_on_threads_gives_what_one_thread_gives) {
    std::string table = block_table(false);
    // The run with 0 threads is the reference the others are held against. It is checked against
    // fixed values first, so that two runs wrong in the same way do not pass.
    BlockRun one = run_blocks(table, 0, 1000);
    CHECK_EQ(one.error, std::string());
    CHECK_EQ(one.lines, size_t(3001));
    CHECK_EQ(one.warnings, size_t(1));
    CHECK(one.text.find("s100 ||| em ||| egfp=-1.0 p=1 ||| 2.0 2.0 2.0 ||| 0-0\n") != std::string::npos);
    // The line end that the input lacks is added in the output.
    CHECK(one.text.ends_with("z ||| t ||| egfp=-1.0 ||| 2.0 2.0 2.0 ||| 0-0\n"));
    // 37 bytes are fewer than an ordinary line of this table has, so lines span several blocks; 1
    // << 20 bytes take the whole table in one read.
    for (size_t block : {size_t(37), size_t(1000), size_t(1) << 20}) {
        BlockRun many = run_blocks(table, 3, block);
        CHECK_EQ(many.error, one.error);
        CHECK_EQ(many.lines, one.lines);
        CHECK_EQ(many.warnings, one.warnings);
        CHECK(many.text == one.text);
    }
}

TEST(filter_blocks_on_threads_fails_where_one_thread_fails) {
    std::string bad = block_table(true);
    BlockRun one = run_blocks(bad, 0, 1000);
    CHECK_EQ(one.error_line, size_t(2001));
    BlockRun many = run_blocks(bad, 3, 1000);
    CHECK_EQ(many.error, one.error);
    CHECK_EQ(many.error_line, one.error_line);
    // Whatever the threads have read beyond the bad line must not show in the count.
    CHECK_EQ(many.lines, one.lines);
    // A failed read: every line read before it is taken, the line it cut
    // off is not.
    std::string table = block_table(false);
    // The failure comes at the very first read, early, and late: 130 reads of at most 1000 bytes
    // end before the table does, which has more than 140,000.
    for (size_t fail_after : {size_t(0), size_t(20), size_t(130)}) {
        BlockRun first = run_blocks(table, 0, 1000, fail_after);
        CHECK_EQ(first.error, std::string("read failed"));
        BlockRun threaded = run_blocks(table, 3, 1000, fail_after);
        CHECK_EQ(threaded.error, first.error);
        CHECK_EQ(threaded.lines, first.lines);
        // The text must match as well as the count, so output finished by the threads before the
        // failure is neither lost nor written out of order.
        CHECK(threaded.text == first.text);
    }
}
