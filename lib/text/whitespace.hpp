// The host's whitespace: what str.strip() and str.split() take off and cut
// at in text (the ASCII blanks and controls plus the Unicode spaces above
// ASCII), and the smaller set bytes.strip() takes off raw bytes.
#pragma once
#include <cstddef>
#include <string_view>

namespace korvo::text {

// \t \n \v \f \r, \x1c to \x1f and the blank; one entry per ASCII byte.
inline constexpr unsigned char ASCII_SPACE[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0,  // \t \n \v \f \r
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,  // \x1c .. \x1f
    1,                                               // blank
};

inline bool is_ascii_space(unsigned char c) { return c < 0x80 && ASCII_SPACE[c]; }

// Whether a code point is whitespace: ASCII_SPACE, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000: the host's
// str.isspace(), unchanged since Unicode 6.3, which a test holds against the
// running host over every code point.
inline bool is_space(char32_t c) {
    if (c < 0x80)
        return ASCII_SPACE[c];
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The byte length of the UTF-8 whitespace character above ASCII that starts
// at `at`, or 0: is_space read from the bytes, without decoding them.
inline std::size_t wide_whitespace_at(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char c = byte(at);
    std::size_t left = text.size() - at;
    if (c == 0xc2 && left >= 2)
        return (byte(at + 1) == 0x85 || byte(at + 1) == 0xa0) ? 2 : 0;
    if (left < 3)
        return 0;
    unsigned char c1 = byte(at + 1), c2 = byte(at + 2);
    if (c == 0xe1)
        return (c1 == 0x9a && c2 == 0x80) ? 3 : 0;  // U+1680
    if (c == 0xe2) {
        if (c1 == 0x80)  // U+2000..U+200A, U+2028, U+2029, U+202F
            return (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf) ? 3 : 0;
        return (c1 == 0x81 && c2 == 0x9f) ? 3 : 0;  // U+205F
    }
    if (c == 0xe3)
        return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;  // U+3000
    return 0;
}

// The byte length of the whitespace character that starts at `at`, or 0.
inline std::size_t whitespace_at(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    return c < 0x80 ? ASCII_SPACE[c] : wide_whitespace_at(text, at);
}

// The byte length of the whitespace character that ends just before `end`,
// or 0.
std::size_t whitespace_before(std::string_view text, std::size_t end);

// str.strip() of UTF-8 text.
std::string_view strip(std::string_view text);

// bytes.strip(): blank, \t, \n, \r, \v and \f off both ends.
std::string_view strip_bytes(std::string_view bytes);

}  // namespace korvo::text
