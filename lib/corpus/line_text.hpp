// Text rules of corpus cleaning applied to one line: word counts, escaping of
// special characters and the collapse of whitespace runs, with whitespace as
// the host classes it (text/whitespace.hpp). Lines are UTF-8 (or, where the
// host's normaliser had them, code point arrays); nothing here calls the host.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/whitespace.hpp"

namespace korvo::corpus {

// Maximal runs of non-whitespace code points.
size_t count_words(std::string_view utf8);
size_t count_ascii_words(std::string_view ascii);
size_t count_words(std::u32string_view line);

// How the normalisation of an ASCII line treats each byte below 0x80.
enum class AsciiClass : unsigned char {
    Plain,       // kept
    Blank,       // the blank: kept unless it follows whitespace
    Space,       // other whitespace: one blank for a run
    Replaced,    // escaped by an ASCII replacement
    NeedsHost,   // escaped by a replacement that is not ASCII
};

// A set of ASCII bytes as two tables indexed by the low and the high half
// of a byte, so that a vector unit can test 16 bytes at once.
struct ByteSet {
    alignas(16) unsigned char low[16] = {};
    alignas(16) unsigned char high[16] = {};

    void add(unsigned char c) {
        low[c & 15] |= static_cast<unsigned char>(1u << (c >> 4));
        high[c >> 4] = static_cast<unsigned char>(1u << (c >> 4));
    }
};

// The escape table as one run sees it: replacement texts by code point.
class EscapeTable {
public:
    EscapeTable();
    void add(char32_t key, std::u32string replacement);

    // A replacement of an ASCII character that is itself ASCII keeps an
    // ASCII line ASCII, so the line needs no Unicode normalisation.
    const std::array<AsciiClass, 128> &ascii_classes() const { return ascii_classes_; }
    std::string_view ascii_replacement(unsigned char c) const { return ascii_text_[c]; }
    size_t longest_ascii_replacement() const { return longest_ascii_; }
    const std::u32string *find(char32_t c) const;

    // The bytes a line that is normal already cannot hold: whitespace other
    // than the blank, and escaped characters.
    const ByteSet &changing() const { return changing_; }

    // The table that escapes nothing.
    static const EscapeTable &none();

private:
    void classify(unsigned char c, AsciiClass kind);

    std::array<AsciiClass, 128> ascii_classes_;
    ByteSet changing_;
    std::array<std::string, 128> ascii_text_;
    size_t longest_ascii_ = 1;
    std::unordered_map<char32_t, std::u32string> by_code_point_;
    // One bit per code point up to the largest key: most characters are no
    // key, and this tells so without a lookup.
    std::vector<std::uint64_t> keys_;
};

// Normalisation of an ASCII line, whose compatibility decomposition and
// composition are the line itself: escaping when `escape` is given, then one
// blank for every run of whitespace.
//
// The result takes at most normalized_ascii_bound() bytes; it is written at
// `out`, its word count goes to `words`, and its end is returned. nullptr when
// the line holds a character whose replacement is not ASCII: the host must
// compose that line.
size_t normalized_ascii_bound(std::string_view line, const EscapeTable *escape);
char *normalize_ascii(std::string_view line, const EscapeTable *escape, char *out, size_t &words);
// The same, appended to `out`; false, with `out` unchanged, when the host
// must compose the line.
bool normalize_ascii(std::string_view line, const EscapeTable *escape, std::string &out);

// Every code point replaced by its replacement text, where it has one.
std::u32string escape_code_points(std::u32string_view text, const EscapeTable &table);

// One blank for every run of whitespace.
std::u32string collapse_whitespace(std::u32string_view line);

}  // namespace korvo::corpus
