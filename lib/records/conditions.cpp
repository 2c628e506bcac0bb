#include "records/conditions.hpp"

#include "text/float_repr.hpp"

#include <charconv>
#include <cmath>

namespace korvo::records {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void refuse(std::string_view text) {
    throw LineError(LineError::value, "invalid rule " + quoted(text) +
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

}  // namespace

Condition parse_condition(std::string_view text) {
    Condition c;
    c.text = std::string(text);
    size_t i = skip_blanks(text, 0);
    if (text.substr(i, 3) == "c.s")
        c.count = Condition::source;
    else if (text.substr(i, 3) == "c.t")
        c.count = Condition::target;
    else if (text.substr(i, 3) == "c.c")
        c.count = Condition::joint;
    else
        refuse(text);
    i = skip_blanks(text, i + 3);
    std::string_view rest = text.substr(i);
    if (rest.substr(0, 2) == "<=") {
        c.op = Condition::less_equal;
        i += 2;
    } else if (rest.substr(0, 2) == ">=") {
        c.op = Condition::greater_equal;
        i += 2;
    } else if (rest.substr(0, 2) == "==") {
        c.op = Condition::equal;
        i += 2;
    } else if (rest.substr(0, 1) == "<") {
        c.op = Condition::less;
        i += 1;
    } else if (rest.substr(0, 1) == ">") {
        c.op = Condition::greater;
        i += 1;
    } else {
        refuse(text);
    }
    i = skip_blanks(text, i);
    size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        c.negative = text[i++] == '-';
    size_t int_start = i;
    i = digits_from(text, i);
    size_t int_end = i;
    bool point = false, fraction = false, exponent = false;
    if (i < text.size() && text[i] == '.') {
        point = true;
        size_t f = digits_from(text, i + 1);
        fraction = f > i + 1;
        i = f;
    }
    if (int_end == int_start && !fraction)
        refuse(text);
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t e = i + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-'))
            ++e;
        size_t after = digits_from(text, e);
        if (after == e)
            refuse(text);
        exponent = true;
        i = after;
    }
    size_t end = i;
    if (skip_blanks(text, i) != text.size())
        refuse(text);
    std::string_view number = text.substr(start, end - start);
    if (!point && !exponent) {
        c.is_integer = true;
        std::string_view digits = text.substr(int_start, int_end - int_start);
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
        return c;
    }
    double value = 0.0;
    if (parse_float(number, value) != ParseStatus::ok)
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
