/*
 * Finds which line positions of several inputs can be divided, along with the line count of each
 * input. With `ignore_empty` the inputs advance one line at a time so that each tuple can be
 * tested; without it the text does not matter and whole blocks are skipped instead. Both ways
 * consume every input to its end. valid_positions() then turns the scan into a list of 32-bit
 * positions.
 */
#include "corpus/positions.hpp"

#include <algorithm>
#include <stdexcept>

#include "text/utf8_escape.hpp"

namespace korvo::corpus {

namespace {

// True for an empty line and for one made of line feeds alone; a space or a carriage return before
// the feed makes it count as text.
bool blank_before_feeds(std::string_view line) {
    return line.find_first_not_of('\n') == std::string_view::npos;
}

}  // namespace

std::vector<std::uint32_t> PositionScan::valid_positions() const {
    // Positions start at 0, so with 4294967295 tuples the last one is 4294967294 and every cast
    // below fits.
    if (tuples > UINT32_MAX)
        throw std::length_error("more than 4294967295 lines to divide");
    std::vector<std::uint32_t> positions;
    positions.reserve(tuples - dropped_count);
    // `dropped` stays empty when the scan did not look at the lines, and then each position is
    // valid.
    for (std::uint64_t k = 0; k < tuples; ++k)
        if (dropped.empty() || !dropped[k])
            positions.push_back(static_cast<std::uint32_t>(k));
    return positions;
}

namespace {

// Without a line to look at, only the line counts matter: each input is
// counted a block at a time, the inputs in turn.
PositionScan count_positions(std::span<io::LineSource *const> inputs) {
    PositionScan scan;
    std::vector<bool> ended(inputs.size(), false);
    for (std::size_t left = inputs.size(); left > 0;) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (!ended[i] && !inputs[i]->skip_block()) {
                ended[i] = true;
                --left;
            }
        }
    }
    for (io::LineSource *input : inputs)
        scan.line_counts.push_back(input->lines());
    if (!inputs.empty())
        scan.tuples = *std::min_element(scan.line_counts.begin(), scan.line_counts.end());
    return scan;
}

}  // namespace

PositionScan scan_positions(std::span<io::LineSource *const> inputs, bool ignore_empty,
                            const UndecodableLine &undecodable) {
    if (!ignore_empty)
        return count_positions(inputs);
    PositionScan scan;
    scan.line_counts.assign(inputs.size(), 0);
    std::vector<std::string_view> lines(inputs.size());
    bool ended = inputs.empty();
    while (!ended) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // The inputs before the one that ends have already counted a line for this tuple: with
            // 3 and 2 lines, the third round raises the first count to 3, while `tuples` stays 2.
            if (!inputs[i]->next(lines[i])) {
                ended = true;
                break;
            }
            ++scan.line_counts[i];
        }
        if (ended)
            break;
        if (ignore_empty) {
            bool keep = true;
            for (std::size_t i = 1; i < inputs.size(); ++i) {
                if (!text::is_utf8(lines[i])) {
                    undecodable(scan.tuples, i, lines[i]);
                    keep = false;
                    break;
                }
            }
            for (std::size_t i = 0; keep && i < inputs.size(); ++i)
                keep = !blank_before_feeds(lines[i]);
            scan.dropped.push_back(!keep);
            scan.dropped_count += keep ? 0 : 1;
        }
        ++scan.tuples;
    }
    std::string_view rest;
    for (std::size_t i = 0; i < inputs.size(); ++i)
        while (inputs[i]->next(rest))
            ++scan.line_counts[i];
    return scan;
}

}  // namespace korvo::corpus
