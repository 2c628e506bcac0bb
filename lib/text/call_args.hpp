// Splitting the argument list of a call, read from its source text, into one
// text per argument. The scan starts where the call starts and pulls further
// source lines in only when it reaches a line end, so a call written over
// several lines is followed to its closing parenthesis.
#pragma once
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvo::text {

// A ")" met outside the call's own parentheses.
class UnexpectedDepth : public std::runtime_error {
public:
    UnexpectedDepth() : std::runtime_error("parse error, unexpected depth") {}
};

// A string literal as it stands in the source, delimiters included, and the
// position of its last character (the text's length when it does not close).
struct Literal {
    std::u32string text;
    std::size_t last;
};

// The literal that opens at `offset`; an empty text and `offset` itself when
// no quote opens there. Backslash escapes never close the literal.
Literal seek_literal(const std::u32string &buf, std::size_t offset);

// What one level of the scan gives back: at depths 0 and 1 the argument texts,
// deeper the text of the nested group from just after its "(" to its ")";
// and the position at which the level stopped.
struct ScanResult {
    std::vector<std::u32string> args;
    std::u32string group;
    std::size_t pos;
};

// Supplies the next source line when the scan reaches a line end; it throws
// when there is none, which ends the scan with that error.
using LineSource = std::function<std::u32string()>;

// Scans `text` from `offset` with `depth` parentheses already open. Runs of
// blanks outside literals shrink to one blank and line ends are dropped;
// lines taken from `next_line` extend the one text that every level scans.
ScanResult scan_call_args(std::u32string text, const LineSource &next_line, std::size_t offset,
                          unsigned depth);

}  // namespace korvo::text
