// The rule-table filter's work on Travatar and Moses lines: each line read,
// its counts tested against the conditions, each run of one source side cut
// to its n best by egfp, the kept lines written back from their fields. Only
// the kept lines of the current run are held, as their text and its parsed
// fields.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "io/block_source.hpp"
#include "records/conditions.hpp"
#include "records/rule_line.hpp"

namespace korvo::records {

// The conditions of one filter run, each read when a test first reaches it.
class Conditions {
public:
    explicit Conditions(std::vector<std::string> texts) : texts_(std::move(texts)), parsed_(texts_.size()) {}

    // Whether counts read by `count_of` satisfy every condition, in order;
    // the first that fails ends the test.
    template <class CountOf>
    bool match(CountOf &&count_of) {
        for (size_t i = 0; i < texts_.size(); ++i) {
            if (!parsed_[i])
                parsed_[i] = parse_condition(texts_[i]);
            if (!parsed_[i]->holds(count_of(*parsed_[i])))
                return false;
        }
        return true;
    }

    // Reads every condition now, so that match() then only reads and can
    // run on several threads at once; false when one cannot be read (its
    // error is left for the test that reaches it).
    bool read_all();

private:
    std::vector<std::string> texts_;
    std::vector<std::optional<Condition>> parsed_;
};

// The n-best order: egfp from high to low, the later record (the higher
// position) first on equal values, a NaN after every number.
bool nbest_before(double a, size_t pa, double b, size_t pb);

// A kept run with an n-best cut holds a line without the feature `name`;
// `line` is the number of the first such line.
struct MissingFeature : std::runtime_error {
    MissingFeature(const std::string &name, size_t line_)
        : std::runtime_error("no feature '" + name + "' for the n-best cut"), line(line_) {}
    size_t line;
};

// Where the kept lines and the writer's warnings go.
struct FilterOutput {
    virtual ~FilterOutput() = default;
    // Kept lines, each ending in "\n", gathered into large blocks.
    virtual void lines(std::string_view text) = 0;
    // One kept line without its "\n" (FilterOptions::line_writes).
    virtual void line(std::string_view text) = 0;
    // A feature whose value the Travatar writer cannot write as read.
    virtual void warn(const Feature &feature) = 0;
};

struct FilterOptions {
    bool travatar = true;  // Travatar lines, or Moses lines
    long nbest = 0;        // > 0: each run cut to its nbest best by egfp
    // Each kept line handed out on its own as soon as its run ends, rather
    // than in large blocks.
    bool line_writes = false;
    NumberReader numbers;
};

// A line's error (a LineError from reading or testing it, a MissingFeature)
// carries the line's number.
class TableFilter {
public:
    TableFilter(const FilterOptions &options, Conditions &conditions, FilterOutput &output);
    ~TableFilter();
    TableFilter(const TableFilter &) = delete;
    TableFilter &operator=(const TableFilter &) = delete;

    // The next line, as UTF-8 (a "\n" at its end is part of the last field's
    // text, as read_travatar_line takes it).
    void line(std::string_view utf8);
    // The next line as a file holds it: read as UTF-8 with backslash escapes
    // for bytes that are not. `utf8`: the line is known to be UTF-8.
    void byte_line(std::string_view raw, bool utf8 = false);
    // The next block of a file: its lines, each with its "\n"; a line the
    // block cuts off is finished by the next block or by end_of_blocks().
    void block(std::string_view data);
    void end_of_blocks();
    // Writes the last run and hands out all that is left.
    void finish();

    // Whether chunks may go through quick_chunk(): Travatar lines without an
    // n-best cut, written in blocks, with conditions that all read.
    bool chunks_allowed();
    // What block() would write of `chunk`, lines that all end in "\n" but
    // perhaps the last line of the table, appended to `kept`, with the
    // number of its lines; the filter is left as it was, so that chunks can
    // be worked on several threads at once. False for a chunk with a line
    // the quick reader declines or whose test fails, or with a kept line
    // that warns: block() then takes that chunk.
    bool quick_chunk(std::string_view chunk, std::string &kept, size_t &lines) const;
    // Takes, in order, what quick_chunk() made of the next chunk.
    void quick_chunk_done(std::string_view kept, size_t lines);

    // The number of lines read.
    size_t lines_read() const { return number_; }

private:
    struct Kept;
    struct RunItem;

    void read(Kept &kept);
    void flush_run();
    void flush_output();
    void write(Kept &kept);

    FilterOptions options_;
    Conditions &conditions_;
    FilterOutput &output_;
    size_t number_ = 0;
    std::string current_src_;
    std::vector<std::unique_ptr<Kept>> run_, free_;
    std::vector<RunItem> items_;
    std::string buffer_, escaped_, carry_;
    std::vector<size_t> warnings_;
};

// Runs `wait` (a wait for worker threads) where it may block for a while.
using WaitHook = std::function<void(const std::function<void()> &wait)>;

// Feeds the blocks of `read`, of up to `block_size` bytes, to `filter`, then
// end_of_blocks(). Where
// chunks are allowed, batches of whole-line chunks are worked on `threads`
// threads while the caller's thread reads the next batch and takes the
// results of the one before, in order; a chunk quick_chunk() declines goes
// through block() on the caller's thread. A read that throws ends the loop by that exception
// once every block read before it is taken.
void filter_blocks(TableFilter &filter, const io::BlockSource &read, size_t block_size, unsigned threads,
                   const WaitHook &wait_hook);

}  // namespace korvo::records
