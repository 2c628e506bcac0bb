#include "records/number_text.hpp"

#include "text/float_repr.hpp"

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
        text::append_float_repr(out, number.value);
}

}  // namespace korvo::records
