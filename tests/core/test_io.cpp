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

Verdict probe_whole(const std::string &data) {
    GzipProbe probe;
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
    CHECK(probe_whole("\x1f\x8a") == Verdict::NotGzip);
}

TEST(a_member_is_gzip_however_it_is_fed) {
    std::string data = gzip_member("first line\nsecond\n");
    CHECK(probe_whole(data) == Verdict::Gzip);
    CHECK(probe_bytewise(data) == Verdict::Gzip);
}

TEST(the_magic_decides_whatever_follows) {
    // Cut inside the header, damaged deflate data: gzip data all the same,
    // to fail where it is read.
    CHECK(probe_whole(gzip_member("a line\n").substr(0, 2)) == Verdict::Gzip);
    CHECK(probe_whole(gzip_member("a line\n").substr(0, 9)) == Verdict::Gzip);
    std::string damaged = gzip_member("first line\n").substr(0, 10) + std::string(16, '\xff');
    CHECK(probe_whole(damaged) == Verdict::Gzip);
    GzipProbe probe;
    CHECK_EQ(probe.wanted(), std::size_t(2));
    const unsigned char magic[2] = {0x1f, 0x8b};
    CHECK(probe.feed(magic, 1) == Verdict::Undecided);
    CHECK_EQ(probe.wanted(), std::size_t(1));
    CHECK(probe.feed(magic + 1, 1) == Verdict::Gzip);
    CHECK_EQ(probe.wanted(), std::size_t(0));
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
