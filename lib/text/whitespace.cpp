/*
 * Trims whitespace from both ends of a view without copying, so the results point into the
 * caller's bytes. Text is trimmed by whole characters, with whitespace_before stepping backwards
 * over UTF-8, while raw bytes are tested one by one.
 */
#include "text/whitespace.hpp"

namespace korvo::text {

std::size_t whitespace_before(std::string_view text, std::size_t end) {
    for (std::size_t width = 1; width <= 3 && width <= end; ++width) {
        std::size_t at = end - width;
        // Steps back over continuation bytes to the lead byte, three bytes at most, as no
        // whitespace character is longer. For e3 80 80 the widths 1 and 2 are passed over and 3
        // matches.
        if ((static_cast<unsigned char>(text[at]) & 0xc0) == 0x80)
            continue;
        std::size_t found = whitespace_at(text, at);
        // The character must end exactly at end: c2 a0 80 gives found 2 against width 3, hence 0.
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
    // A byte outside ASCII at either end may belong to a wide space, with more ASCII blanks behind
    // it, so the loops below take both kinds.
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
