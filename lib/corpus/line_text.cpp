#include "corpus/line_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace korvo::corpus {

Whitespace::Whitespace(std::vector<char32_t> above_ascii) : above_ascii_(std::move(above_ascii)) {
    std::sort(above_ascii_.begin(), above_ascii_.end());
}

bool Whitespace::above(char32_t c) const { return std::binary_search(above_ascii_.begin(), above_ascii_.end(), c); }

namespace {

bool all_ascii(const unsigned char *p, size_t n) {
    size_t i = 0;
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

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool valid_utf8(std::string_view bytes, bool &ascii) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t n = bytes.size();
    ascii = all_ascii(p, n);
    if (ascii)
        return true;
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            if (i + 1 >= n || !continuation(p[i + 1]))
                return false;
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (i + 2 >= n || !continuation(p[i + 1]) || !continuation(p[i + 2]))
                return false;
            if (c == 0xE0 && p[i + 1] < 0xA0)  // overlong
                return false;
            if (c == 0xED && p[i + 1] >= 0xA0)  // surrogate
                return false;
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (i + 3 >= n || !continuation(p[i + 1]) || !continuation(p[i + 2]) || !continuation(p[i + 3]))
                return false;
            if (c == 0xF0 && p[i + 1] < 0x90)  // overlong
                return false;
            if (c == 0xF4 && p[i + 1] >= 0x90)  // above U+10FFFF
                return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

char32_t next_code_point(std::string_view utf8, size_t &i) {
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    unsigned char c = p[i];
    if (c < 0x80) {
        ++i;
        return c;
    }
    if (c < 0xE0) {
        char32_t cp = (char32_t(c & 0x1F) << 6) | (p[i + 1] & 0x3F);
        i += 2;
        return cp;
    }
    if (c < 0xF0) {
        char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
        i += 3;
        return cp;
    }
    char32_t cp = (char32_t(c & 0x07) << 18) | (char32_t(p[i + 1] & 0x3F) << 12) | (char32_t(p[i + 2] & 0x3F) << 6) |
                  (p[i + 3] & 0x3F);
    i += 4;
    return cp;
}

void append_utf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string_view strip_blank_bytes(std::string_view bytes) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    size_t begin = 0, end = bytes.size();
    while (begin < end && blank(bytes[begin]))
        ++begin;
    while (end > begin && blank(bytes[end - 1]))
        --end;
    return bytes.substr(begin, end - begin);
}

std::string_view strip(std::string_view utf8, const Whitespace &ws) {
    size_t begin = 0, end = utf8.size();
    while (begin < end) {
        size_t next = begin;
        if (!ws.is_space(next_code_point(utf8, next)))
            break;
        begin = next;
    }
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && continuation(static_cast<unsigned char>(utf8[start])))
            --start;
        size_t at = start;
        if (!ws.is_space(next_code_point(utf8, at)))
            break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

size_t count_words(std::string_view utf8, const Whitespace &ws) {
    size_t words = 0;
    bool in_word = false;
    size_t i = 0, n = utf8.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        bool space;
        if (c < 0x80) {
            space = Whitespace::ascii(c);
            ++i;
        } else {
            space = ws.is_space(next_code_point(utf8, i));
        }
        if (space) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++words;
        }
    }
    return words;
}

size_t count_words(std::u32string_view text, const Whitespace &ws) {
    size_t words = 0;
    bool in_word = false;
    for (char32_t c : text) {
        if (ws.is_space(c)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++words;
        }
    }
    return words;
}

EscapeTable::EscapeTable() { ascii_kind_.fill(Ascii::Kept); }

void EscapeTable::add(char32_t key, std::u32string replacement) {
    if (key < 0x80) {
        bool ascii = std::all_of(replacement.begin(), replacement.end(), [](char32_t c) { return c < 0x80; });
        ascii_kind_[key] = ascii ? Ascii::Replaced : Ascii::NeedsNormalisation;
        ascii_text_[key].assign(replacement.begin(), replacement.end());
    }
    by_code_point_[key] = std::move(replacement);
}

const std::u32string *EscapeTable::find(char32_t c) const {
    if (by_code_point_.empty())
        return nullptr;
    auto it = by_code_point_.find(c);
    return it == by_code_point_.end() ? nullptr : &it->second;
}

namespace {

// Appends text while turning every whitespace run into one blank; `in_space`
// carries the state across pieces.
inline void put_collapsing(std::string &out, char c, bool &in_space) {
    if (Whitespace::ascii(static_cast<unsigned char>(c))) {
        if (!in_space) {
            out += ' ';
            in_space = true;
        }
    } else {
        out += c;
        in_space = false;
    }
}

}  // namespace

bool normalize_ascii(std::string_view line, const EscapeTable *escape, std::string &out) {
    size_t start = out.size();
    bool in_space = false;
    if (!escape) {
        for (char c : line)
            put_collapsing(out, c, in_space);
        return true;
    }
    for (char c : line) {
        auto u = static_cast<unsigned char>(c);
        switch (escape->ascii_kind(u)) {
        case EscapeTable::Ascii::Kept:
            put_collapsing(out, c, in_space);
            break;
        case EscapeTable::Ascii::Replaced:
            for (char r : escape->ascii_replacement(u))
                put_collapsing(out, r, in_space);
            break;
        case EscapeTable::Ascii::NeedsNormalisation:
            out.resize(start);
            return false;
        }
    }
    return true;
}

std::u32string escape_code_points(std::u32string_view text, const EscapeTable &table) {
    std::u32string out;
    out.reserve(text.size() + 16);
    for (char32_t c : text) {
        if (const std::u32string *r = table.find(c))
            out += *r;
        else
            out += c;
    }
    return out;
}

std::u32string collapse_whitespace(std::u32string_view text, const Whitespace &ws) {
    std::u32string out;
    out.reserve(text.size());
    bool in_space = false;
    for (char32_t c : text) {
        if (ws.is_space(c)) {
            if (!in_space)
                out += U' ';
            in_space = true;
        } else {
            out += c;
            in_space = false;
        }
    }
    return out;
}

bool to_utf8(std::u32string_view text, std::string &out) {
    for (char32_t c : text) {
        if (c >= 0xD800 && c <= 0xDFFF)
            return false;
        append_utf8(out, c);
    }
    return true;
}

}  // namespace korvo::corpus
