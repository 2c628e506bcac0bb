/*
 * Runs the text helpers on small inputs and compares whole results: call argument scanning,
 * literal seeking, UTF-8 checking and encoding, and whitespace. Argument tests go through args_of,
 * which feeds scan_call_args from a list of further lines and narrows the result for comparison.
 * The whitespace test encodes each code point with append_utf8 first, so it leans on that encoder
 * too.
 */
#include "check.hpp"
#include "text/call_args.hpp"
#include "text/code_points.hpp"
#include "text/utf8_escape.hpp"
#include "text/whitespace.hpp"

#include <string>
#include <vector>

using namespace korvo::text;

namespace {

// Cuts each code point down to a char, which keeps ASCII values intact; the argument and literal
// tests hold to ASCII.
std::string narrow(const std::u32string &s) { return std::string(s.begin(), s.end()); }

std::vector<std::string> args_of(const std::u32string &text, std::vector<std::u32string> following = {},
                                 std::size_t offset = 0, unsigned depth = 0) {
    std::size_t next = 0;
    // next and following are captured by reference, so each request hands out one further line.
    // Running out throws std::out_of_range, the error that the test of a call that never closes
    // waits for.
    LineSource source = [&]() -> std::u32string {
        if (next == following.size())
            throw std::out_of_range("no more lines");
        return following[next++];
    };
    std::vector<std::string> out;
    for (const auto &arg : scan_call_args(text, source, offset, depth).args)
        out.push_back(narrow(arg));
    return out;
}

using Args = std::vector<std::string>;

}  // namespace

TEST(arguments_of_a_call_on_one_line) {
    CHECK(args_of(U"f(a, b)") == (Args{"a", " b"}));
    CHECK(args_of(U"f(g(x, y), 2)") == (Args{"g(x, y)", " 2"}));
    CHECK(args_of(U"f()") == Args{});
}

TEST(literals_keep_their_commas_and_parentheses) {
    CHECK(args_of(U"f('a, (b', \"c)\")") == (Args{"'a, (b'", " \"c)\""}));
    CHECK(args_of(U"f('it\\'s', x)") == (Args{"'it\\'s'", " x"}));
}

TEST(blanks_shrink_and_line_ends_pull_in_the_next_line) {
    // The run of four blanks before b becomes one, and the line end together with the next line's
    // indent becomes one blank before c.
    CHECK(args_of(U"f(a,    b,\n", {U"    c)\n"}) == (Args{"a", " b", " c"}));
}

TEST(a_call_that_never_closes_ends_with_the_source_error) {
    CHECK_THROWS(std::out_of_range, args_of(U"f(a,\n"));
}

TEST(a_closing_parenthesis_outside_the_call_is_refused) { CHECK_THROWS(UnexpectedDepth, args_of(U"a)")); }

TEST(seek_literal_finds_the_longest_delimiter) {
    Literal l = seek_literal(U"x = '''a'b''' + 1", 4);
    CHECK_EQ(narrow(l.text), std::string("'''a'b'''"));
    // last is the index of the literal's final character: nine characters from 4 end at 12. With
    // no literal it stays at the start, and an unclosed one gives the text's length.
    CHECK_EQ(l.last, std::size_t(12));
    Literal none = seek_literal(U"abc", 1);
    CHECK(none.text.empty());
    CHECK_EQ(none.last, std::size_t(1));
    Literal open = seek_literal(U"'abc", 0);
    CHECK_EQ(open.last, std::size_t(4));
}

TEST(utf8_check_at_every_offset) {
    // Sequences after runs of ASCII of every length, so that each falls at
    // every place of a word, and runs of four words and more.
    const std::pair<std::string, bool> sequences[] = {
        {"\xc3\xaf", true}, {"\xe2\x80\x83", true}, {"\xf0\x9f\x98\x80", true},
        {"\xff", false}, {"\xc0\x80", false}, {"\xc3", false}, {"\xe0\x80\x80", false},
        {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\xc3(", false}, {"\x80", false},
    };
    for (const auto &[sequence, valid] : sequences)
        for (size_t before = 0; before < 41; ++before)
            for (size_t after : {size_t(0), size_t(1), size_t(9), size_t(40)}) {
                std::string bytes = std::string(before, 'a') + sequence + std::string(after, 'b');
                CHECK_EQ(korvo::text::is_utf8(bytes), valid);
                // Here the sequence also stands in mid-string, and with after at 0 a cut-off one
                // runs into a new lead byte.
                CHECK_EQ(korvo::text::is_utf8(bytes + "\xc3\xa9" + bytes), valid);
            }
}

TEST(code_points_as_utf8) {
    std::string utf8;
    CHECK(to_utf8(U"a\u00e9\u3000\U0001F600", utf8));
    CHECK_EQ(utf8, std::string("a\xC3\xA9\xE3\x80\x80\xF0\x9F\x98\x80"));
    CHECK(!to_utf8(std::u32string(1, char32_t(0xD800)), utf8));
}

TEST(whitespace_is_one_set_for_code_points_and_utf8) {
    std::size_t spaces = 0;
    for (char32_t c = 0; c < 0x10000; ++c) {
        // Surrogates have no UTF-8 form, so there are no bytes to test.
        if (c >= 0xD800 && c < 0xE000)
            continue;
        std::string one;
        append_utf8(one, c);
        const bool space = korvo::text::is_space(c);
        spaces += space;
        CHECK_EQ(korvo::text::whitespace_at(one, 0), space ? one.size() : 0);
        CHECK_EQ(korvo::text::whitespace_before("x" + one, one.size() + 1), space ? one.size() : 0);
        const std::string around = one + "a" + one;
        CHECK_EQ(korvo::text::strip(around), space ? std::string_view("a") : std::string_view(around));
    }
    // ASCII_SPACE's 11 and the 18 above ASCII.
    CHECK_EQ(spaces, std::size_t(29));
}
