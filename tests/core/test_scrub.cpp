/*
 * Checks the rules for text and the path that lines of parallel inputs take. The first tests try
 * the plain functions: validity, stripping, word counts, escaping and collapsing, with ASCII
 * normalisation held against a byte-by-byte reference. The later ones run the path itself: sources
 * over temporary descriptors feed a Scrubber, fill() puts tuples with verdicts into a Batch, and
 * write_passing() hands the passing ones to one LineOutput per input. Outputs are flushed before
 * their files are read back.
 */
#include "check.hpp"
#include "corpus/line_text.hpp"
#include "corpus/scrub.hpp"
#include "text/utf8_escape.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <system_error>
#include <vector>

using namespace korvo::corpus;
namespace text = korvo::text;
namespace io = korvo::io;


namespace {

EscapeTable brackets() {
    EscapeTable t;
    t.add(U'(', U"-LRB-");
    t.add(U')', U"-RRB-");
    t.add(U'\t', U" ");
    t.add(0x200B, U" ");
    return t;
}

korvo::io::ProgressHook no_interrupt;

// A temporary file holding `content`, open for reading.
struct TempInput {
    explicit TempInput(const std::string &content) {
        char name[] = "/tmp/korvo_corpus_XXXXXX";
        fd = mkstemp(name);
        // Only the name goes: the file lives on until the destructor closes the descriptor, so
        // nothing stays behind in /tmp.
        unlink(name);
        CHECK(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
        lseek(fd, 0, SEEK_SET);
    }
    ~TempInput() { close(fd); }
    int fd;
};

std::vector<io::BlockSource> sources(std::initializer_list<int> fds) {
    std::vector<io::BlockSource> out;
    // out.size() is taken before the push, so the sources are numbered 0, 1, 2 in the order given,
    // and a StreamError can say which input failed.
    for (int fd : fds)
        out.push_back(descriptor_source(fd, out.size(), no_interrupt));
    return out;
}

TEST(read_errors_name_the_input) {
    io::BlockSource broken = descriptor_source(-1, 3, no_interrupt);
    char room[4];
    try {
        broken(room, sizeof room);
        CHECK(false);
    } catch (const StreamError &e) {
        CHECK_EQ(e.index, size_t(3));
        CHECK(!e.output);
    }
}

std::string read_all(int fd) {
    lseek(fd, 0, SEEK_SET);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

}  // namespace

TEST(utf8_validity_follows_the_strict_decoder) {
    CHECK(text::is_ascii("plain text") && text::is_utf8("plain text"));
    CHECK(!text::is_ascii("caf\xC3\xA9 \xE3\x81\x82 \xF0\x9F\x98\x80") &&
          text::is_utf8("caf\xC3\xA9 \xE3\x81\x82 \xF0\x9F\x98\x80"));
    for (const char *bad : {"\xFF", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "a\xE3\x81"})
        CHECK(!text::is_utf8(bad));
}

TEST(strip_removes_host_whitespace_only) {
    CHECK_EQ(text::strip_bytes(" \t\r\nab c\x0b\x0c"), std::string_view("ab c"));
    // The literal is split because the hex escape would otherwise take the a as one more digit.
    CHECK_EQ(text::strip_bytes("\x1f" "a"), std::string_view("\x1f" "a"));
    CHECK_EQ(text::strip("\xE3\x80\x80" "a b\xC2\xA0\x1c"), std::string_view("a b"));
    // U+200B and U+FEFF are no whitespace.
    CHECK_EQ(text::strip("\xE2\x80\x8B" "a\xEF\xBB\xBF"), std::string_view("\xE2\x80\x8B" "a\xEF\xBB\xBF"));
    CHECK_EQ(text::strip("\xE2\x80\xA8"), std::string_view(""));
}

TEST(words_are_runs_of_non_whitespace) {
    CHECK_EQ(count_words(""), size_t(0));
    CHECK_EQ(count_words("  a  bb\tc "), size_t(3));
    CHECK_EQ(count_words("a\xE3\x80\x80" "b\xE2\x80\x8B" "c"), size_t(2));
    CHECK_EQ(count_words(std::u32string(U"x\u2028y z")), size_t(3));
}

TEST(ascii_normalisation_escapes_then_collapses) {
    EscapeTable table = brackets();
    std::string out = "kept:";
    // Each tab becomes a space, then the run of three spaces shrinks to one. The result is
    // appended to what out held, and the trailing space stays, as stripping is a separate step.
    CHECK(normalize_ascii("f(x)\t\t y ", &table, out));
    CHECK_EQ(out, std::string("kept:f-LRB-x-RRB- y "));
    out.clear();
    CHECK(normalize_ascii("a\x1c\x1d(b", nullptr, out));
    CHECK_EQ(out, std::string("a (b"));
    // Lines already normal are copied whole; words are counted either way.
    struct Case {
        const char *line;
        const char *normal;
        size_t words;
    };
    for (Case c : {Case{"", "", 0}, Case{" ", " ", 0}, Case{"ab cd", "ab cd", 2}, Case{" a ", " a ", 1},
                   Case{"a  b", "a b", 2}, Case{"(x)", "-LRB-x-RRB-", 1}, Case{"a\t\tb ", "a b ", 2},
                   Case{"\t(", " -LRB-", 1}}) {
        char room[64];
        size_t words = 99;
        char *end = normalize_ascii(c.line, &table, room, words);
        CHECK(end != nullptr);
        CHECK_EQ(std::string(room, end), std::string(c.normal));
        CHECK_EQ(words, c.words);
    }
    // A replacement that is not ASCII needs the host's composition.
    table.add(U'<', U"e\u0301");
    out = "kept";
    CHECK(!normalize_ascii("a<b", &table, out));
    CHECK_EQ(out, std::string("kept"));
}

// Escaping then collapsing, one byte at a time, as the rules say.
std::string reference_normalize(const std::string &line, const EscapeTable &table, size_t &words) {
    std::string escaped;
    for (unsigned char c : line) {
        // The range append narrows each code point to one byte, which is right only while the
        // replacements are ASCII, as those of brackets() are.
        const std::u32string *r = table.find(c);
        if (r)
            escaped.append(r->begin(), r->end());
        else
            escaped += static_cast<char>(c);
    }
    std::string out;
    words = 0;
    bool in_space = false;
    for (unsigned char c : escaped) {
        if (text::is_ascii_space(c)) {
            if (!in_space)
                out += ' ';
            in_space = true;
        } else {
            // A word starts at a non-space that follows a space or opens the output. In "a b" the
            // a counts because out is still empty, the b because in_space is set.
            words += in_space || out.empty();
            out += static_cast<char>(c);
            in_space = false;
        }
    }
    return out;
}

TEST(long_ascii_lines_agree_with_the_rules_at_every_piece_boundary) {
    EscapeTable table = brackets();
    const std::string alphabet = "ab  \t\x1c()x-";
    unsigned seed = 12345;
    auto next = [&seed](size_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % below;
    };
    const EscapeTable *tables[] = {&table, &EscapeTable::none()};
    for (int round = 0; round < 20000; ++round) {
        std::string line;
        size_t n = next(70);
        for (size_t i = 0; i < n; ++i)
            line += alphabet[next(alphabet.size())];
        for (const EscapeTable *t : tables) {
            size_t want_words = 0, words = 0;
            std::string want = reference_normalize(line, *t, want_words);
            // The added byte keeps room from being empty: data() of an empty vector may be null,
            // and the returned end is checked against null.
            std::vector<char> room(normalized_ascii_bound(line, t) + 1);
            char *end = normalize_ascii(line, t, room.data(), words);
            CHECK(end != nullptr);
            CHECK_EQ(std::string(room.data(), end), want);
            CHECK_EQ(words, want_words);
            // The raw line and its normal form must hold the same words, since no character of
            // this alphabet has a replacement that adds or removes a word break.
            CHECK_EQ(count_ascii_words(line), count_words(want));
        }
    }
}

TEST(code_point_escaping_and_collapse) {
    EscapeTable table = brackets();
    CHECK(escape_code_points(U"a\u200Bb(\u0301", table) == U"a b-LRB-\u0301");
    CHECK(collapse_whitespace(U"\u3000a \u00A0\u2028b\t") == U" a b ");
}

TEST(bounds_compare_like_numbers) {
    // The first member tells which of the other two is the bound: the integer, or for half the
    // 0.5. The negative bound matters because a count is unsigned, and a plain comparison would
    // turn -3 into a huge number.
    LengthBound one{false, 1, 0}, huge{false, LLONG_MAX, 0}, negative{false, -3, 0}, half{true, 0, 0.5};
    CHECK(below(0, one) && !below(1, one));
    CHECK(!above(80, huge) && above(0, negative));
    CHECK(below(0, half) && !below(1, half) && above(1, half));
}

TEST(scrubber_reads_in_step_and_judges_tuples) {
    EscapeTable table = brackets();
    // Five lines against four: the shorter input ends the run after four tuples, which makes
    // fill() return false and leaves x over in input 0.
    TempInput en(" one (two)\nthree four five\n\nsix\xE2\x80\x8Bseven\nx\n");
    TempInput ja("\xE3\x80\x80uno\xE3\x80\x80\nb\xFF\nc\nd\n");
    Rules rules;
    rules.normalize = rules.escape = true;
    rules.min = {false, 1, 0};
    rules.max = {false, 3, 0};
    Scrubber scrubber(sources({en.fd, ja.fd}), rules, 5);
    Batch batch(2);
    CHECK(!scrubber.fill(batch, &table, 100, 1 << 20));
    CHECK_EQ(batch.size(), size_t(4));
    // The second line was no ASCII line before stripping: the host composes it.
    CHECK(batch.verdicts[0] == Verdict::Open);
    CHECK(batch.line(0, 0).kind == LineKind::Clean);
    CHECK_EQ(batch.line_text(0, 0), std::string_view("one -LRB-two-RRB-"));
    CHECK(batch.line(0, 1).kind == LineKind::NeedsHost);
    CHECK_EQ(batch.line_text(0, 1), std::string_view("uno"));
    CHECK(batch.line(1, 1).kind == LineKind::Undecodable);
    CHECK_EQ(batch.line_text(1, 1), std::string_view("b\xFF"));
    CHECK(batch.verdicts[2] == Verdict::Drop);  // an empty line has no words
    CHECK(batch.line(3, 0).kind == LineKind::NeedsHost);
    CHECK_EQ(scrubber.tuples_read(), std::uint64_t(4));
    CHECK(scrubber.inputs_with_lines_left() == std::vector<size_t>{0});
}

TEST(ratio_compares_worded_lines_only) {
    TempInput a("a b c d\na\n\n");
    TempInput b("a\na b\nx y z\n");
    // A lone worded line has no other to be compared with, whatever the ratio.
    TempInput c("a b c d\na\n\n");
    Rules rules;
    rules.min = {false, 0, 0};
    rules.max = {false, 80, 0};
    rules.has_ratio = true;
    // The tuples have 4 and 1, 1 and 2, and 0 and 3 words. 4 against 1 is past the limit, 1
    // against 2 is not even where it comes to exactly 2, and the empty line takes the last pair
    // out of the comparison.
    rules.ratio = 2.0;
    Scrubber scrubber(sources({a.fd, b.fd}), rules, 1 << 16);
    Rules tight = rules;
    tight.ratio = 0.5;
    Scrubber alone(sources({c.fd}), tight, 1 << 16);
    Batch single(1);
    alone.fill(single, nullptr, 100, 1 << 20);
    CHECK(single.verdicts == std::vector<Verdict>(3, Verdict::Pass));
    Batch batch(2);
    scrubber.fill(batch, nullptr, 100, 1 << 20);
    CHECK_EQ(batch.size(), size_t(3));
    CHECK(batch.verdicts[0] == Verdict::Drop);
    CHECK(batch.verdicts[1] == Verdict::Pass);
    CHECK(batch.verdicts[2] == Verdict::Pass);
}

TEST(passing_tuples_are_written_whole) {
    TempInput a("1\n2 2\n3\n");
    TempInput b("x\ny\n\n");
    Rules rules;
    rules.min = {false, 1, 0};
    // Both bounds are 1, so a tuple passes only when each line is one word. The second fails on "2
    // 2" and the third on its empty line, and neither may leave its other line in an output.
    rules.max = {false, 1, 0};
    Scrubber scrubber(sources({a.fd, b.fd}), rules, 4);
    Batch batch(2);
    TempInput out_a(""), out_b("");
    std::vector<LineOutput> outputs;
    outputs.emplace_back(out_a.fd, 3);
    outputs.emplace_back(out_b.fd, 3);
    while (true) {
        // The batch is written before the result is looked at, because a fill() that returns false
        // can still have put tuples into it, as the test of reading in step shows.
        bool more = scrubber.fill(batch, nullptr, 1, 1 << 20);
        write_passing(batch, outputs, no_interrupt);
        if (!more)
            break;
    }
    for (LineOutput &o : outputs)
        o.flush(no_interrupt);
    CHECK_EQ(read_all(out_a.fd), std::string("1\n"));
    CHECK_EQ(read_all(out_b.fd), std::string("x\n"));
    CHECK(scrubber.inputs_with_lines_left().empty());
}

TEST(write_errors_are_thrown) {
    LineOutput closed(-1, 4);
    // put_line() stands outside the expectation: the text is held back, and the failed write comes
    // to light in flush().
    closed.put_line("abc", no_interrupt);
    CHECK_THROWS(std::system_error, closed.flush(no_interrupt));
}
