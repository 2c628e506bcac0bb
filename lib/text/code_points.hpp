// Code points written as UTF-8.
#pragma once
#include <string>
#include <string_view>

namespace korvo::text {

// Appends the UTF-8 form of a code point that is no surrogate.
void append_utf8(std::string &out, char32_t c);

// Appends the UTF-8 form of `text`; false when a code point is a surrogate,
// which has none.
bool to_utf8(std::u32string_view text, std::string &out);

}  // namespace korvo::text
