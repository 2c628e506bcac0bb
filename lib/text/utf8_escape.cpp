/*
 * Checks and escapes UTF-8 by stepping from one sequence to the next. sequence_length judges a
 * single sequence at the front of a view, and the validity check, the valid-prefix length and the
 * escaping all advance by its result, so they agree on what is well-formed. A result of 0 means
 * refusal, and each caller reacts in its own way: fail, stop, or escape one byte. The ASCII tests
 * look at whole words first, since a byte is outside ASCII exactly when its top bit is set.
 */
#include "text/utf8_escape.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace korvo::text {

namespace {

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Inlined into the loops below: a call through the library's symbol table
// for every character would cost more than the test itself.
inline std::size_t sequence_length(std::string_view bytes) {
    if (bytes.empty())
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const std::size_t n = bytes.size();
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    // 80 to BF only continue a sequence, and C0 and C1 could only start overlong forms of ASCII.
    if (c < 0xc2)
        return 0;
    if (c < 0xe0)
        return n >= 2 && continuation(p[1]) ? 2 : 0;
    if (c < 0xf0) {
        // The second byte is left to the range test below, which is at least as strict as
        // continuation(). A sequence cut off by the end of the view gives 0.
        if (n < 3 || !continuation(p[2]))
            return 0;
        // E0 needs A0..BF (no overlong forms), ED needs 80..9F (no surrogates).
        const unsigned char lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
        return p[1] >= lo && p[1] <= hi ? 3 : 0;
    }
    if (c < 0xf5) {
        if (n < 4 || !continuation(p[2]) || !continuation(p[3]))
            return 0;
        // F0 needs 90..BF (no overlong forms), F4 needs 80..8F (up to U+10FFFF).
        const unsigned char lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
        return p[1] >= lo && p[1] <= hi ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) { return sequence_length(bytes); }

bool is_ascii(std::string_view bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
#if defined(__x86_64__)
    for (; i + 16 <= n; i += 16)
        if (_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i))))
            return false;
#endif
    // Takes the rest after the 16-byte steps, or the whole input on other platforms; fewer than 8
    // bytes remain for the last loop.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL)
            return false;
    }
    for (; i < n; ++i)
        if (p[i] & 0x80)
            return false;
    return true;
}

bool is_utf8(std::string_view bytes) {
    const char *p = bytes.data();
    std::size_t left = bytes.size();
    while (left) {
        // Long runs of ASCII, four words at a time.
        while (left >= 32) {
            std::uint64_t words[4];
            std::memcpy(words, p, 32);
            // The block is not consumed here: the steps below find where in it the first byte
            // outside ASCII lies.
            if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull)
                break;
            p += 32;
            left -= 32;
        }
        if (!left)
            break;
        if (left >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            const std::uint64_t high = word & 0x8080808080808080ull;
            if (!high) {
                p += 8;
                left -= 8;
                continue;
            }
            // Straight to the first byte outside ASCII (the bytes are in
            // memory order in a little-endian word).
            if constexpr (std::endian::native == std::endian::little) {
                // Each marked byte has only its bit 7 set. For the bytes 61 62 c3 a9 the lowest
                // mark is bit 23, and 23 / 8 = 2 skips the two letters. high is not zero, so at
                // most 7 bytes are skipped and left stays above 0.
                const std::size_t ascii = static_cast<std::size_t>(std::countr_zero(high)) / 8;
                p += ascii;
                left -= ascii;
            }
        }
        const std::size_t len = sequence_length({p, left});
        if (!len)
            return false;
        p += len;
        left -= len;
    }
    return true;
}

std::size_t utf8_valid_length(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t len = sequence_length(bytes.substr(at));
        if (!len)
            break;
        at += len;
    }
    return at;
}

void append_utf8_escaped(std::string &out, std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    while (!bytes.empty()) {
        const std::size_t len = sequence_length(bytes);
        if (len) {
            out.append(bytes.data(), len);
            bytes.remove_prefix(len);
            continue;
        }
        const auto c = static_cast<unsigned char>(bytes.front());
        const char escape[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
        out.append(escape, 4);
        // Only the refused byte is dropped, so a good sequence right behind it survives: c3 41
        // becomes \xc3 followed by A.
        bytes.remove_prefix(1);
    }
}

}  // namespace korvo::text
