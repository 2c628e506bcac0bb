// Reading back the word translation table and the position alignment table
// that the train command writes, to score or align a corpus with them.
//
// A table file is read as bytes, block by block, and cut into lines at "\n"
// only; a line loses its "\n" and nothing else, and its fields are the runs
// between single tabs. A translation line has 3 fields (source word, target
// word, probability) or 4 (the expected count added); an alignment line has
// 5 (source length, target length, target position, source position,
// probability) or 6. Lines with any other number of fields are skipped, so
// an empty line, a header or a comment does no harm; the readers list them
// for the caller to report. Words are read as UTF-8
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

// A line skipped for its number of fields; `line` counts from 1.
struct SkippedLine {
    std::uint64_t line;
    std::size_t fields;
};

// The translation table: registers the words of every 3- or 4-field line
// (source word in `src`, target word in `trg`, new words taking the next
// ids) and keeps each line's cell. A probability that is no number, or
// not one from 0 to 1, is remembered as the first bad line, not thrown, so
// the words of the whole file are registered before the table is made and
// filled.
class TransTableReader {
public:
    TransTableReader(text::Interner &src, text::Interner &trg) : src_(src), trg_(trg) {}

    void feed(std::string_view block);
    void finish();
    std::uint64_t lines() const { return cutter_.lines(); }

    // The cells in file order (a later line of the same pair wins).
    std::vector<TransTable::Cell> cells;
    // The first line whose probability is no number or not from 0 to 1.
    std::optional<TableLineError> bad_line;
    // Lines skipped for their number of fields since the caller last
    // cleared this.
    std::vector<SkippedLine> skipped;
    static constexpr const char *FIELDS = "3 or 4";

private:
    void take(std::string_view line, std::uint64_t number);
    std::string_view word(std::string_view field, std::string &scratch);

    text::Interner &src_;
    text::Interner &trg_;
    LineCutter cutter_;
    std::string scratch_src_, scratch_trg_;
};

// Sets the cells a translation table file names in `table` (a later one of
// the same pair winning) and makes each row that names any a distribution
// over the table's target words: the cells the row does not name share
// equally what its named cells leave of 1, or get 0 when those hold 1 or
// more. A row that names no cell keeps its values. A table without cells
// of its own (a uniform start) takes the file's cells as its pattern, so it
// holds nothing beyond them; IndexOutOfRange for a cell outside the table
// is raised before anything changes.
void fill_translations(TransTable &table, std::vector<TransTable::Cell> cells);

// The alignment table: sets the cell of every 5- or 6-field line in
// `table`, whose shape comes from the scored corpus (Ms ids in its longest
// source sentence, the empty word counted, and Mt in its longest target
// sentence). A line has a source length ls >= 1, a target length lt >= 1, a
// target position 1 <= j <= lt, a source position 0 <= i <= ls and a
// probability from 0 to 1; anything else throws TableLineError before
// anything of that line is set, except a probability of 0 past ls, which is
// what the writers give every source position of the table under a negative
// threshold. A line whose lengths the corpus does not reach (ls > Ms - 1 or
// lt > Mt) is skipped, as is a line of probability 0 past ls.
//
// finish() makes each (ls, lt, j) that the file names a distribution over
// the source positions 0 to ls, as fill_translations does for a row of
// translations; the others keep the table's values.
class AlignTableReader {
public:
    explicit AlignTableReader(AlignTable &table) : table_(table) {}

    void feed(std::string_view block);
    void finish();
    std::uint64_t lines() const { return cutter_.lines(); }

    std::vector<SkippedLine> skipped;
    static constexpr const char *FIELDS = "5 or 6";

private:
    struct Named {
        uint32_t x, y, j, i;
    };
    void take(std::string_view line, std::uint64_t number);
    void share_rest();

    AlignTable &table_;
    LineCutter cutter_;
    std::vector<Named> named_;
};

}  // namespace korvo::align
