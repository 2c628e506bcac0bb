/*
 * Feeds small saved tables, written inline as strings, through the line cutter, the field
 * splitter, the number parser and two table readers, then checks cells, word ids, skipped lines
 * and error texts. Both readers are driven alike: feed text blocks, then finish, which hands over
 * a last line that has no newline. The translation reader collects cells that fill_translations
 * can later put into a table, while the alignment reader writes into the table it was given. They
 * differ on bad values: the first remembers the earliest bad line and reads on, the second throws
 * TableLineError.
 */
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "align/saved_tables.hpp"
#include "check.hpp"

using namespace korvo::align;

namespace {

// Copies each line into a string, so the result does not depend on how long the views given to the
// callback stay valid. The finish call has to follow the last block, since it delivers the
// unterminated tail.
std::vector<std::pair<std::string, uint64_t>> cut(std::initializer_list<std::string_view> blocks) {
    std::vector<std::pair<std::string, uint64_t>> lines;
    LineCutter cutter;
    auto keep = [&](std::string_view line, uint64_t n) { lines.emplace_back(std::string(line), n); };
    for (auto b : blocks) cutter.feed(b, keep);
    cutter.finish(keep);
    return lines;
}

// Each call makes a new reader, so line numbers start at 1 again even though callers pass the same
// table. An empty result means that nothing was thrown; an exception of another type passes
// through.
std::string error_of(AlignTable &table, std::string_view text) {
    AlignTableReader reader(table);
    try {
        reader.feed(text);
        reader.finish();
    } catch (const TableLineError &e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(lines_are_cut_at_newline_only_across_blocks) {
    // The carriage return and the vertical tab stay inside their lines. The newline that opens the
    // second block ends the line begun in the first, and the next one makes an empty line.
    auto lines = cut({"a\tb\r", "\n\nc", "d\x0b", "e\n", "last"});
    CHECK_EQ(lines.size(), 4u);
    CHECK_EQ(lines[0].first, std::string("a\tb\r"));
    CHECK_EQ(lines[1].first, std::string(""));
    // The literal is split because \x0be would be read as one longer hex escape.
    CHECK_EQ(lines[2].first, std::string("cd\x0b" "e"));
    CHECK_EQ(lines[3].first, std::string("last"));
    CHECK_EQ(lines[3].second, 4u);
    CHECK_EQ(cut({"x\n"}).size(), 1u);
}

TEST(fields_split_at_every_tab) {
    std::string_view f[4];
    CHECK_EQ(split_fields("a\tb\t0.5", f, 4), 3u);
    // Neighbouring tabs and a tab at the end each give an empty field: "a", "", "b", "".
    CHECK_EQ(split_fields("a\t\tb\t", f, 4), 4u);
    CHECK_EQ(f[1], std::string_view(""));
    CHECK_EQ(f[3], std::string_view(""));
    // Empty text is one empty field, not none, so a blank line is later listed with a field count
    // of 1.
    CHECK_EQ(split_fields("", f, 4), 1u);
    // The count runs past the four slots on offer, which lets a caller notice surplus fields
    // without a larger array.
    CHECK_EQ(split_fields("1\t2\t3\t4\t5", f, 4), 5u);
}

TEST(reals_read_as_float_reads_them) {
    CHECK_EQ(*parse_real("0.5"), 0.5);
    // The trailing carriage return must be accepted because the line cutter leaves it on the last
    // field of a line that ends in \r\n.
    CHECK_EQ(*parse_real(" +1e-05\r"), 1e-05);
    CHECK_EQ(*parse_real("-2"), -2.0);
    CHECK_EQ(*parse_real(".25"), 0.25);
    CHECK(std::isinf(*parse_real("inf")));
    CHECK(std::isnan(*parse_real("nan")));
    // Overflow gives infinity and underflow gives zero, not a parse failure. A table value of
    // 1e999 is therefore refused for its range, not as a non-number.
    CHECK(std::isinf(*parse_real("1e999")));
    CHECK_EQ(*parse_real("1e-999"), 0.0);
    for (auto bad : {"", " ", "abc", "0.5x", "--1", "+-1", "1 2", "0x10"}) CHECK(!parse_real(bad));
}

TEST(translation_lines_register_words_and_keep_cells_in_order) {
    korvo::text::Interner src, trg;
    src.intern("__NULL__");
    src.intern("a");
    trg.intern("x");
    TransTableReader reader(src, trg);
    reader.feed("a\tx\t0.5\t3.00\nb\ty\t0.25\n\nc\tz\n1\t2\t3\t4\t5\n a\tx\t0.125");
    reader.finish();
    CHECK_EQ(reader.lines(), 6u);
    CHECK(!reader.bad_line);
    // "b", "y" and " a" are new; the 2- and 5-field lines register nothing.
    CHECK_EQ(src.size(), 4u);
    CHECK_EQ(trg.size(), 2u);
    // A leading space belongs to the word, so " a" gets its own id beside "a".
    CHECK_EQ(src.str(3), std::string_view(" a"));
    CHECK_EQ(reader.cells.size(), 3u);
    CHECK_EQ(reader.cells[0].s, 1u);
    CHECK_EQ(reader.cells[0].t, 0u);
    CHECK_EQ(reader.cells[0].value, 0.5);
    CHECK_EQ(reader.cells[1].s, 2u);
    CHECK_EQ(reader.cells[1].t, 1u);
    CHECK_EQ(reader.cells[2].s, 3u);
}

TEST(translation_words_are_escaped_as_the_corpus_loader_escapes_them) {
    korvo::text::Interner src, trg;
    TransTableReader reader(src, trg);
    // Valid UTF-8 passes unchanged, while the stray byte 0xff becomes the four characters \xff.
    reader.feed("caf\xc3\xa9\t\xff" "b\t1.0\n");
    reader.finish();
    CHECK_EQ(src.str(0), std::string_view("caf\xc3\xa9"));
    CHECK_EQ(trg.str(0), std::string_view("\\xffb"));
}

TEST(a_bad_probability_is_remembered_and_every_word_still_registered) {
    korvo::text::Interner src, trg;
    TransTableReader reader(src, trg);
    reader.feed("a\tx\t0.5\nb\ty\tzero\nc\tz\t1.0\nd\tw\tbad\n");
    reader.finish();
    CHECK(reader.bad_line.has_value());
    CHECK_EQ(reader.bad_line->line, 2u);
    CHECK_EQ(std::string(reader.bad_line->what()), std::string("line 2: the probability 'zero' is not a number"));
    CHECK_EQ(src.size(), 4u);
    CHECK_EQ(trg.size(), 4u);
}

TEST(translation_probabilities_outside_0_to_1_are_bad_lines) {
    for (auto bad : {"-0.5", "1.5", "nan", "inf", "-inf", "1e999"}) {
        korvo::text::Interner src, trg;
        TransTableReader reader(src, trg);
        reader.feed("a\tx\t1.0\nb\ty\t" + std::string(bad) + "\nc\tz\t0\n");
        reader.finish();
        CHECK(reader.bad_line.has_value());
        CHECK_EQ(std::string(reader.bad_line->what()),
                 "line 2: the probability '" + std::string(bad) + "' is not from 0 to 1");
        CHECK_EQ(src.size(), 3u);
    }
}

TEST(lines_of_other_field_counts_are_listed_as_skipped) {
    korvo::text::Interner src, trg;
    TransTableReader reader(src, trg);
    reader.feed("\na\tx\t0.5\nheader\n1\t2\t3\t4\t5\t6\t7\n");
    reader.finish();
    CHECK_EQ(reader.skipped.size(), 3u);
    CHECK_EQ(reader.skipped[0].line, 1u);
    CHECK_EQ(reader.skipped[0].fields, 1u);
    CHECK_EQ(reader.skipped[2].line, 4u);
    CHECK_EQ(reader.skipped[2].fields, 7u);
    AlignTable table(3, 2, AlignTable::Base::Uniform);
    AlignTableReader align(table);
    align.feed("1\t1\t1\t0\n1\t1\t1\t0\t0.5\n");
    align.finish();
    CHECK_EQ(align.skipped.size(), 1u);
    CHECK_EQ(align.skipped[0].fields, 4u);
}

TEST(translation_rows_read_back_are_distributions) {
    // Source ids 0 to 3 over 4 target words; the co-occurrence pattern holds
    // (1, 0) and (2, 3) only.
    auto pattern = std::make_shared<Pattern>();
    pattern->rows = 4;
    pattern->cols = 4;
    // Row r owns the columns from start[r] up to start[r + 1]: rows 0 and 3 own none, row 1 owns
    // column 0 and row 2 owns column 3.
    pattern->start = {0, 0, 1, 2, 2};
    pattern->col = {0, 3};
    TransTable table = TransTable::constant(pattern, 0.25);
    // Row 1 names 0.5 and 0.125 (a later line of a pair wins); row 2 names
    // 0.75 and 0.5, which hold more than 1; row 3 names every word.
    fill_translations(table, {{1, 2, 0.9}, {1, 1, 0.5}, {1, 2, 0.125}, {2, 0, 0.75}, {2, 1, 0.5},
                              {3, 0, 0.5}, {3, 1, 0.25}, {3, 2, 0.125}, {3, 3, 0.0625}});
    // Row 1 names 0.625 in total, so words 0 and 3 share 0.375, 0.1875 each, whether or not the
    // pattern holds them. Row 3 sums to 0.9375 and has no unnamed word to take the rest, so it
    // stays below 1.
    const double expected[4][4] = {{0.25, 0.25, 0.25, 0.25},
                                   {0.1875, 0.5, 0.125, 0.1875},
                                   {0.75, 0.5, 0.0, 0.0},
                                   {0.5, 0.25, 0.125, 0.0625}};
    for (uint32_t s = 0; s < 4; ++s)
        for (uint32_t t = 0; t < 4; ++t) CHECK_EQ(table.at(s, t), expected[s][t]);
}

TEST(alignment_lines_set_their_cells_and_their_rows_become_distributions) {
    // Ms = 3 (two source words and NULL), Mt = 2.
    AlignTable table(3, 2, AlignTable::Base::Uniform);
    AlignTableReader reader(table);
    reader.feed("2\t2\t1\t0\t0.125\t1.50\n2\t2\t2\t2\t0.75\n\n1\t1\t1\t1\n1\t1\t1\t1\t0.5\t2\t9\n1\t2\t2\t1\t0.625\n"
                "2\t1\t1\t0\t0.75\n2\t1\t1\t1\t0.5\n2\t1\t1\t2\t0.25");
    reader.finish();
    // The file counts lengths and target positions from 1, the table from 0. The source position
    // is taken as it stands, since 0 is NULL: "2 2 1 0" lands in (1, 1, 0, 0).
    CHECK_EQ(table.at(1, 1, 0, 0), 0.125);
    CHECK_EQ(table.at(1, 1, 1, 2), 0.75);
    CHECK_EQ(table.at(0, 1, 1, 1), 0.625);
    // The positions a named row leaves share what it leaves of 1.
    CHECK_EQ(table.at(1, 1, 0, 1), 0.4375);
    // Source length 2 has three positions with NULL: 0.125 leaves 0.875, which is 0.4375 for each
    // of the other two.
    CHECK_EQ(table.at(1, 1, 0, 2), 0.4375);
    CHECK_EQ(table.at(1, 1, 1, 0), 0.125);
    CHECK_EQ(table.at(0, 1, 1, 0), 0.375);
    // A row that holds more than 1 is kept as it is, without rescaling.
    CHECK_EQ(table.at(1, 0, 0, 0), 0.75);
    CHECK_EQ(table.at(1, 0, 0, 2), 0.25);
    // Rows and length pairs no line names keep the uniform start 1 / ls.
    CHECK_EQ(table.at(0, 1, 0, 1), 0.5);
    CHECK_EQ(table.at(0, 0, 0, 1), 0.5);
}

TEST(alignment_lines_past_the_corpus_are_skipped) {
    AlignTable table(3, 2, AlignTable::Base::Uniform);
    AlignTableReader reader(table);
    // Source length 3 and target length 3 lie past a corpus of Ms 3, Mt 2;
    // probability 0 past the line's own source length is what the writers
    // give under a negative threshold.
    reader.feed("3\t1\t1\t0\t0.5\n1\t3\t3\t1\t0.5\n1\t1\t1\t2\t0.00000000\n99999999999999999999999\t1\t1\t0\t0.5\n");
    reader.finish();
    // The third line's lengths fit the table, yet it makes no slab either.
    CHECK_EQ(table.slab_count(), 0u);
}

TEST(alignment_lines_not_numbers_or_past_their_own_lengths_fail_with_their_line) {
    AlignTable table(3, 2, AlignTable::Base::Uniform);
    CHECK_EQ(error_of(table, "0\t1\t1\t0\t0.5\n"), std::string("line 1: the source length 0 is not positive"));
    CHECK_EQ(error_of(table, "1\t-3\t1\t0\t0.5\n"), std::string("line 1: the target length -3 is not positive"));
    CHECK_EQ(error_of(table, "1\t1\t1\t0\t0.5\n1\t1\t0\t0\t0.5\n"),
             std::string("line 2: the target position 0 is not positive"));
    CHECK_EQ(error_of(table, "1\t1\t1\t-1\t0.5\n"), std::string("line 1: the source position -1 is negative"));
    CHECK_EQ(error_of(table, "1\t1\t2\t0\t0.5\n"),
             std::string("line 1: the target position 2 is past the target length 1"));
    // Target length 9 is beyond the table's 2, but the position is still checked against the
    // line's own length.
    CHECK_EQ(error_of(table, "1\t9\t10\t0\t0.5\n"),
             std::string("line 1: the target position 10 is past the target length 9"));
    CHECK_EQ(error_of(table, "1\t1\t1\t2\t0.5\n"),
             std::string("line 1: the source position 2 is past the source length 1"));
    // Digits too long for an integer type still count as a number and are quoted as written.
    CHECK_EQ(error_of(table, "1\t1\t1\t99999999999999999999999\t0.5\n"),
             std::string("line 1: the source position 99999999999999999999999 is past the source length 1"));
    CHECK_EQ(error_of(table, "1\tone\t1\t0\t0.5\n"),
             std::string("line 1: the target length 'one' is not an integer"));
    CHECK_EQ(error_of(table, "1\t1\t1\t0\thalf\t2.0\n"),
             std::string("line 1: the probability 'half' is not a number"));
    CHECK_EQ(error_of(table, "1\t1\t1\t1.5\t0.5\n"),
             std::string("line 1: the source position '1.5' is not an integer"));
    for (auto bad : {"-0.5", "1.0000001", "nan", "inf"})
        CHECK_EQ(error_of(table, "1\t1\t1\t0\t" + std::string(bad) + "\n"),
                 "line 1: the probability '" + std::string(bad) + "' is not from 0 to 1");
    // Lines past the corpus are still read whole: their errors count.
    CHECK_EQ(error_of(table, "9\t1\t1\t0\t-1\n"), std::string("line 1: the probability '-1' is not from 0 to 1"));
}
