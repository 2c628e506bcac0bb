#include "records/quick_line.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace korvo::records {

namespace {

// What a byte is to the word cutter: part of a word, whitespace (ASCII_SPACE),
// the '=' of a feature, or a byte outside ASCII.
enum : unsigned char { WORD, SPACE, EQUALS, WIDE };

constexpr auto BYTE_CLASSES = [] {
    std::array<unsigned char, 256> classes{};
    for (int c = 0; c < 256; ++c)
        classes[c] = c >= 0x80                                      ? WIDE
                     : ASCII_SPACE[c]                                  ? SPACE
                     : c == '='                                     ? EQUALS
                                                                    : WORD;
    return classes;
}();

// Calls `each` with every word of an ASCII field and the offset of its
// first '=' (npos when it has none, past its end when it has two); false
// when the field holds a byte outside ASCII or `each` declines a word.
template <class Each>
bool for_each_ascii_word(std::string_view field, Each &&each) {
    const auto *p = reinterpret_cast<const unsigned char *>(field.data());
    const auto *const end = p + field.size();
    while (p < end) {
        unsigned char kind = BYTE_CLASSES[*p];
        if (kind == SPACE) {
            ++p;
            continue;
        }
        if (kind == WIDE)
            return false;
        const unsigned char *const start = p;
        const unsigned char *eq = nullptr;
        bool second_eq = false;
        for (; p < end; ++p) {
            kind = BYTE_CLASSES[*p];
            if (kind == WORD)
                continue;
            if (kind == EQUALS) {
                second_eq = second_eq || eq;
                eq = eq ? eq : p;
                continue;
            }
            if (kind == WIDE)
                return false;
            break;
        }
        size_t word = static_cast<size_t>(p - start);
        size_t at = second_eq ? word + 1 : eq ? static_cast<size_t>(eq - start) : std::string_view::npos;
        if (!each(std::string_view(reinterpret_cast<const char *>(start), word), at))
            return false;
    }
    return true;
}

// Feature names are short: compared without a call.
inline bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// The number the full reader makes of a token it accepts.
bool read_number(std::string_view token, Number &number) {
    double value = 0.0;
    if (!parse_plain_decimal(token, value) && (parse_float(token, value) != ParseStatus::ok || !std::isfinite(value)))
        return false;
    number = to_number(value);
    return true;
}

// The position of the first "|||" at or after `from`, or npos.
size_t find_delimiter(std::string_view text, size_t from) {
    const char *base = text.data();
    while (from + 3 <= text.size()) {
        const void *bar = std::memchr(base + from, '|', text.size() - from - 2);
        if (!bar)
            return std::string_view::npos;
        size_t at = static_cast<size_t>(static_cast<const char *>(bar) - base);
        if (base[at + 1] == '|' && base[at + 2] == '|')
            return at;
        from = at + 1;
    }
    return std::string_view::npos;
}

}  // namespace

bool quick_read_travatar_line(std::string_view line, RuleLine &rule) {
    if (line.empty())
        return true;
    std::string_view text = strip(line);
    std::string_view fields[5];
    size_t start = 0;
    for (size_t i = 0; i < 5; ++i) {
        size_t found = find_delimiter(text, start);
        if (found == std::string_view::npos) {
            if (i < 4)
                return false;
            fields[i] = text.substr(start);
            break;
        }
        fields[i] = text.substr(start, found - start);
        start = found + 3;
    }
    rule.src = strip(fields[0]);
    rule.trg = strip(fields[1]);
    rule.features.clear();
    bool read = for_each_ascii_word(fields[2], [&](std::string_view token, size_t eq) {
        if (eq >= token.size())
            return false;
        Feature feature{token.substr(0, eq), {}};
        if (!read_number(token.substr(eq + 1), feature.read))
            return false;
        if (eq > 3) {
            feature.raised = true;
            // Whether e raised to it is finite is the full reader's to settle.
            if (feature.read.value > 709.0)
                return false;
        }
        auto same = std::find_if(rule.features.begin(), rule.features.end(),
                                 [&](const Feature &f) { return same_name(f.name, feature.name); });
        if (same != rule.features.end())
            *same = feature;
        else
            rule.features.push_back(feature);
        return true;
    });
    if (!read)
        return false;
    Number counts[3];
    size_t count = 0;
    read = for_each_ascii_word(fields[3], [&](std::string_view token, size_t) {
        Number n;
        if (!read_number(token, n))
            return false;
        if (count < 3)
            counts[count] = n;
        ++count;
        return true;
    });
    if (!read)
        return false;
    if (count == 3)
        rule.counts.set(counts[1], counts[2], counts[0]);
    rule.aligns.clear();
    return for_each_ascii_word(fields[4], [&](std::string_view token, size_t) {
        rule.aligns.push_back(token);
        return true;
    });
}

}  // namespace korvo::records
