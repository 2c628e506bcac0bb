// Random division of line positions into named parts: the part sizes from
// the sizes asked for, and which part each line position goes to.
#pragma once
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "corpus/positions.hpp"
#include "io/block_source.hpp"
#include "io/line_source.hpp"
#include "io/progress_hook.hpp"

namespace korvo::corpus {

// One size as asked for: a share of what the other parts leave ("*"), or a
// number (below 1 a fraction of the positions, else a count of lines).
struct SizeRequest {
    bool share = false;
    double value = 0.0;
};

struct PartPlan {
    // Per request, the number the first pass settles on: trunc(P * value)
    // for a fraction, the value itself for a count; unused for shares.
    std::vector<double> settled;
    // Per request, the size it takes: trunc of the settled number, or for a
    // share trunc((P - sum of settled) / number of shares). May be negative
    // for a share when the others ask for more than P.
    std::vector<double> sizes;
    // Per request, how many positions it gets: its stretch of the shuffled
    // positions, cut off at their end.
    std::vector<std::uint64_t> taken;
    // The sum of the settled numbers, in request order.
    double total_size = 0.0;
    bool negative_share = false;
};

// The sizes of the parts of `positions` valid positions. Every value must
// be finite.
PartPlan plan_parts(std::span<const SizeRequest> requests, std::uint64_t positions);

// The label of a line in no part: the largest value of the label type, so
// a type of labels numbers one part fewer than it has values.
template <class Label>
inline constexpr Label no_part = std::numeric_limits<Label>::max();
inline constexpr std::uint8_t NO_PART = no_part<std::uint8_t>;

// Labels every line with its part, or no_part: the parts take consecutive
// stretches of the shuffled positions in order, `taken[t]` positions each.
// `lines` is the number of line positions (above every position). Labels
// of one byte serve up to 255 parts (uint8_t), wider ones (uint32_t) more.
template <class Label = std::uint8_t>
std::vector<Label> label_lines(std::span<const std::uint32_t> shuffled, std::span<const std::uint64_t> taken,
                               std::uint64_t lines);

// What a division needs to know.
struct DivisionOptions {
    std::size_t inputs = 0;
    // Leave out line tuples with an empty or (past the first input)
    // undecodable line.
    bool ignore_empty = false;
    std::vector<SizeRequest> sizes;
    // Write a file of line numbers per part.
    bool ids = false;
    // Bytes read or written at a time.
    std::size_t block = std::size_t(1) << 20;
};

// An input as its caller opened it for one pass.
class DivisionInput {
public:
    virtual ~DivisionInput() = default;
    virtual io::BlockSource fill() = 0;
    // The reader over this input, whose line count a status line may show.
    virtual void count_lines_of(const io::LineSource *lines) = 0;
};

// Where a division's files and messages go. Every call may throw (a failed
// write, an interrupt): the division then ends by that exception, having
// put nothing in place.
class DivisionObserver {
public:
    virtual ~DivisionObserver() = default;
    // The position pass: every input opened before any is read, and all
    // closed once read.
    virtual std::vector<DivisionInput *> begin_scan() = 0;
    virtual void end_scan() = 0;
    // A tuple left out because the line of `input` is not strict UTF-8.
    virtual void undecodable(std::uint64_t position, std::size_t input, std::string_view line) = 0;
    // The scan done, the inputs closed.
    virtual void scanned(const PositionScan &scan) = 0;
    // Told the positions found, shuffles them in place.
    virtual void shuffle(std::span<std::uint32_t> positions) = 0;
    // The sizes settled; false when the division is refused.
    virtual bool planned(const PartPlan &plan, std::uint64_t positions) = 0;
    // The writing pass of one input: it and its part files opened, the
    // lines of part `part` appended to that part's file, then all closed.
    virtual DivisionInput &begin_parts(std::size_t input) = 0;
    virtual void write_part(std::size_t part, std::string_view lines) = 0;
    virtual void end_parts(std::size_t input) = 0;
    // The line-number file of one part: begun, written, closed; the hook
    // counts the numbers written against the part's size.
    virtual io::ProgressHook &begin_ids(std::size_t part) = 0;
    virtual void write_ids(std::size_t part, std::string_view numbers) = 0;
    virtual void end_ids(std::size_t part) = 0;
    // Puts every file written in place, once all are complete.
    virtual void commit() = 0;
};

// The position pass: the inputs read in step, the tuples left out
// reported.
PositionScan scan_inputs(const DivisionOptions &options, DivisionObserver &observer);

// Divides the inputs at random into parts: finds the positions that may be
// divided, has them shuffled, settles the sizes, and writes each input's
// lines to the part files of their labels (and the line numbers of each
// part). False when the observer refused the plan.
bool divide(const DivisionOptions &options, DivisionObserver &observer);

}  // namespace korvo::corpus
