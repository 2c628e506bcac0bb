#include "check.hpp"
#include "gzip_member.hpp"
#include "io/gzip_probe.hpp"
#include "io/gzip_stream.hpp"
#include "io/line_source.hpp"

#include <algorithm>
#include <string>
#include <vector>

using korvo::io::GzipProbe;
using Verdict = GzipProbe::Verdict;
using korvo_test::gzip_member;

namespace {

Verdict probe_whole(const std::string &data, std::size_t limit = korvo::io::GZIP_PROBE_LIMIT) {
    GzipProbe probe(limit);
    Verdict v = probe.feed(reinterpret_cast<const unsigned char *>(data.data()), data.size());
    return v == Verdict::Undecided ? probe.finish() : v;
}

Verdict probe_bytewise(const std::string &data) {
    GzipProbe probe;
    for (unsigned char c : data)
        if (Verdict v = probe.feed(&c, 1); v != Verdict::Undecided)
            return v;
    return probe.finish();
}

}  // namespace

TEST(empty_input_is_gzip_without_members) { CHECK(probe_whole("") == Verdict::Gzip); }

TEST(plain_text_is_not_gzip) {
    CHECK(probe_whole("hello\nworld\n") == Verdict::NotGzip);
    CHECK(probe_whole("\x1f") == Verdict::NotGzip);
}

TEST(a_member_with_a_line_is_gzip_however_it_is_fed) {
    std::string data = gzip_member("first line\nsecond\n");
    CHECK(probe_whole(data) == Verdict::Gzip);
    CHECK(probe_bytewise(data) == Verdict::Gzip);
}

TEST(damaged_deflate_data_is_not_gzip) {
    std::string data = gzip_member("first line\n");
    data.resize(10);
    data += std::string(16, '\xff');
    CHECK(probe_whole(data) == Verdict::NotGzip);
}

TEST(a_line_after_zero_padding_in_a_later_member_counts) {
    std::string data = gzip_member("no line end yet") + std::string(5, '\0') + gzip_member("\nthen a line\n");
    CHECK(probe_whole(data) == Verdict::Gzip);
    CHECK(probe_whole(gzip_member("no line end") + "junk") == Verdict::NotGzip);
}

TEST(a_clean_prefix_without_a_line_end_decides_at_the_limit) {
    std::string data = gzip_member(std::string(200000, 'x'));
    GzipProbe probe(64);
    CHECK_EQ(probe.wanted(), std::size_t(64));
    Verdict v = probe.feed(reinterpret_cast<const unsigned char *>(data.data()), 30);
    CHECK(v == Verdict::Undecided);
    CHECK_EQ(probe.wanted(), std::size_t(34));
    v = probe.feed(reinterpret_cast<const unsigned char *>(data.data()) + 30, 34);
    CHECK(v == Verdict::Gzip);
    // Later bytes are not looked at.
    unsigned char junk[4] = {0, 1, 2, 3};
    CHECK(probe.feed(junk, 4) == Verdict::Gzip);
}

TEST(a_line_inflated_before_a_damaged_trailer_is_gzip) {
    // The CRC of the member is wrong: zlib reports it in the call that
    // inflates the line, which reads well all the same.
    std::string data = gzip_member("a line\n");
    data[data.size() - 8] = static_cast<char>(data[data.size() - 8] ^ 1);
    CHECK(probe_whole(data) == Verdict::Gzip);
    CHECK(probe_whole(gzip_member("no line end") + "xy") == Verdict::NotGzip);
}

TEST(line_source_delivers_the_lines_before_damaged_gzip_data) {
    // Two members, the second cut short: every line of the first comes out
    // before the fault, however small the blocks.
    std::string first;
    for (int i = 0; i < 2000; ++i)
        first += "line " + std::to_string(i) + "\n";
    const std::string second = gzip_member("more\n");
    const std::string raw = gzip_member(first) + second.substr(0, second.size() - 6);
    for (std::size_t block : {std::size_t(16), std::size_t(1) << 20}) {
        std::size_t at = 0;
        std::vector<std::string> lines;
        bool truncated = false;
        try {
            korvo::io::GzipStream inflated(
                [&](unsigned char *into, std::size_t capacity) {
                    const std::size_t n = std::min({capacity, std::size_t(100), raw.size() - at});
                    std::copy_n(raw.data() + at, n, into);
                    at += n;
                    return n;
                },
                block);
            korvo::io::LineSource source(
                [&](char *into, std::size_t capacity) { return inflated.read(into, capacity); }, block);
            std::string_view line;
            while (source.next(line))
                lines.emplace_back(line);
        } catch (const korvo::io::GzipError &e) {
            truncated = e.kind == korvo::io::GzipError::Kind::EOFError;
        }
        CHECK(truncated);
        CHECK_EQ(lines.size(), std::size_t(2001));
        CHECK_EQ(lines[1999], std::string("line 1999\n"));
        CHECK_EQ(lines[2000], std::string("more\n"));
    }
}
