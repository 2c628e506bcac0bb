// Count conditions of the rule-table filter: "c.c > 1", "c.s>=2.5", read by
// their own small grammar (a count name, a comparison, a decimal number) and
// tested on a rule's 32-bit counts without rounding them.
#pragma once
#include <string>
#include <string_view>

#include "records/rule_line.hpp"

namespace korvo::records {

struct Condition {
    enum Count { source, target, joint } count = joint;
    enum Op { less, less_equal, equal, greater_equal, greater } op = greater;
    // An integer value compares exactly: `integer` holds its decimal digits
    // without sign or leading zeros ("0" for zero) and `negative` its sign.
    bool is_integer = false;
    bool negative = false;
    std::string integer;
    // Any other value rounded to the nearest double; an integer of at most
    // 15 digits, exactly.
    double value = 0.0;
    std::string text;    // the condition as written, for messages

    // The count the condition reads.
    double pick(const Counts &counts) const;
    // Whether that count satisfies the condition; a count that is infinite
    // or not a number cannot be compared (LineError of kind value).
    bool holds(double count) const;
};

// A condition outside the grammar: a fault of the conditions given, not of
// the table line whose test reached it.
struct RuleError : LineError {
    using LineError::LineError;
};

// Reads one condition; a text outside the grammar is a RuleError of kind
// value that quotes it.
Condition parse_condition(std::string_view text);

// -1, 0 or 1 as the finite `count` is below, equal to or above the integer.
int compare_with_integer(double count, bool negative, const std::string &digits);

}  // namespace korvo::records
