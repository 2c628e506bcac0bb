/*
 * Counts words in a line and normalises it, with a fast path for ASCII text. An EscapeTable sorts
 * each ASCII byte into a class, and normalize_ascii copies, blanks or replaces bytes by that class
 * while counting words. On x86-64 with the needed instructions, 16 bytes are handled at a time,
 * and the byte loops take the tail or, elsewhere, the whole line. The state carried between bytes
 * is whether the last one was whitespace, so both paths must hand it on exactly. Code point
 * versions serve lines held as char32_t.
 */
#include "corpus/line_text.hpp"

#include "text/utf8_escape.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace korvo::corpus {

// A word is counted at its first character, when `in_word` turns true, so leading, trailing and
// repeated whitespace add nothing.
size_t count_words(std::string_view utf8) {
    if (text::is_ascii(utf8))
        return count_ascii_words(utf8);
    size_t words = 0;
    bool in_word = false;
    size_t i = 0, n = utf8.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        bool space;
        if (c < 0x80) {
            space = text::is_ascii_space(c);
            ++i;
        } else if (size_t width = text::wide_whitespace_at(utf8, i)) {
            space = true;
            i += width;
        } else {
            space = false;
            // The width is read from the lead byte alone, so the text must be well-formed UTF-8:
            // 0xC3 starts two bytes, 0xE2 three, 0xF0 four.
            i += c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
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

size_t count_words(std::u32string_view line) {
    size_t words = 0;
    bool in_word = false;
    for (char32_t c : line) {
        if (text::is_space(c)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++words;
        }
    }
    return words;
}

const EscapeTable &EscapeTable::none() {
    static const EscapeTable table;
    return table;
}

EscapeTable::EscapeTable() {
    for (unsigned c = 0; c < 128; ++c) {
        auto b = static_cast<unsigned char>(c);
        classify(b, b == ' ' ? AsciiClass::Blank : text::is_ascii_space(b) ? AsciiClass::Space : AsciiClass::Plain);
    }
}

// Relies on the order of AsciiClass: the classes after Blank are those that can never be copied
// unchanged. Blanks stay out of the set because a single one is kept.
void EscapeTable::classify(unsigned char c, AsciiClass kind) {
    ascii_classes_[c] = kind;
    if (kind > AsciiClass::Blank)
        changing_.add(c);
}

void EscapeTable::add(char32_t key, std::u32string replacement) {
    if (key < 0x80) {
        bool ascii = std::all_of(replacement.begin(), replacement.end(), [](char32_t c) { return c < 0x80; });
        // One non-ASCII character in the replacement is enough for NeedsHost; the narrowed text
        // stored below is then not used, as step() stops at that class first.
        classify(static_cast<unsigned char>(key), ascii ? AsciiClass::Replaced : AsciiClass::NeedsHost);
        ascii_text_[key].assign(replacement.begin(), replacement.end());
        if (ascii && replacement.size() > longest_ascii_)
            longest_ascii_ = replacement.size();
    }
    // Moved last, since the ASCII branch above still reads the replacement. Adding a key again
    // overwrites its text.
    by_code_point_[key] = std::move(replacement);
    if (keys_.size() <= key / 64)
        keys_.resize(key / 64 + 1);
    // Key 0x2019 is 8217, so it sets bit 25 of word 128 (128 * 64 + 25).
    keys_[key / 64] |= std::uint64_t(1) << (key % 64);
}

const std::u32string *EscapeTable::find(char32_t c) const {
    if (c / 64 >= keys_.size() || !(keys_[c / 64] >> (c % 64) & 1))
        return nullptr;
    auto it = by_code_point_.find(c);
    return it == by_code_point_.end() ? nullptr : &it->second;
}

size_t normalized_ascii_bound(std::string_view line, const EscapeTable *escape) {
    // Each byte yields at most the longest replacement: 100 bytes with a longest replacement of 5
    // need room for 500. The factor is never below 1, even when replacements are empty.
    return line.size() * (escape ? escape->longest_ascii_replacement() : 1);
}

namespace {

// Normalised ASCII text written byte by byte: a blank for every whitespace
// byte, kept only when the byte before was no whitespace; word starts are
// counted on the way. No branch depends on the byte (words and blanks
// alternate too irregularly to predict) but the one for escaped characters.
struct AsciiWriter {
    char *out;
    size_t at = 0;
    unsigned in_space = 0;        // the last byte written is a blank
    unsigned word_may_start = 1;  // at the start or after a blank
    size_t words = 0;

    void put(char b, unsigned space) {
        out[at] = space ? ' ' : b;
        // A blank after a blank is written but not stepped over, so the next byte overwrites it.
        // "a", tab, blank, "b" thus becomes "a b".
        at += !(space & in_space);
        // Adds 1 only for a non-space byte at the start or after whitespace.
        words += (space ^ 1u) & word_may_start;
        in_space = word_may_start = space;
    }

    // False when the byte's replacement is not ASCII.
    bool step(unsigned char b, const EscapeTable &table) {
        AsciiClass c = table.ascii_classes()[b];
        if (c >= AsciiClass::Replaced) [[unlikely]] {
            if (c == AsciiClass::NeedsHost)
                return false;
            // Replacement characters go through put() as well, so whitespace within them joins
            // neighbouring runs and their words are counted. An empty replacement leaves the state
            // as it was.
            for (char r : table.ascii_replacement(b))
                put(r, text::is_ascii_space(static_cast<unsigned char>(r)));
            return true;
        }
        put(static_cast<char>(b), c != AsciiClass::Plain);
        return true;
    }
};

#if defined(__x86_64__)
bool have_vector_unit() {
    static const bool yes = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
    return yes;
}

// Bit i set when byte i of `v` is in `set`.
__attribute__((target("ssse3,popcnt"))) inline unsigned members(__m128i v, const ByteSet &set) {
    const __m128i nibble = _mm_set1_epi8(0x0F);
    __m128i low = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i *>(set.low)), _mm_and_si128(v, nibble));
    // The shift works on 16-bit lanes and drags in bits of the neighbouring byte; the nibble mask
    // removes them. Bytes from 0x80 up find a zero entry and never match.
    __m128i high = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i *>(set.high)),
                                    _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
    __m128i none = _mm_cmpeq_epi8(_mm_and_si128(low, high), _mm_setzero_si128());
    return ~static_cast<unsigned>(_mm_movemask_epi8(none)) & 0xFFFFu;
}

// Whole 16-byte pieces: one holding only plain bytes and single blanks is
// copied as it is; any other goes byte by byte. Returns the bytes done, or
// SIZE_MAX when a replacement is not ASCII.
__attribute__((target("ssse3,popcnt"))) size_t normalize_pieces(const unsigned char *p, size_t n, const EscapeTable &table,
                                                          AsciiWriter &w) {
    const __m128i blank = _mm_set1_epi8(' ');
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        unsigned blanks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, blank)));
        // Bit i says that a blank precedes byte i, with bit 0 taken from the previous piece. A
        // blank under such a bit would have to be dropped, so the piece cannot be copied whole.
        unsigned after_blank = (blanks << 1) | w.in_space;
        if (members(v, table.changing()) == 0 && (blanks & after_blank) == 0) {
            // Stays within the bound: at most i times the longest replacement has been written,
            // and 16 more input bytes are accounted for.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(w.out + w.at), v);
            w.at += 16;
            // For a piece starting "ab cd" at the line's start, the blank is bit 2, so words may
            // start at bits 0 and 3, and both count.
            w.words += static_cast<size_t>(__builtin_popcount(~blanks & 0xFFFFu & ((blanks << 1) | w.word_may_start)));
            w.in_space = w.word_may_start = blanks >> 15;
            continue;
        }
        for (size_t k = i; k < i + 16; ++k)
            if (!w.step(p[k], table))
                return SIZE_MAX;
    }
    return i;
}

__attribute__((target("ssse3,popcnt"))) size_t count_piece_words(const unsigned char *p, size_t n, const ByteSet &spaces,
                                                           unsigned &after_space, size_t &words) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        unsigned space = members(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)), spaces);
        // The same word-start test as in normalize_pieces, but with every ASCII whitespace byte as
        // a separator. Bit 15 carries over to the next piece or the byte loop.
        words += static_cast<size_t>(__builtin_popcount(~space & 0xFFFFu & ((space << 1) | after_space)));
        after_space = space >> 15;
    }
    return i;
}
#endif

// The ASCII whitespace, as a byte set.
const ByteSet &ascii_spaces() {
    static const ByteSet set = [] {
        ByteSet s;
        for (unsigned c = 0; c < 128; ++c)
            if (text::is_ascii_space(static_cast<unsigned char>(c)))
                s.add(static_cast<unsigned char>(c));
        return s;
    }();
    return set;
}

}  // namespace

size_t count_ascii_words(std::string_view ascii) {
    const auto *p = reinterpret_cast<const unsigned char *>(ascii.data());
    size_t n = ascii.size(), i = 0, words = 0;
    // The start of the line counts as following whitespace, so a word at the first byte is
    // counted.
    unsigned after_space = 1;
#if defined(__x86_64__)
    if (have_vector_unit())
        i = count_piece_words(p, n, ascii_spaces(), after_space, words);
#endif
    for (; i < n; ++i) {
        unsigned space = text::is_ascii_space(p[i]);
        words += (space ^ 1u) & after_space;
        after_space = space;
    }
    return words;
}

// `out` must have room for normalized_ascii_bound() bytes. `words` is set only on success, and a
// nullptr return may leave partial text at `out`.
char *normalize_ascii(std::string_view line, const EscapeTable *escape, char *out, size_t &words) {
    const EscapeTable &table = escape ? *escape : EscapeTable::none();
    const auto *p = reinterpret_cast<const unsigned char *>(line.data());
    const size_t n = line.size();
    AsciiWriter w{out};
    size_t i = 0;
#if defined(__x86_64__)
    if (have_vector_unit() && (i = normalize_pieces(p, n, table, w)) == SIZE_MAX)
        return nullptr;
#endif
    for (; i < n; ++i)
        if (!w.step(p[i], table))
            return nullptr;
    words = w.words;
    return out + w.at;
}

bool normalize_ascii(std::string_view line, const EscapeTable *escape, std::string &out) {
    size_t start = out.size();
    // Grown to the bound first and cut back to the real end afterwards, or to the old size on
    // failure. Growing may move the storage, so `line` must not view `out`.
    out.resize(start + normalized_ascii_bound(line, escape));
    size_t words = 0;
    char *end = normalize_ascii(line, escape, out.data() + start, words);
    out.resize(end ? static_cast<size_t>(end - out.data()) : start);
    return end != nullptr;
}

std::u32string escape_code_points(std::u32string_view text, const EscapeTable &table) {
    std::u32string out;
    out.reserve(text.size() + 16);
    for (char32_t c : text) {
        // Replacement text is not searched again, so a replacement may contain a key without being
        // escaped twice.
        if (const std::u32string *r = table.find(c))
            out += *r;
        else
            out += c;
    }
    return out;
}

// Runs at either end are shortened to one blank, not removed.
std::u32string collapse_whitespace(std::u32string_view line) {
    std::u32string out;
    out.reserve(line.size());
    bool in_space = false;
    for (char32_t c : line) {
        if (text::is_space(c)) {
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

}  // namespace korvo::corpus
