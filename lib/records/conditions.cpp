#include "records/conditions.hpp"

#include "text/float_repr.hpp"

#include <charconv>
#include <cmath>

namespace korvo::records {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void refuse(std::string_view text) {
    throw RuleError(LineError::value, "invalid rule " + quoted(text) +
                                          ": expected '{c.s|c.t|c.c} {<|<=|==|>=|>} {number}'");
}

size_t skip_blanks(std::string_view text, size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    return i;
}

size_t digits_from(std::string_view text, size_t i) {
    while (i < text.size() && is_digit(text[i]))
        ++i;
    return i;
}

// A spelling of the grammar and what it stands for.
template <typename T>
struct Spelling {
    std::string_view text;
    T value;
};

constexpr Spelling<Condition::Count> COUNTS[] = {
    {"c.s", Condition::source},
    {"c.t", Condition::target},
    {"c.c", Condition::joint},
};

// Longer symbols first, so that "<=" is not read as "<".
constexpr Spelling<Condition::Op> OPERATORS[] = {
    {"<=", Condition::less_equal}, {">=", Condition::greater_equal}, {"==", Condition::equal},
    {"<", Condition::less},        {">", Condition::greater},
};

// The value of the first spelling of `table` that `text` holds at `i`, with
// `i` moved past it; the condition is refused when none is there.
template <typename T, size_t N>
T read_spelling(const Spelling<T> (&table)[N], std::string_view text, size_t &i) {
    for (const Spelling<T> &spelling : table)
        if (text.substr(i).starts_with(spelling.text)) {
            i += spelling.text.size();
            return spelling.value;
        }
    refuse(text);
}

// Where the parts of the number that ends a condition lie in its text.
struct NumberText {
    size_t start;                   // the sign, or the first digit or point
    size_t whole_start, whole_end;  // the digits before the point
    size_t end;
    bool point = false, exponent = false;
};

NumberText scan_number(std::string_view text, size_t i) {
    NumberText n;
    n.start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    n.whole_start = i;
    i = n.whole_end = digits_from(text, i);
    bool fraction = false;
    if (i < text.size() && text[i] == '.') {
        n.point = true;
        size_t f = digits_from(text, i + 1);
        fraction = f > i + 1;
        i = f;
    }
    if (n.whole_end == n.whole_start && !fraction)
        refuse(text);
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t e = i + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-'))
            ++e;
        size_t after = digits_from(text, e);
        if (after == e)
            refuse(text);
        n.exponent = true;
        i = after;
    }
    n.end = i;
    if (skip_blanks(text, i) != text.size())
        refuse(text);
    return n;
}

// An integer keeps its digits, for an exact comparison.
void set_integer(Condition &c, std::string_view digits) {
    size_t nonzero = digits.find_first_not_of('0');
    c.integer = nonzero == std::string_view::npos ? "0" : std::string(digits.substr(nonzero));
    if (c.integer == "0")
        c.negative = false;
    // An integer a double holds exactly compares as that double.
    if (c.integer.size() <= 15) {
        std::from_chars(c.integer.data(), c.integer.data() + c.integer.size(), c.value);
        if (c.negative)
            c.value = -c.value;
    }
}

}  // namespace

Condition parse_condition(std::string_view text) {
    Condition c;
    c.text = std::string(text);
    size_t i = skip_blanks(text, 0);
    c.count = read_spelling(COUNTS, text, i);
    i = skip_blanks(text, i);
    c.op = read_spelling(OPERATORS, text, i);
    const NumberText n = scan_number(text, skip_blanks(text, i));
    c.negative = n.whole_start > n.start && text[n.start] == '-';
    if (!n.point && !n.exponent) {
        c.is_integer = true;
        set_integer(c, text.substr(n.whole_start, n.whole_end - n.whole_start));
        return c;
    }
    double value = 0.0;
    if (parse_float(text.substr(n.start, n.end - n.start), value) != ParseStatus::ok)
        refuse(text);
    c.value = value;
    return c;
}

int compare_with_integer(double count, bool negative, const std::string &digits) {
    // Integers a double holds exactly compare as doubles.
    if (digits.size() <= 15) {
        double n = 0.0;
        std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (negative)
            n = -n;
        return count < n ? -1 : count > n ? 1 : 0;
    }
    // Otherwise by the exact decimal digits of the count's whole part.
    bool count_negative = count < 0;
    if (count_negative != negative) {
        if (count == 0.0)
            return negative ? 1 : -1;
        return count_negative ? -1 : 1;
    }
    double whole = std::trunc(std::fabs(count));
    bool has_fraction = std::fabs(count) != whole;
    char buffer[400];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, whole, std::chars_format::fixed, 0);
    std::string_view count_digits(buffer, written.ptr - buffer);
    int magnitude;
    if (count_digits.size() != digits.size())
        magnitude = count_digits.size() < digits.size() ? -1 : 1;
    else if (count_digits != digits)
        magnitude = count_digits < digits ? -1 : 1;
    else
        magnitude = has_fraction ? 1 : 0;
    return negative ? -magnitude : magnitude;
}

double Condition::pick(const Counts &counts) const {
    return count == source ? counts.src : count == target ? counts.trg : counts.cooc;
}

bool Condition::holds(double x) const {
    if (!std::isfinite(x))
        throw LineError(LineError::value, "cannot compare the count " + text::float_repr(x) + " in rule " + quoted(text));
    int order = is_integer && integer.size() > 15 ? compare_with_integer(x, negative, integer)
                                                  : (x < value ? -1 : x > value ? 1 : 0);
    switch (op) {
    case less:
        return order < 0;
    case less_equal:
        return order <= 0;
    case equal:
        return order == 0;
    case greater_equal:
        return order >= 0;
    case greater:
        return order > 0;
    }
    return false;
}

}  // namespace korvo::records
