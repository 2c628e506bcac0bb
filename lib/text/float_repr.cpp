#include "text/float_repr.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvo::text {

namespace {

// repr() of a value that is not whole, from 1e-4 up to 1e9, and is the double
// nearest to a decimal with at most nine places, six from a million up (as
// the values of rule tables mostly are). That decimal has at most 15
// significant digits, and two such
// decimals that round to one double are equal, so the shortest digits that
// give the value back are its own, less trailing zeros. False for any other
// value.
bool append_micro_decimal(std::string &out, double value) {
    double magnitude = std::fabs(value);
    if (!(magnitude >= 1e-4 && magnitude < 1e9))
        return false;
    // Nine places below a million, six above: at most 15 digits either way.
    const bool small = magnitude < 1e6;
    const double scale = small ? 1e9 : 1e6;
    const uint64_t unit = small ? 1000000000 : 1000000;
    // A candidate, checked below.
    double scaled = static_cast<double>(static_cast<uint64_t>(magnitude * scale + 0.5));
    if (scaled / scale != magnitude)
        return false;
    auto units = static_cast<uint64_t>(scaled);
    uint64_t whole = units / unit, fraction = units % unit;
    if (fraction == 0)
        return false;
    int places = small ? 9 : 6;
    while (fraction % 10 == 0) {
        fraction /= 10;
        --places;
    }
    // Written from the right: the places, the point, the whole part, the sign.
    char text[32];
    char *const end = text + sizeof text;
    char *p = end;
    for (int i = 0; i < places; ++i, fraction /= 10)
        *--p = static_cast<char>('0' + fraction % 10);
    *--p = '.';
    do {
        *--p = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole);
    if (value < 0)
        *--p = '-';
    out.append(p, static_cast<size_t>(end - p));
    return true;
}

}  // namespace

bool append_non_finite(std::string &out, double value) {
    if (std::isnan(value))
        out += "nan";
    else if (std::isinf(value))
        out += value < 0 ? "-inf" : "inf";
    else
        return false;
    return true;
}

void append_float_repr(std::string &out, double value) {
    if (append_non_finite(out, value))
        return;
    // Below 1e16 a whole value fits an int64_t and is shown with all its
    // digits.
    if (std::fabs(value) < 1e16 && static_cast<double>(static_cast<int64_t>(value)) == value) {
        if (std::signbit(value))
            out.push_back('-');
        char whole[24];
        auto written = std::to_chars(whole, whole + sizeof whole, static_cast<int64_t>(std::fabs(value)));
        out.append(whole, written.ptr);
        out += ".0";
        return;
    }
    if (append_micro_decimal(out, value))
        return;
    char buffer[64];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, written.ptr - buffer);
    if (std::signbit(value)) {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    char digits[32];
    size_t n = 0;
    for (size_t i = 0; i < e; ++i)
        if (sci[i] != '.')
            digits[n++] = sci[i];
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
    int point = exponent + 1;  // digits[0..point) before the decimal point
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-point), '0');
            out.append(digits, n);
        } else if (static_cast<size_t>(point) >= n) {
            out.append(digits, n);
            out.append(static_cast<size_t>(point) - n, '0');
            out += ".0";
        } else {
            out.append(digits, static_cast<size_t>(point));
            out.push_back('.');
            out.append(digits + point, n - static_cast<size_t>(point));
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits + 1, n - 1);
    }
    int shown = point - 1;
    out.push_back('e');
    out.push_back(shown < 0 ? '-' : '+');
    if (shown < 0)
        shown = -shown;
    if (shown < 10)
        out.push_back('0');
    char exp_buffer[8];
    auto exp_written = std::to_chars(exp_buffer, exp_buffer + sizeof exp_buffer, shown);
    out.append(exp_buffer, exp_written.ptr);
}

std::string float_repr(double value) {
    std::string out;
    append_float_repr(out, value);
    return out;
}

}  // namespace korvo::text
