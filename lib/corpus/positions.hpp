// The first pass of a random division: which line positions of several
// line-aligned inputs, read in step, may be divided.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "io/line_source.hpp"

namespace korvo::corpus {

struct PositionScan {
    // Line tuples read in step: the line count of the shortest input.
    std::uint64_t tuples = 0;
    // Lines of each input, all of them read.
    std::vector<std::uint64_t> line_counts;
    // Per tuple, whether it was left out.
    std::vector<bool> dropped;
    std::uint64_t dropped_count = 0;

    // The positions not dropped, ascending.
    std::vector<std::uint32_t> valid_positions() const;
};

// Called for a tuple left out because the line of input `input` (never the
// first, whose lines are taken with escapes) is not strict UTF-8.
using UndecodableLine = std::function<void(std::uint64_t position, std::size_t input, std::string_view line)>;

// Reads the inputs in step. Without `ignore_empty` every tuple is kept;
// with it, a tuple is dropped when a line of input 2 or later is not strict
// UTF-8 (reported through `undecodable`, first failing input only) or when
// any of its lines is empty before its line feeds. Then reads the rest of
// every input, counting lines.
PositionScan scan_positions(std::span<io::LineSource *const> inputs, bool ignore_empty,
                            const UndecodableLine &undecodable);

}  // namespace korvo::corpus
