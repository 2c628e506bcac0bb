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
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_space(char32_t c);

// The byte length of the UTF-8 whitespace character above ASCII that starts
// at `at`, or 0.
std::size_t wide_whitespace_at(std::string_view text, std::size_t at);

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
