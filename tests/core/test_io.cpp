#include "check.hpp"
#include "io/gzip_probe.hpp"

#include <zlib.h>

#include <string>
#include <vector>

using korvo::io::GzipProbe;
using Verdict = GzipProbe::Verdict;

namespace {

// One gzip member of `text`, as gzip.compress makes it.
std::string gzipped(const std::string &text) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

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
    std::string data = gzipped("first line\nsecond\n");
    CHECK(probe_whole(data) == Verdict::Gzip);
    CHECK(probe_bytewise(data) == Verdict::Gzip);
}

TEST(damaged_deflate_data_is_not_gzip) {
    std::string data = gzipped("first line\n");
    data.resize(10);
    data += std::string(16, '\xff');
    CHECK(probe_whole(data) == Verdict::NotGzip);
}

TEST(a_line_after_zero_padding_in_a_later_member_counts) {
    std::string data = gzipped("no line end yet") + std::string(5, '\0') + gzipped("\nthen a line\n");
    CHECK(probe_whole(data) == Verdict::Gzip);
    CHECK(probe_whole(gzipped("no line end") + "junk") == Verdict::NotGzip);
}

TEST(a_clean_prefix_without_a_line_end_decides_at_the_limit) {
    std::string data = gzipped(std::string(200000, 'x'));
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
