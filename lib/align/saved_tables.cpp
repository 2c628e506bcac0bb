/*
 * Turns the text lines of saved probability tables into table cells and then spreads what each
 * named row leaves of 1 over its unnamed cells. Blocks of bytes go through a line cutter, and each
 * line is split at tabs, parsed and checked. Translation lines are gathered as cells and applied
 * later in one call, because the words must all have ids before a table can be shaped; alignment
 * lines go straight into a table whose shape is already fixed. Sharing the rest has to wait until
 * the last line is in, since a later line can name another cell of the same row or replace a
 * value.
 */
#include "align/saved_tables.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "align/huge_pages.hpp"
#include "align/numeric.hpp"
#include "text/utf8_escape.hpp"
#include "text/whitespace.hpp"

namespace korvo::align {

namespace {

// The text of a field in a message: as UTF-8, invalid bytes escaped.
std::string shown(std::string_view field) {
    std::string out;
    text::append_utf8_escaped(out, field);
    return "'" + out + "'";
}

// TooLarge is kept apart from NotInteger because such text is still a well-formed number: the
// caller goes on with the saturated value and lets its range tests decide.
enum class IntegerRead { Ok, NotInteger, TooLarge };

// Sets `value` for Ok and TooLarge and leaves it alone for NotInteger. The sign is taken off by
// hand and a digit must follow it, so "+7" reads as 7 while "+-7", "-" and blank text are refused.
IntegerRead parse_integer(std::string_view text, int64_t &value) {
    text = text::strip_bytes(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') return IntegerRead::NotInteger;
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // A magnitude past 64 bits reads as the largest one of its sign, which
    // is past every length a table can have.
    const int64_t saturated = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    if (error == std::errc::result_out_of_range) {
        while (end != text.data() + text.size() && *end >= '0' && *end <= '9') ++end;
        // Digits that overflow still have to run to the end of the text: twenty nines are
        // TooLarge, but twenty nines and an "x" are NotInteger.
        if (end != text.data() + text.size()) return IntegerRead::NotInteger;
        value = saturated;
        return IntegerRead::TooLarge;
    }
    if (error != std::errc() || end != text.data() + text.size()) return IntegerRead::NotInteger;
    // Magnitudes from 2^63 up to the 64-bit limit parse without an error but do not fit the signed
    // result, so they saturate here, before the cast below.
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        value = saturated;
        return IntegerRead::TooLarge;
    }
    value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return IntegerRead::Ok;
}

// The true number of fields for the report of a skipped line, which split_fields cannot give
// because it stops at max + 1. An empty line counts as one field.
std::size_t field_count(std::string_view line) {
    return static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t')) + 1;
}

// The probability of a line, or why it is none.
std::optional<double> probability(std::string_view field, std::uint64_t number,
                                  std::optional<TableLineError> &bad) {
    std::optional<double> p = parse_real(field);
    if (!p) {
        bad.emplace(number, "the probability " + shown(field) + " is not a number");
        return std::nullopt;
    }
    // Written as a negated range test so that a NaN, for which both comparisons are false, is
    // refused too.
    if (!(*p >= 0.0 && *p <= 1.0)) {
        bad.emplace(number, "the probability " + shown(field) + " is not from 0 to 1");
        return std::nullopt;
    }
    return p;
}

}  // namespace

std::size_t split_fields(std::string_view line, std::string_view *out, std::size_t max) {
    std::size_t n = 0;
    while (true) {
        std::size_t tab = line.find('\t');
        // Tested before the write, so `out` needs room for just `max` views. With max 2, "a\tb\tc"
        // stores "a" and "b" and returns 3; a tab at the end of a line adds an empty last field.
        if (n == max) return max + 1;
        out[n++] = line.substr(0, tab);
        if (tab == std::string_view::npos) return n;
        line.remove_prefix(tab + 1);
    }
}

std::optional<double> parse_real(std::string_view text) {
    text = text::strip_bytes(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars takes a sign of its own, which must not follow ours.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters are refused before the range error is looked at, so an overflowing
    // number followed by other text is still no number.
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Past the range of a double: infinity, or zero or a subnormal for a
        // value too small, as float() reads it.
        value = std::strtod(std::string(text).c_str(), nullptr);
    } else if (error != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// ---------------------------------------------------------------- translations

std::string_view TransTableReader::word(std::string_view field, std::string &scratch) {
    // The result views either `field` or `scratch`, so it must be used before either of them
    // changes.
    if (text::is_utf8(field)) return field;
    scratch.clear();
    text::append_utf8_escaped(scratch, field);
    return scratch;
}

void TransTableReader::take(std::string_view line, std::uint64_t number) {
    std::string_view fields[4];
    std::size_t n = split_fields(line, fields, 4);
    if (n != 3 && n != 4) {
        skipped.push_back({number, field_count(line)});
        return;
    }
    // Both words are registered ahead of the look at bad_line, so ids go on being given out in
    // file order after a bad probability; just the gathering of cells stops there, which also
    // keeps the first error from being replaced.
    uint32_t s = src_.intern(word(fields[0], scratch_src_));
    uint32_t t = trg_.intern(word(fields[1], scratch_trg_));
    if (bad_line) return;
    std::optional<double> p = probability(fields[2], number, bad_line);
    if (p) cells.push_back({s, t, *p});
}

void TransTableReader::feed(std::string_view block) {
    cutter_.feed(block, [&](std::string_view line, std::uint64_t number) { take(line, number); });
}

void TransTableReader::finish() {
    // A last line without "\n" is still held by the cutter and would be lost without this call.
    cutter_.finish([&](std::string_view line, std::uint64_t number) { take(line, number); });
}

namespace {

// The cells a table file names, as a pattern of its own and a value per
// entry: a later cell of the same (s, t) wins. The cells are laid out row by
// row in file order straight into the pattern (a counting sort) and each row
// is then put in target order, so nothing beside the file's cells and their
// pattern is held; `cells` is emptied on the way.
struct NamedCells {
    // Entry e of the pattern's columns has its value in value[e]; the two are filled, moved and
    // cut to length together.
    PatternPtr pattern;
    std::vector<double> value;
};

// Needs c.s < rows and c.t < cols for each cell, as fill_translations checks first. For example,
// with 2 rows the cells (1,5,.2), (0,3,.5), (1,2,.4), (1,5,.6) give start = 0,1,4 and columns 3 |
// 5,2,5. Sorting row 1 gives 2,5,5, of which the first 5 is dropped, leaving start = 0,1,3,
// columns 3 | 2,5 and values .5 | .4,.6.
NamedCells named_cells(uint32_t rows, uint32_t cols, std::vector<TransTable::Cell> &cells) {
    auto pattern = std::make_shared<Pattern>();
    pattern->rows = rows;
    pattern->cols = cols;
    std::vector<uint64_t> &start = pattern->start;
    start.assign(static_cast<std::size_t>(rows) + 1, 0);
    // Counts go one place up, so that the running sum below turns start[s] into the number of
    // cells in the rows before s.
    for (const TransTable::Cell &c : cells) ++start[c.s + 1];
    for (uint32_t s = 0; s < rows; ++s) start[s + 1] += start[s];
    NamedCells named;
    reserve_huge_pages(named.value, cells.size());
    named.value.resize(cells.size());
    reserve_huge_pages(pattern->col, cells.size());
    pattern->col.resize(cells.size());
    {
        // A copy to advance while placing cells; `start` itself must stay as it is, since the loop
        // over the rows still reads the old row ends from it.
        std::vector<uint64_t> next(start.begin(), start.end() - 1);
        for (const TransTable::Cell &c : cells) {
            const uint64_t at = next[c.s]++;
            pattern->col[at] = c.t;
            named.value[at] = c.value;
        }
    }
    cells = {};
    // Each row in target order, the last of equal targets (the latest line)
    // kept; rows move down over what the duplicates leave.
    std::vector<std::pair<uint32_t, double>> row;
    uint64_t kept = 0, from = 0;
    for (uint32_t s = 0; s < rows; ++s) {
        // The old end is read from start[s + 1], which is not yet rewritten, and handed on in
        // `from`, because start[s] is about to take the row's new beginning. As kept never passes
        // `from`, writing cannot reach a row still to be read.
        const uint64_t to = start[s + 1];
        row.clear();
        for (uint64_t e = from; e < to; ++e) row.emplace_back(pattern->col[e], named.value[e]);
        // The sort must be stable: equal targets stay in file order, which makes the last of a run
        // the latest line.
        std::stable_sort(row.begin(), row.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        start[s] = kept;
        for (std::size_t k = 0; k < row.size(); ++k) {
            if (k + 1 < row.size() && row[k + 1].first == row[k].first) continue;
            pattern->col[kept] = row[k].first;
            named.value[kept] = row[k].second;
            ++kept;
        }
        from = to;
    }
    start[rows] = kept;
    pattern->col.resize(kept);
    named.value.resize(kept);
    named.pattern = std::move(pattern);
    return named;
}

}  // namespace

void fill_translations(TransTable &table, std::vector<TransTable::Cell> cells) {
    const uint32_t rows = table.rows(), cols = table.cols();
    // Checked over the whole list first, also because named_cells indexes its row counts by c.s
    // without a test.
    for (const TransTable::Cell &c : cells) {
        if (c.s >= rows) throw_index(c.s, 0, rows);
        if (c.t >= cols) throw_index(c.t, 1, cols);
    }
    NamedCells named = named_cells(rows, cols, cells);
    // Refers to the pattern object and not to the pointer, so it can still be read below after the
    // pointer has moved into the table.
    const Pattern &names = *named.pattern;
    if (table.pattern->size() == 0) {
        // A table with no cells of its own (the score command's uniform
        // start) takes the file's pattern as it is.
        table.val = CellValues(std::move(named.value));
        table.pattern = std::move(named.pattern);
    } else {
        // The lookups below need an entry for each named cell, so the table is widened first, and
        // the union is built just when some named cell is absent.
        if (!pattern_covers(*table.pattern, names)) table.widen(pattern_union(*table.pattern, names));
        for (uint32_t s = 0; s < rows; ++s)
            for (uint64_t e = names.start[s]; e < names.start[s + 1]; ++e)
                table.val[static_cast<std::size_t>(table.pattern->find(s, names.col[e]))] = named.value[e];
    }
    // Taken after the branches above, as they can replace the table's pattern.
    const Pattern &pattern = *table.pattern;
    for (uint32_t s = 0; s < rows; ++s) {
        auto row = names.row(s);
        if (row.empty()) continue;
        double held = 0.0;
        // Summed from the table after all values are set, so a cell named twice counts once, with
        // its final value.
        for (uint32_t t : row) held += table.val[static_cast<std::size_t>(pattern.find(s, t))];
        const std::size_t count = row.size();
        // With 5 target words and named cells of .5 and .2, each of the other 3 gets .3 / 3 = .1.
        // The test on count also avoids a division by zero when the row names every target word.
        const double rest = held >= 1.0 || count >= cols ? 0.0 : (1.0 - held) / static_cast<double>(cols - count);
        // The share is reckoned over all unnamed target words, including those without a cell in
        // the pattern, so it is kept for the row as well as written to its unnamed cells.
        table.fill[s] = rest;
        // Walks the named targets and the row's pattern side by side; q just moves forward, which
        // relies on both being in rising target order.
        std::size_t q = 0;
        for (uint64_t e = pattern.start[s]; e < pattern.start[s + 1]; ++e) {
            while (q < row.size() && row[q] < pattern.col[e]) ++q;
            if (q < row.size() && row[q] == pattern.col[e]) continue;
            table.val[e] = rest;
        }
    }
}

// ---------------------------------------------------------------- alignments

void AlignTableReader::take(std::string_view line, std::uint64_t number) {
    std::string_view fields[6];
    std::size_t n = split_fields(line, fields, 6);
    if (n != 5 && n != 6) {
        skipped.push_back({number, field_count(line)});
        return;
    }
    static constexpr const char *names[4] = {"source length", "target length", "target position",
                                             "source position"};
    int64_t at[4];
    // A TooLarge value is let through, saturated: a huge length then falls to the test against the
    // corpus lengths, and a huge position to the test against its length.
    for (int k = 0; k < 4; ++k) {
        if (parse_integer(fields[k], at[k]) == IntegerRead::NotInteger)
            throw TableLineError(number, "the " + std::string(names[k]) + " " + shown(fields[k]) +
                                             " is not an integer");
        // Source position 0 is valid, while lengths and target positions start at 1.
        const int64_t low = k == 3 ? 0 : 1;
        if (at[k] < low)
            throw TableLineError(number, "the " + std::string(names[k]) + " " + std::string(text::strip_bytes(fields[k])) +
                                             (k == 3 ? " is negative" : " is not positive"));
    }
    const int64_t ls = at[0], lt = at[1], j = at[2], i = at[3];
    if (j > lt)
        throw TableLineError(number, "the target position " + std::string(text::strip_bytes(fields[2])) +
                                         " is past the target length " + std::string(text::strip_bytes(fields[1])));
    std::optional<TableLineError> bad;
    // Read before the source position is compared with its length, because a probability of 0
    // decides whether a position past the end is an error. A malformed line is thus reported even
    // when its lengths are beyond the corpus.
    std::optional<double> p = probability(fields[4], number, bad);
    if (!p) throw *bad;
    if (i > ls) {
        if (*p == 0.0) return;
        throw TableLineError(number, "the source position " + std::string(text::strip_bytes(fields[3])) +
                                         " is past the source length " + std::string(text::strip_bytes(fields[0])));
    }
    // Lengths the scored corpus does not reach leave no cell to set.
    if (ls > static_cast<int64_t>(table_.max_len_src()) - 1 || lt > static_cast<int64_t>(table_.max_len_trg()))
        return;
    // Lengths and the target position become zero-based and the source position stays: lengths 3
    // and 4, target position 2, source position 0 give x 2, y 3, j 1, i 0.
    Named cell{static_cast<uint32_t>(ls - 1), static_cast<uint32_t>(lt - 1), static_cast<uint32_t>(j - 1),
               static_cast<uint32_t>(i)};
    table_.set(cell.x, cell.y, cell.j, cell.i, *p);
    named_.push_back(cell);
}

// Sorting brings the named cells of one (x, y, j) together, so each such row is handled in a
// single run.
void AlignTableReader::share_rest() {
    auto row_less = [](const Named &a, const Named &b) {
        if (a.x != b.x) return a.x < b.x;
        if (a.y != b.y) return a.y < b.y;
        if (a.j != b.j) return a.j < b.j;
        return a.i < b.i;
    };
    auto same = [](const Named &a, const Named &b) { return a.x == b.x && a.y == b.y && a.j == b.j && a.i == b.i; };
    std::sort(named_.begin(), named_.end(), row_less);
    // A cell named on two lines was set twice but is listed twice too; left in, it would add its
    // value to `held` and to `count` a second time.
    named_.erase(std::unique(named_.begin(), named_.end(), same), named_.end());
    std::vector<char> is_named;
    for (std::size_t at = 0; at < named_.size();) {
        const Named &row = named_[at];
        // x is the source length less 1, so the positions 0 to that length number x + 2.
        const uint32_t positions = row.x + 2;
        is_named.assign(positions, 0);
        double held = 0.0;
        std::size_t count = 0;
        for (; at < named_.size() && named_[at].x == row.x && named_[at].y == row.y && named_[at].j == row.j;
             ++at) {
            is_named[named_[at].i] = 1;
            held += table_.at(row.x, row.y, row.j, named_[at].i);
            ++count;
        }
        // For source length 3 there are 4 positions; with .6 and .2 named, the other two get .2 /
        // 2 = .1 each. Naming all positions gives 0 here and avoids dividing by zero.
        const double rest =
            held >= 1.0 || count >= positions ? 0.0 : (1.0 - held) / static_cast<double>(positions - count);
        for (uint32_t i = 0; i < positions; ++i)
            if (!is_named[i]) table_.set(row.x, row.y, row.j, i, rest);
    }
    // Left empty, so a further call finds no row to share out again.
    named_ = {};
}

void AlignTableReader::feed(std::string_view block) {
    cutter_.feed(block, [&](std::string_view line, std::uint64_t number) { take(line, number); });
}

void AlignTableReader::finish() {
    cutter_.finish([&](std::string_view line, std::uint64_t number) { take(line, number); });
    // Must follow the cutter's finish, which may still take in a last line that names a cell.
    share_rest();
}

}  // namespace korvo::align
