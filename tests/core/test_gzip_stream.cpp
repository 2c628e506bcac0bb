/*
 * Drains gzip and content readers over in-memory strings and compares what comes out with the text
 * that went in. A callback serves the raw bytes in pieces of a chosen size, so member boundaries
 * meet the reads at different places, and returns 0 at the end. inflate_all also checks the raw
 * position, failure runs it and turns a thrown error into its kind, and content_of drains a source
 * that must pass plain text through unchanged.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "gzip_member.hpp"
#include "io/content_source.hpp"
#include "io/gzip_stream.hpp"

using korvo::io::ContentSource;
using korvo::io::GzipError;
using korvo::io::GzipStream;
using korvo_test::gzip_member;

namespace {

// Everything the stream gives, reading `step` raw bytes at a time.
std::string inflate_all(const std::string &raw, std::size_t step) {
    std::size_t at = 0;
    GzipStream stream(
        [&](char *into, std::size_t capacity) {
            // The last term shrinks to 0 at the end, which tells the reader that the input is
            // over: 12 raw bytes at step 5 go out as 5, 5, 2 and 0 if capacity allows.
            std::size_t n = std::min({step, capacity, raw.size() - at});
            std::memcpy(into, raw.data() + at, n);
            at += n;
            return n;
        },
        64);
    std::string out;
    char buffer[7];
    while (std::size_t got = stream.read(buffer, sizeof buffer))
        out.append(buffer, got);
    CHECK_EQ(stream.raw_position(), std::uint64_t(raw.size()));
    return out;
}

GzipError::Kind failure(const std::string &raw) {
    try {
        inflate_all(raw, 5);
    } catch (const GzipError &e) {
        return e.kind;
    }
    return static_cast<GzipError::Kind>(-1);
}

}  // namespace

TEST(members_padding_and_small_reads) {
    std::string text(5000, 'x');
    for (std::size_t i = 0; i < text.size(); i += 7)
        text[i] = '\n';
    std::string raw = gzip_member(text) + std::string(3, '\0') + gzip_member("tail") + std::string(2, '\0');
    for (std::size_t step : {1, 5, 4096})
        CHECK(inflate_all(raw, step) == text + "tail");
    CHECK(inflate_all("", 5).empty());
    CHECK(inflate_all(gzip_member(""), 5).empty());
}

TEST(broken_data_fails_like_the_host_reader) {
    std::string member = gzip_member("some text\n");
    // Leaves 5 of the 8 trailer bytes, so the input ends early instead of failing its checksum.
    CHECK(failure(member.substr(0, member.size() - 3)) == GzipError::Kind::EOFError);
    CHECK(failure(member + "junk") == GzipError::Kind::BadGzipFile);
    std::string bad_crc = member;
    // The trailer is 4 checksum bytes and then 4 length bytes, so the sixth byte from the end lies
    // in the checksum.
    bad_crc[bad_crc.size() - 6] ^= 1;
    CHECK(failure(bad_crc) == GzipError::Kind::BadGzipFile);
    CHECK(failure("plain text") == GzipError::Kind::BadGzipFile);
}

// Everything a content source gives over `raw`, read `step` bytes at a time.
std::string content_of(const std::string &raw, std::size_t step) {
    std::size_t at = 0, calls_after_end = 0;
    ContentSource source([&](char *into, std::size_t capacity) {
        std::size_t n = std::min({step, capacity, raw.size() - at});
        std::memcpy(into, raw.data() + at, n);
        at += n;
        // Counts the empty answers: the source may ask again after the end, but at most twice,
        // even with the extra read below.
        calls_after_end += n == 0;
        return n;
    });
    std::string out;
    char buffer[5];
    while (std::size_t got = source.read(buffer, sizeof buffer))
        out.append(buffer, got);
    CHECK_EQ(source.read(buffer, sizeof buffer), std::size_t(0));
    CHECK(calls_after_end <= 2);
    return out;
}

TEST(content_source_decides_by_content) {
    std::string text = "first line\nsecond\n\x1f\x8b not gzip here\n";
    std::string packed = gzip_member(text.substr(0, 7)) + std::string(2, '\0') + gzip_member(text.substr(7));
    for (std::size_t step : {1, 3, 4096}) {
        CHECK(content_of(text, step) == text);
        CHECK(content_of(packed, step) == text);
        // Half of the gzip magic at the end of the input is plain data and must still come out.
        CHECK(content_of("\x1f", step) == "\x1f");
        CHECK(content_of("", step).empty());
    }
    std::string member = gzip_member(text);
    bool failed = false;
    try {
        content_of(member.substr(0, member.size() - 3), 4096);
    } catch (const GzipError &e) {
        failed = e.kind == GzipError::Kind::EOFError;
    }
    CHECK(failed);
}
