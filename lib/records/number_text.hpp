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

// A plain decimal ([+-]digits[.digits]) as scan_plain_decimal reads it.
struct PlainDecimal {
    bool negative = false;
    uint64_t mantissa = 0;  // all its digits as one integer (wraps past 19)
    uint64_t integer = 0;   // the digits before the point
    size_t digits = 0, places = 0;
    bool fractional = false;  // a place is not 0

    // At most 15 significant digits: exact as an integer over a power of
    // ten, so one correctly rounded division gives the double float() gives.
    bool exact() const { return digits != 0 && digits <= 19 && mantissa < 1000000000000000ull; }
    double value() const {
        static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                            1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
        double v = static_cast<double>(mantissa);
        if (places)
            v /= powers[places];
        return negative ? -v : v;
    }
};

// Reads a plain decimal from `p` on and returns where it stopped.
inline const char *scan_plain_decimal(const char *p, const char *end, PlainDecimal &d) {
    d = PlainDecimal{};
    if (p < end && (*p == '-' || *p == '+'))
        d.negative = *p++ == '-';
    const char *const whole = p;
    while (p < end && static_cast<unsigned char>(*p - '0') < 10)
        d.mantissa = d.mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
    d.integer = d.mantissa;
    d.digits = static_cast<size_t>(p - whole);
    if (p < end && *p == '.') {
        const char *const places = ++p;
        while (p < end && static_cast<unsigned char>(*p - '0') < 10) {
            d.fractional |= *p != '0';
            d.mantissa = d.mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
        }
        d.places = static_cast<size_t>(p - places);
        d.digits += d.places;
    }
    return p;
}

// float(token) of a plain decimal of at most 15 significant digits; false
// for any other token.
inline bool parse_plain_decimal(std::string_view token, double &out) {
    PlainDecimal d;
    const char *end = token.data() + token.size();
    if (scan_plain_decimal(token.data(), end, d) != end || !d.exact())
        return false;
    out = d.value();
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

// str(n) of an integer.
void append_integer(std::string &out, int64_t value);
// str(int(x)) of a double holding a whole value, however large.
void append_whole(std::string &out, double value);
// The text of a Number: str() of the integer or repr() of the float
// (text/float_repr.hpp).
void append_number(std::string &out, const Number &number);

}  // namespace korvo::records
