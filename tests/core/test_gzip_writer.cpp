#include "check.hpp"
#include "io/gzip_writer.hpp"

#include <zlib.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace korvo::io;

namespace {

// Text fed in pieces of `piece` bytes to a writer of small blocks.
std::string gzipped(const std::string &text, unsigned threads, std::size_t piece, const GzipHeader &header,
                    std::size_t block = 1 << 15) {
    std::string out;
    BlockGzipWriter writer([&](std::string_view bytes) { out += bytes; }, header, threads, block);
    for (std::size_t at = 0; at < text.size(); at += piece)
        writer.write(std::string_view(text).substr(at, piece));
    writer.finish();
    return out;
}

// zlib's own reading of a gzip stream; the status of the last inflate call
// in `status` (Z_STREAM_END once the member and its trailer checked out).
std::string gunzipped(const std::string &member, int &status, std::size_t &used) {
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(member.data()));
    z.avail_in = static_cast<uInt>(member.size());
    std::string out;
    char buffer[1 << 14];
    do {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (status == Z_OK);
    used = z.total_in;
    inflateEnd(&z);
    return out;
}

// Random text of `size` bytes: table-like lines with runs that repeat, and
// stretches of arbitrary bytes that do not compress.
std::string random_text(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string text;
    while (text.size() < size) {
        if (rng() % 5 == 0) {
            for (int i = 0; i < 200; ++i)
                text += static_cast<char>(rng() & 0xff);
        } else {
            // One draw a statement: within one expression their order is
            // the compiler's.
            const auto word = rng() % 1000;
            const auto value = rng() % 50;
            const auto fraction = rng();
            text += "w" + std::to_string(word) + "\tv" + std::to_string(value) + "\t0." + std::to_string(fraction) + "\n";
        }
    }
    text.resize(size);
    return text;
}

}  // namespace

TEST(gzip_writer_output_is_what_zlib_reads_back_for_any_size) {
    const GzipHeader header{"table.txt", 1234567890, 9};
    const std::vector<std::size_t> sizes{0, 1, 100, (1 << 15) - 1, 1 << 15, (1 << 15) + 1, 3 << 15,
                                         (5 << 15) + 7, 1 << 20};
    for (std::size_t size : sizes) {
        const std::string text = random_text(size, static_cast<unsigned>(size));
        for (std::size_t piece : {std::size_t(1000), std::size_t(1 << 16), std::size_t(1) << 21}) {
            const std::string member = gzipped(text, 3, piece, header);
            int status = 0;
            std::size_t used = 0;
            CHECK(gunzipped(member, status, used) == text);
            CHECK_EQ(status, Z_STREAM_END);
            CHECK_EQ(used, member.size());
        }
    }
}

TEST(gzip_writer_bytes_do_not_depend_on_threads_or_pieces) {
    const GzipHeader header{"x", 7, 6};
    const std::string text = random_text(600000, 42);
    const std::string one = gzipped(text, 1, 1 << 20, header);
    for (unsigned threads : {2u, 5u, 16u})
        for (std::size_t piece : {std::size_t(777), std::size_t(1 << 15), std::size_t(1) << 20})
            CHECK(gzipped(text, threads, piece, header) == one);
}

TEST(gzip_writer_header_records_name_time_and_level) {
    std::string named = gzipped("abc", 2, 10, {"corpus.txt", 0x01020304, 9});
    CHECK_EQ(named.substr(0, 10), std::string("\x1f\x8b\x08\x08\x04\x03\x02\x01\x02\xff", 10));
    CHECK_EQ(named.substr(10, 11), std::string("corpus.txt\0", 11));
    std::string unnamed = gzipped("abc", 2, 10, {"", 5, 1});
    CHECK_EQ(unnamed.substr(0, 10), std::string("\x1f\x8b\x08\x00\x05\x00\x00\x00\x04\xff", 10));
    std::string middle = gzipped("", 1, 10, {"", 5, 6});
    CHECK_EQ(static_cast<int>(middle[8]), 0);
    CHECK_EQ(middle.substr(middle.size() - 8), std::string(8, '\0'));
}

TEST(gzip_writer_passes_on_an_output_error_from_its_own_thread) {
    const std::string text = random_text(3 << 20, 9);
    // The header goes out first, then four blocks a batch: the output fails
    // in the first batch, in the second while a third may be compressed,
    // and in a later one. Nothing goes out after the failing call.
    for (std::size_t failing : {std::size_t(2), std::size_t(7), std::size_t(12)}) {
        std::size_t calls = 0;
        bool thrown = false;
        try {
            BlockGzipWriter writer(
                [&](std::string_view) {
                    if (++calls >= failing)
                        throw std::runtime_error("no space left");
                },
                {"x", 0, 6}, 2, 1 << 15);
            for (std::size_t at = 0; at < text.size(); at += 4096)
                writer.write(std::string_view(text).substr(at, 4096));
            writer.finish();
        } catch (const std::runtime_error &) {
            thrown = true;
        }
        CHECK(thrown);
        CHECK_EQ(calls, failing);
    }
}
