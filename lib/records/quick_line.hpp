// A quick reader for the Travatar lines rule tables are made of: numbers,
// features and alignment points in ASCII, no field the full reader would
// refuse. It gives what read_travatar_line gives for such a line, in one pass
// and without the checks for whitespace outside ASCII, and declines any other
// line, which the full reader then reads (and refuses with its own error).
#pragma once
#include <string_view>

#include "records/rule_line.hpp"

namespace korvo::records {

// read_travatar_line(line, "|||", rule) for a line of the common form, over
// a rule that holds nothing yet; false, with `rule` in any state, for a line
// that the full reader must read.
bool quick_read_travatar_line(std::string_view line, RuleLine &rule);

}  // namespace korvo::records
