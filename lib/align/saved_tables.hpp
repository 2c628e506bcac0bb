// Reading back the word translation table and the position alignment table
// that the train command writes, to score or align a corpus with them.
//
// A table file is read as bytes, block by block, and cut into lines at "\n"
// only; a line loses its "\n" and nothing else, and its fields are the runs
// between single tabs. A translation line has 3 fields (source word, target
// word, probability) or 4 (the expected count added); an alignment line has
// 5 (source length, target length, target position, source position,
// probability) or 6. Lines with any other number of fields are skipped, so
// an empty line, a header or a comment does no harm. Words are read as UTF-8
// with a backslash escape for every byte that is not part of one, as the
// corpus loader reads the corpus, so the table's words meet the corpus's.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "align/tables.hpp"
#include "text/interner.hpp"

namespace korvo::align {

// A line of a table file that cannot be taken in; `line` counts from 1.
struct TableLineError : std::invalid_argument {
    TableLineError(std::uint64_t line_, const std::string &what)
        : std::invalid_argument("line " + std::to_string(line_) + ": " + what), line(line_) {}
    std::uint64_t line;
};

// Cuts a stream of blocks into lines at "\n", a line running on across
// blocks; the last line of the stream needs no "\n".
class LineCutter {
public:
    // Calls on_line(line, number) for every line the block completes.
    template <class OnLine>
    void feed(std::string_view block, OnLine &&on_line) {
        while (!block.empty()) {
            std::size_t end = block.find('\n');
            if (end == std::string_view::npos) {
                partial_.append(block);
                return;
            }
            ++lines_;
            if (partial_.empty()) {
                on_line(block.substr(0, end), lines_);
            } else {
                partial_.append(block.substr(0, end));
                on_line(std::string_view(partial_), lines_);
                partial_.clear();
            }
            block.remove_prefix(end + 1);
        }
    }
    // The last line, when the stream did not end in "\n".
    template <class OnLine>
    void finish(OnLine &&on_line) {
        if (partial_.empty()) return;
        ++lines_;
        on_line(std::string_view(partial_), lines_);
        partial_.clear();
    }
    std::uint64_t lines() const { return lines_; }

private:
    std::string partial_;
    std::uint64_t lines_ = 0;
};

// The fields of `line` split at every tab, into `out`; returns their number
// when it is at most `max`, else max + 1 (`out` then holds the first max).
std::size_t split_fields(std::string_view line, std::string_view *out, std::size_t max);

// A real number as the host's float() reads one: blanks around it allowed,
// an optional sign, decimal or exponent notation, inf and nan. Empty when
// the text is no number.
std::optional<double> parse_real(std::string_view text);

// The translation table: registers the words of every 3- or 4-field line
// (source word in `src`, target word in `trg`, new words taking the next
// ids) and keeps each line's cell. A probability that is no number is
// remembered as the first bad line, not thrown, so the words of the whole
// file are registered before the table is made and filled.
class TransTableReader {
public:
    TransTableReader(text::Interner &src, text::Interner &trg) : src_(src), trg_(trg) {}

    void feed(std::string_view block);
    void finish();
    std::uint64_t lines() const { return cutter_.lines(); }

    // The cells in file order (a later line of the same pair wins when they
    // are assigned in this order).
    std::vector<TransTable::Cell> cells;
    // The first line whose probability is no number.
    std::optional<TableLineError> bad_line;

private:
    void take(std::string_view line, std::uint64_t number);
    std::string_view word(std::string_view field, std::string &scratch);

    text::Interner &src_;
    text::Interner &trg_;
    LineCutter cutter_;
    std::string scratch_src_, scratch_trg_;
};

// The alignment table: sets the cell of every 5- or 6-field line in
// `table`, whose shape comes from the corpus (Ms ids in its longest source
// sentence, the empty word counted, and Mt in its longest target sentence).
// The valid lines have 1 <= source length <= Ms - 1, 1 <= target length <=
// Mt, 1 <= target position <= Mt and 0 <= source position <= Ms - 1. A field
// that is no number, or a length or position outside those ranges, throws
// TableLineError before anything of that line is set.
class AlignTableReader {
public:
    explicit AlignTableReader(AlignTable &table) : table_(table) {}

    void feed(std::string_view block);
    void finish();
    std::uint64_t lines() const { return cutter_.lines(); }

private:
    void take(std::string_view line, std::uint64_t number);

    AlignTable &table_;
    LineCutter cutter_;
};

}  // namespace korvo::align
