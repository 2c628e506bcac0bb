// Bytes read as UTF-8 text the forgiving way: well-formed sequences stay as
// they are, and every byte that is not part of one becomes the four
// characters of its backslash escape (the byte 0xff becomes \xff), as the
// host's "backslashreplace" decoding does. The result is well-formed UTF-8.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace korvo::text {

// Whether every byte of `bytes` is below 0x80.
bool is_ascii(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 as the host's strict decoder takes it
// (no surrogates, no overlong forms, nothing beyond U+10FFFF). The one check
// of UTF-8 validity in the library.
bool is_utf8(std::string_view bytes);

// The length of the longest start of `bytes` that is well-formed UTF-8: the
// offset of the first byte the strict decoder refuses, or the whole size.
std::size_t utf8_valid_length(std::string_view bytes);

// Appends the text of `bytes` to `out`, invalid bytes escaped.
void append_utf8_escaped(std::string &out, std::string_view bytes);

// The length of the well-formed sequence at the start of `bytes`, or 0 when
// it does not start with one (or is empty).
std::size_t utf8_sequence_length(std::string_view bytes);

}  // namespace korvo::text
