#include "records/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace korvo::records {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equals_word(std::string_view text, std::string_view word) {
    if (text.size() != word.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (lower(text[i]) != word[i])
            return false;
    return true;
}

// Digits with single underscores between them, copied without the
// underscores; returns the number of characters read (0 when none).
size_t read_digits(std::string_view text, size_t at, std::string &clean) {
    size_t i = at;
    if (i >= text.size() || !is_digit(text[i]))
        return 0;
    while (i < text.size()) {
        if (is_digit(text[i])) {
            clean.push_back(text[i++]);
        } else if (text[i] == '_' && i + 1 < text.size() && is_digit(text[i + 1])) {
            ++i;
        } else {
            break;
        }
    }
    return i - at;
}

}  // namespace

ParseStatus parse_float(std::string_view token, double &out) {
    if (parse_plain_decimal(token, out))
        return ParseStatus::ok;
    for (char c : token)
        if (static_cast<unsigned char>(c) >= 0x80)
            return ParseStatus::not_ascii;
    size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-'))
        negative = token[i++] == '-';
    std::string_view rest = token.substr(i);
    if (equals_word(rest, "inf") || equals_word(rest, "infinity")) {
        out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return ParseStatus::ok;
    }
    if (equals_word(rest, "nan")) {
        out = negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
        return ParseStatus::ok;
    }
    std::string clean;
    clean.reserve(token.size());
    size_t int_start = clean.size();
    size_t n = read_digits(token, i, clean);
    size_t int_digits = clean.size() - int_start;
    i += n;
    size_t frac_digits = 0;
    if (i < token.size() && token[i] == '.') {
        clean.push_back('.');
        ++i;
        size_t before = clean.size();
        i += read_digits(token, i, clean);
        frac_digits = clean.size() - before;
    }
    if (int_digits == 0 && frac_digits == 0)
        return ParseStatus::invalid;
    long long exponent = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        clean.push_back('e');
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-'))
            clean.push_back(token[i++]);
        size_t before = clean.size();
        size_t m = read_digits(token, i, clean);
        if (m == 0)
            return ParseStatus::invalid;
        i += m;
        for (size_t k = before; k < clean.size() && exponent < 100000; ++k)
            exponent = exponent * 10 + (clean[k] - '0');
        if (clean[before - 1] == '-')
            exponent = -exponent;
    }
    if (i != token.size())
        return ParseStatus::invalid;
    double value = 0.0;
    auto result = std::from_chars(clean.data(), clean.data() + clean.size(), value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // Beyond the double range either way: the decimal exponent of the
        // first significant digit tells which.
        long long lead = exponent;
        size_t k = 0;
        size_t int_nonzero = 0;
        for (; k < int_digits && clean[k] == '0'; ++k) {
        }
        int_nonzero = int_digits - k;
        if (int_nonzero > 0) {
            lead += static_cast<long long>(int_nonzero) - 1;
        } else {
            size_t z = 0;
            for (size_t f = int_digits + 1; f < int_digits + 1 + frac_digits && clean[f] == '0'; ++f)
                ++z;
            lead -= static_cast<long long>(z) + 1;
        }
        value = lead >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc() || result.ptr != clean.data() + clean.size()) {
        return ParseStatus::invalid;
    }
    out = negative ? -value : value;
    return ParseStatus::ok;
}

const char *NumberError::message() const {
    return kind == nan ? "cannot convert float NaN to integer" : "cannot convert float infinity to integer";
}


double round_digits(double value, int digits) {
    if (!std::isfinite(value))
        return value;
    // Whole values, the common counts, are their own rounding.
    if (is_whole(value))
        return value;
    constexpr int max_digits = static_cast<int>((std::numeric_limits<double>::digits - std::numeric_limits<double>::min_exponent) * 0.30103);
    if (digits > max_digits)
        return value;
    // Small values well away from a tie: the scaled value's nearest integer
    // is that of the exact product (its rounding error is below 2**-11), and
    // dividing that integer by the exact power of ten rounds once, to the
    // double nearest the decimal result.
    static constexpr double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    if (digits <= 8) {
        double scaled = value * powers[digits];
        if (std::fabs(scaled) < 4398046511104.0) {  // 2**42
            double whole = std::nearbyint(scaled);
            double off = std::fabs(std::fabs(scaled - whole) - 0.5);
            if (off > 0.0009765625)  // 2**-10
                return whole / powers[digits];
        }
    }
    char buffer[400];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    double rounded = 0.0;
    std::from_chars(buffer, written.ptr, rounded);
    return rounded;
}

float narrow(double value) { return static_cast<float>(value); }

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

void append_float(std::string &out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    if (std::fabs(value) < 1e16 && is_whole(value)) {
        if (std::signbit(value))
            out.push_back('-');
        append_integer(out, static_cast<int64_t>(std::fabs(value)));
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

void append_integer(std::string &out, int64_t value) {
    char buffer[24];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, written.ptr);
}

void append_whole(std::string &out, double value) {
    if (value > -9.2e18 && value < 9.2e18) {
        append_integer(out, static_cast<int64_t>(value));
        return;
    }
    char buffer[400];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
    out.append(buffer, written.ptr);
}

void append_number(std::string &out, const Number &number) {
    if (number.integral)
        append_whole(out, number.value);
    else
        append_float(out, number.value);
}

std::string float_text(double value) {
    std::string out;
    append_float(out, value);
    return out;
}

}  // namespace korvo::records
