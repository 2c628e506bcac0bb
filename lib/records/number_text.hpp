// Numbers read from and written to rule-table lines, exactly as the
// interpreter reads and prints them: float() of a token, round(x) and
// round(x, digits), repr() of a float and str() of an integer.
#pragma once
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvo::records {

// A number as the interpreter would hold it after toNumber/getNumber: an
// integer when `integral` (its value is the exact integer `value`), else a
// float.
struct Number {
    double value = 0.0;
    bool integral = false;
};

enum class ParseStatus {
    ok,
    invalid,      // not a float literal
    not_ascii,    // holds non-ASCII characters; only the interpreter can tell
};

// float(token) for an ASCII token without surrounding whitespace: sign,
// digits with single underscores between them, a point, an exponent, or the
// words inf, infinity and nan in any case. A value beyond the double range
// becomes an infinity or zero, as the interpreter's parser gives it.
ParseStatus parse_float(std::string_view token, double &out);

// Plain decimals ([-]digits[.digits], at most 15 significant digits) are
// exact as an integer over a power of ten, so one correctly rounded division
// gives the double float() gives. False for any other token, and for one of
// more than 19 digits.
inline bool parse_plain_decimal(std::string_view token, double &out) {
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                        1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
    const char *p = token.data(), *const end = p + token.size();
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    // Wraps past 19 digits, which are refused below.
    uint64_t mantissa = 0;
    const char *const whole = p;
    while (p < end && static_cast<unsigned char>(*p - '0') < 10)
        mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
    size_t digits = static_cast<size_t>(p - whole), fraction = 0;
    if (p < end && *p == '.') {
        const char *const places = ++p;
        while (p < end && static_cast<unsigned char>(*p - '0') < 10)
            mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
        fraction = static_cast<size_t>(p - places);
        digits += fraction;
    }
    if (p != end || digits == 0 || digits > 19 || mantissa >= 1000000000000000ull)
        return false;
    double value = static_cast<double>(mantissa);
    if (fraction)
        value /= powers[fraction];
    out = negative ? -value : value;
    return true;
}

// round(x) to an integer, halves to even, as a Number; NaN and infinities
// cannot be rounded and throw NumberError.
struct NumberError {
    enum Kind { nan, infinity } kind;
    const char *message() const;
};
// Whether a finite double is a whole number.
inline bool is_whole(double value) {
    // Every double from 2**52 on is whole; below, one that survives the cut
    // to an integer is.
    return std::fabs(value) >= 4503599627370496.0 || static_cast<double>(static_cast<int64_t>(value)) == value;
}
inline Number to_number(double value) {
    if (std::isnan(value))
        throw NumberError{NumberError::nan};
    if (std::isinf(value))
        throw NumberError{NumberError::infinity};
    if (is_whole(value))
        return {value == 0.0 ? 0.0 : value, true};
    return {value, false};
}

// round(x, digits) of a float for digits >= 0: the exact binary value rounded
// to the nearest multiple of 10**-digits, halves to even; infinities and NaN
// unchanged.
double round_digits(double value, int digits);

// The 32-bit float nearest to `value` (an infinity beyond its range).
float narrow(double value);

// repr(x) of a float: shortest round-trip digits, ".0" on whole values,
// exponent notation below 1e-4 and from 1e16 on, "inf", "-inf", "nan".
void append_float(std::string &out, double value);
// str(n) of an integer.
void append_integer(std::string &out, int64_t value);
// str(int(x)) of a double holding a whole value, however large.
void append_whole(std::string &out, double value);
// The text of a Number: str() of the integer or repr() of the float.
void append_number(std::string &out, const Number &number);

std::string float_text(double value);

}  // namespace korvo::records
