/*
 * Checks line reading, UTF-8 validation, random draws, part planning, labelling, position scans
 * and whole divisions on small in-memory inputs whose results can be worked out by hand. The tests
 * get their line sources from reader_over, which sets the read and block sizes so that line ends
 * fall at different places in a block. For whole divisions, Recorder plays the host: divide calls
 * it back to open inputs, reorder positions, approve the plan and take the output, which it keeps
 * in strings. Its reversal is used instead of a random order, so the expected parts are
 * predictable.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "corpus/division.hpp"
#include "corpus/host_random.hpp"
#include "corpus/positions.hpp"
#include "io/line_source.hpp"
#include "text/utf8_escape.hpp"

using namespace korvo;

namespace {

// A reader over `text` that hands out at most `step` bytes a read.
io::LineSource reader_over(const std::string &text, std::size_t step, std::size_t block) {
    // The read position is shared through a pointer because the lambda's captures are const inside
    // its body, and because copies of the callable must go on from one common position.
    auto at = std::make_shared<std::size_t>(0);
    return io::LineSource(
        [text, step, at](char *into, std::size_t capacity) {
            // The count never passes the end of the text, so the subtraction cannot wrap; once the
            // text is used up it gives 0, which tells the reader that the input is over.
            std::size_t n = std::min({step, capacity, text.size() - *at});
            std::memcpy(into, text.data() + *at, n);
            *at += n;
            return n;
        },
        block);
}

std::vector<std::string> all_lines(io::LineSource reader) {
    std::vector<std::string> lines;
    std::string_view line;
    // Each view is copied into an owned string before the next read, so the result does not depend
    // on how long the reader keeps those bytes.
    while (reader.next(line))
        lines.emplace_back(line);
    return lines;
}

// The reference generator's seeding by one word (init_genrand).
corpus::HostRandom seeded(std::uint32_t seed) {
    std::array<std::uint32_t, corpus::HostRandom::WORDS> mt;
    mt[0] = seed;
    // Each word is built from the one before it, and the product relies on unsigned arithmetic
    // wrapping at 32 bits.
    for (std::size_t i = 1; i < mt.size(); ++i)
        mt[i] = 1812433253U * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    // An index of WORDS marks the table as used up, so the first draw has to produce a new block;
    // after two draws the index is therefore 2.
    return corpus::HostRandom(mt, corpus::HostRandom::WORDS);
}

}  // namespace

TEST(line_reader_splits_across_blocks_and_keeps_line_ends) {
    std::string text = "a\n\nlonger line than the block\r\nlast";
    // The third line has 28 bytes and cannot fit in a block of 4, while the steps vary how much of
    // a block one read fills.
    for (std::size_t step : {1, 3, 100}) {
        auto lines = all_lines(reader_over(text, step, 4));
        CHECK(lines == (std::vector<std::string>{"a\n", "\n", "longer line than the block\r\n", "last"}));
    }
    // An empty input gives no lines at all, and a final line feed does not open an empty line
    // after it.
    CHECK(all_lines(reader_over("", 5, 4)).empty());
    CHECK(all_lines(reader_over("x\n", 5, 4)) == std::vector<std::string>{"x\n"});
}

TEST(strict_utf8_as_the_host_decodes) {
    CHECK(text::is_utf8("plain ascii text, long enough for words\n"));
    CHECK(text::is_utf8("\xc3\xa9\xe8\xaa\x9e\xf0\x9f\x98\x80"));
    // Besides an impossible byte and sequences cut short, the list has overlong forms, an encoded
    // surrogate and a value past the Unicode range, which a check of lead and continuation bytes
    // alone would let through.
    for (const char *bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "a\xe8\xaa"})
        CHECK(!text::is_utf8(bad));
}

TEST(generator_continues_the_reference_sequence) {
    // The reference Mersenne Twister's first outputs for init_genrand(5489).
    corpus::HostRandom generator = seeded(5489);
    CHECK_EQ(generator.next_word(), 3499211612U);
    CHECK_EQ(generator.next_word(), 581869302U);
    CHECK_EQ(generator.index(), std::size_t(2));
    corpus::HostRandom again = seeded(5489);
    // A narrow draw takes the top bits of one word: 3499211612 shifted right by 24 is 208.
    CHECK_EQ(again.bits(8), std::uint64_t(3499211612U >> 24));
    // A wide draw fills from the low end: the second word supplies the lower 32 bits, then the top
    // 8 bits of the third word, 231, go above them.
    CHECK_EQ(again.bits(40), std::uint64_t(3890346734U >> 24) << 32 | 581869302U);
}

TEST(shuffle_draws_below_each_bound) {
    corpus::HostRandom generator = seeded(1);
    std::vector<std::uint32_t> items(1000);
    for (std::uint32_t i = 0; i < items.size(); ++i)
        items[i] = i;
    generator.shuffle(std::span<std::uint32_t>(items));
    // Sorting a copy must give back 0 to 999, so no item was lost or doubled; the last check then
    // shows that the order did change.
    std::vector<std::uint32_t> sorted = items;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint32_t i = 0; i < sorted.size(); ++i)
        CHECK_EQ(sorted[i], i);
    CHECK(items != sorted);
}

TEST(part_sizes) {
    using R = corpus::SizeRequest;
    // A size below 1 is a fraction of the lines and a larger one a count, while the open request
    // gets what remains: 1000 - 900.7 = 99.3. Each is then cut to a whole number, giving 800, 100
    // and 99, so one line stays in no part.
    std::vector<R> requests{{false, 0.8}, {false, 100.7}, {true, 0}};
    corpus::PartPlan plan = corpus::plan_parts(requests, 1000);
    CHECK_EQ(plan.settled[0], 800.0);
    CHECK_EQ(plan.total_size, 900.7);
    CHECK(plan.taken == (std::vector<std::uint64_t>{800, 100, 99}));
    // In binary floating point 0.29 * 100 comes out just under 29, so truncation gives 28;
    // rounding to the nearest number would break this.
    plan = corpus::plan_parts(std::vector<R>{{false, 0.29}}, 100);
    CHECK(plan.taken == std::vector<std::uint64_t>{28});
    // The fixed sizes add up to 1300 of 1000 lines, which would leave the open request with -300.
    plan = corpus::plan_parts(std::vector<R>{{true, 0}, {false, 600}, {false, 600}, {false, 100}}, 1000);
    CHECK(plan.negative_share);
    // Earlier requests are served first: 60, then the 40 that remain, then nothing, even though
    // 1e300 is far beyond a 64-bit count.
    plan = corpus::plan_parts(std::vector<R>{{false, 60}, {false, 60}, {false, 1e300}}, 100);
    CHECK(plan.taken == (std::vector<std::uint64_t>{60, 40, 0}));
}

TEST(labels_follow_the_shuffled_stretches) {
    std::vector<std::uint32_t> shuffled{4, 0, 2, 3};
    std::vector<std::uint64_t> taken{1, 2};
    auto labels = corpus::label_lines(shuffled, taken, 6);
    CHECK(labels == (std::vector<std::uint8_t>{1, corpus::NO_PART, 1, corpus::NO_PART, 0, corpus::NO_PART}));
}

TEST(wide_labels_number_parts_past_255) {
    std::vector<std::uint32_t> shuffled(300);
    for (std::uint32_t k = 0; k < 300; ++k)
        shuffled[k] = 299 - k;
    std::vector<std::uint64_t> taken(299, 1);
    auto labels = corpus::label_lines<std::uint32_t>(shuffled, taken, 300);
    CHECK_EQ(labels[299], std::uint32_t(0));
    CHECK_EQ(labels[44], std::uint32_t(255));
    CHECK_EQ(labels[1], std::uint32_t(298));
    CHECK_EQ(labels[0], corpus::no_part<std::uint32_t>);
}

TEST(positions_in_step) {
    auto first = reader_over("a\n\nc\nd\ne\n", 2, 4);
    auto second = reader_over("1\n2\n\xff\n4\n", 3, 4);
    io::LineSource *inputs[] = {&first, &second};
    std::vector<std::uint64_t> undecodable;
    auto scan = corpus::scan_positions(inputs, true, [&](std::uint64_t k, std::size_t input, std::string_view) {
        CHECK_EQ(input, std::size_t(1));
        undecodable.push_back(k);
    });
    // Only the four positions both inputs reach count as tuples. Position 1 drops out for its
    // empty line and position 2 for its undecodable one, leaving 0 and 3.
    CHECK_EQ(scan.tuples, std::uint64_t(4));
    CHECK(scan.line_counts == (std::vector<std::uint64_t>{5, 4}));
    CHECK(scan.valid_positions() == (std::vector<std::uint32_t>{0, 3}));
    CHECK(undecodable == std::vector<std::uint64_t>{2});
}

TEST(positions_counted_without_looking_at_lines) {
    // Over 4080 line feeds in one block, so the counter's lanes carry over.
    std::string many(5000, '\n');
    for (auto [text, block] : {std::pair<std::string, std::size_t>{"a\n\r\nc", 4}, {"x\ny\n", 1}, {"", 4},
                               {many + "tail", 8192}, {many, 3}}) {
        for (std::size_t step : {1, 7, 100000}) {
            auto counted = reader_over(text, step, block);
            auto shorter = reader_over("1\n2\n", step, block);
            io::LineSource *inputs[] = {&counted, &shorter};
            auto scan = corpus::scan_positions(inputs, false, [](std::uint64_t, std::size_t, std::string_view) {
                CHECK(false);
            });
            // The line reader supplies the expected count, so both ways of counting must agree on
            // an unfinished last line and on empty text.
            const std::uint64_t lines = all_lines(reader_over(text, step, block)).size();
            CHECK(scan.line_counts == (std::vector<std::uint64_t>{lines, 2}));
            CHECK_EQ(scan.tuples, std::min<std::uint64_t>(lines, 2));
            CHECK_EQ(scan.valid_positions().size(), std::size_t(scan.tuples));
        }
    }
}

namespace {

// An input of a division held in memory.
struct TextInput : corpus::DivisionInput {
    explicit TextInput(std::string text) : text(std::move(text)) {}
    io::BlockSource fill() override {
        // The closure holds a pointer to this object, so the input must outlive the source made
        // from it.
        return [this](char *into, std::size_t capacity) {
            std::size_t n = std::min(capacity, text.size() - at);
            std::memcpy(into, text.data() + at, n);
            at += n;
            return n;
        };
    }
    void count_lines_of(const io::LineSource *) override {}
    std::string text;
    std::size_t at = 0;
};

// Records what a division writes; the shuffle reverses the positions.
struct Recorder : corpus::DivisionObserver {
    std::vector<std::string> texts;
    // Held by pointer so that the addresses handed to the division stay good when the vector
    // grows.
    std::vector<std::unique_ptr<TextInput>> open;
    std::vector<std::string> parts;  // per input, per part
    std::vector<std::string> ids;
    std::size_t writing = 0;
    bool committed = false;
    bool refuse = false;
    // The largest value means that nothing was reported, since 0 is a real position.
    std::uint64_t undecodable_at = UINT64_MAX;

    std::vector<corpus::DivisionInput *> begin_scan() override {
        std::vector<corpus::DivisionInput *> inputs;
        for (const std::string &t : texts) {
            open.push_back(std::make_unique<TextInput>(t));
            inputs.push_back(open.back().get());
        }
        return inputs;
    }
    void end_scan() override { open.clear(); }
    void undecodable(std::uint64_t position, std::size_t, std::string_view) override { undecodable_at = position; }
    void scanned(const corpus::PositionScan &) override {}
    void shuffle(std::span<std::uint32_t> positions) override { std::reverse(positions.begin(), positions.end()); }
    bool planned(const corpus::PartPlan &plan, std::uint64_t) override {
        // The tables are sized before the answer is given, so a refused plan still leaves empty
        // parts to look at, and write_part can use the size of `ids` as the number of parts.
        parts.assign(texts.size() * plan.taken.size(), "");
        ids.assign(plan.taken.size(), "");
        return !refuse;
    }
    corpus::DivisionInput &begin_parts(std::size_t input) override {
        writing = input;
        // A new input is opened because the scan has already moved the earlier one's position to
        // its end.
        open.push_back(std::make_unique<TextInput>(texts[input]));
        return *open.back();
    }
    void write_part(std::size_t part, std::string_view lines) override {
        // With two parts, part 0 of input 1 is entry 1 * 2 + 0 = 2. Text is appended because a
        // part may arrive in several writes.
        parts[writing * ids.size() + part] += lines;
    }
    void end_parts(std::size_t) override { open.clear(); }
    io::ProgressHook &begin_ids(std::size_t) override { return io::no_progress(); }
    void write_ids(std::size_t part, std::string_view numbers) override { ids[part] += numbers; }
    void end_ids(std::size_t) override {}
    void commit() override { committed = true; }
};

}  // namespace

TEST(division_writes_each_part_of_every_input) {
    Recorder r;
    r.texts = {"a\nb\n\nd\ne\n", "A\nB\nC\nD\nE\nF\n"};
    corpus::DivisionOptions options;
    options.inputs = 2;
    options.ignore_empty = true;
    options.ids = true;
    options.sizes = {{false, 1}, {true, 0}};
    CHECK(corpus::divide(options, r));
    // Positions 0 1 3 4 (2 is empty in the first input), reversed: 4 3 1 0.
    CHECK_EQ(r.parts[0], std::string("e\n"));
    // Lines within a part keep their input order although the positions were taken as 3, 1, 0. The
    // ids count from 1, so position 4 is written as 5.
    CHECK_EQ(r.parts[1], std::string("a\nb\nd\n"));
    CHECK_EQ(r.parts[2], std::string("E\n"));
    CHECK_EQ(r.parts[3], std::string("A\nB\nD\n"));
    CHECK_EQ(r.ids[0], std::string("5\n"));
    CHECK_EQ(r.ids[1], std::string("1\n2\n4\n"));
    CHECK(r.committed);
}

TEST(refused_division_writes_nothing) {
    Recorder r;
    r.texts = {"a\nb\n", "\xff\nB\n"};
    r.refuse = true;
    corpus::DivisionOptions options;
    options.inputs = 2;
    options.ignore_empty = true;
    options.sizes = {{true, 0}};
    CHECK(!corpus::divide(options, r));
    CHECK_EQ(r.undecodable_at, std::uint64_t(0));
    // Two inputs with one part each give two entries, and both must still be empty after the
    // refusal.
    CHECK(r.parts.size() == 2 && r.parts[0].empty() && r.parts[1].empty());
    CHECK(!r.committed);
}
