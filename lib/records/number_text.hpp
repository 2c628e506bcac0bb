// Numbers read from and written to rule-table lines, exactly as the
// interpreter reads and prints them: float() of a token, round(x) and
// round(x, digits), repr() of a float and str() of an integer.
#pragma once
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

// round(x) to an integer, halves to even, as a Number; NaN and infinities
// cannot be rounded and throw NumberError.
struct NumberError {
    enum Kind { nan, infinity } kind;
    const char *message() const;
};
Number to_number(double value);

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
