#include "check.hpp"
#include "gzip_member.hpp"
#include "io/gzip_probe.hpp"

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
