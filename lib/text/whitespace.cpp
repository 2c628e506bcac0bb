#include "text/whitespace.hpp"

namespace korvo::text {

bool is_space(char32_t c) {
    if (c < 0x80)
        return ASCII_SPACE[c];
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t wide_whitespace_at(std::string_view text, std::size_t at) {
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

std::size_t whitespace_before(std::string_view text, std::size_t end) {
    for (std::size_t width = 1; width <= 3 && width <= end; ++width) {
        std::size_t at = end - width;
        if ((static_cast<unsigned char>(text[at]) & 0xc0) == 0x80)
            continue;
        std::size_t found = whitespace_at(text, at);
        return found == width ? width : 0;
    }
    return 0;
}

std::string_view strip(std::string_view text) {
    // Most texts start and end in ASCII: their blanks are taken off here.
    auto ascii_blank = [](char c) { return is_ascii_space(static_cast<unsigned char>(c)); };
    auto ascii_other = [](char c) {
        unsigned char b = static_cast<unsigned char>(c);
        return b < 0x80 && !ASCII_SPACE[b];
    };
    while (!text.empty() && ascii_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && ascii_blank(text.back()))
        text.remove_suffix(1);
    if (text.empty() || (ascii_other(text.front()) && ascii_other(text.back())))
        return text;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t w = whitespace_at(text, begin);
        if (!w)
            break;
        begin += w;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t w = whitespace_before(text, end);
        if (!w)
            break;
        end -= w;
    }
    return text.substr(begin, end - begin);
}

std::string_view strip_bytes(std::string_view bytes) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t begin = 0, end = bytes.size();
    while (begin < end && blank(bytes[begin]))
        ++begin;
    while (end > begin && blank(bytes[end - 1]))
        --end;
    return bytes.substr(begin, end - begin);
}

}  // namespace korvo::text
