#include "align/saved_tables.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "text/utf8_escape.hpp"

namespace korvo::align {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The text of a field in a message: as UTF-8, invalid bytes escaped.
std::string shown(std::string_view field) {
    std::string out;
    text::append_utf8_escaped(out, field);
    return "'" + out + "'";
}

enum class IntegerRead { Ok, NotInteger, TooLarge };

IntegerRead parse_integer(std::string_view text, int64_t &value) {
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') return IntegerRead::NotInteger;
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error == std::errc::result_out_of_range) {
        while (end != text.data() + text.size() && *end >= '0' && *end <= '9') ++end;
        if (end != text.data() + text.size()) return IntegerRead::NotInteger;
        return IntegerRead::TooLarge;
    }
    if (error != std::errc() || end != text.data() + text.size()) return IntegerRead::NotInteger;
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return IntegerRead::TooLarge;
    value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return IntegerRead::Ok;
}

}  // namespace

std::size_t split_fields(std::string_view line, std::string_view *out, std::size_t max) {
    std::size_t n = 0;
    while (true) {
        std::size_t tab = line.find('\t');
        if (n == max) return max + 1;
        out[n++] = line.substr(0, tab);
        if (tab == std::string_view::npos) return n;
        line.remove_prefix(tab + 1);
    }
}

std::optional<double> parse_real(std::string_view text) {
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars takes a sign of its own, which must not follow ours.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Past the range of a double: infinity, or zero or a subnormal for a
        // value too small, as float() reads it.
        value = std::strtod(std::string(text).c_str(), nullptr);
    } else if (error != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// ---------------------------------------------------------------- translations

std::string_view TransTableReader::word(std::string_view field, std::string &scratch) {
    if (text::is_utf8(field)) return field;
    scratch.clear();
    text::append_utf8_escaped(scratch, field);
    return scratch;
}

void TransTableReader::take(std::string_view line, std::uint64_t number) {
    std::string_view fields[4];
    std::size_t n = split_fields(line, fields, 4);
    if (n != 3 && n != 4) return;
    uint32_t s = src_.intern(word(fields[0], scratch_src_));
    uint32_t t = trg_.intern(word(fields[1], scratch_trg_));
    if (bad_line) return;
    std::optional<double> p = parse_real(fields[2]);
    if (!p) {
        bad_line.emplace(number, "the probability " + shown(fields[2]) + " is not a number");
        return;
    }
    cells.push_back({s, t, *p});
}

void TransTableReader::feed(std::string_view block) {
    cutter_.feed(block, [&](std::string_view line, std::uint64_t number) { take(line, number); });
}

void TransTableReader::finish() {
    cutter_.finish([&](std::string_view line, std::uint64_t number) { take(line, number); });
}

// ---------------------------------------------------------------- alignments

void AlignTableReader::take(std::string_view line, std::uint64_t number) {
    std::string_view fields[6];
    std::size_t n = split_fields(line, fields, 6);
    if (n != 5 && n != 6) return;
    static constexpr const char *names[4] = {"source length", "target length", "target position",
                                             "source position"};
    const int64_t ms = table_.max_len_src(), mt = table_.max_len_trg();
    const int64_t low[4] = {1, 1, 1, 0};
    const int64_t high[4] = {ms - 1, mt, mt, ms - 1};
    int64_t at[4];
    for (int k = 0; k < 4; ++k) {
        IntegerRead read = parse_integer(fields[k], at[k]);
        if (read == IntegerRead::NotInteger)
            throw TableLineError(number, "the " + std::string(names[k]) + " " + shown(fields[k]) +
                                             " is not an integer");
        if (read == IntegerRead::TooLarge || at[k] < low[k] || at[k] > high[k]) {
            std::string range = high[k] < low[k] ? "the corpus has none"
                                                 : std::to_string(low[k]) + " to " + std::to_string(high[k]) +
                                                       " for this corpus";
            throw TableLineError(number, "the " + std::string(names[k]) + " " + std::string(trimmed(fields[k])) +
                                             " is outside the table (" + range + ")");
        }
    }
    std::optional<double> p = parse_real(fields[4]);
    if (!p) throw TableLineError(number, "the probability " + shown(fields[4]) + " is not a number");
    table_.set(static_cast<uint32_t>(at[0] - 1), static_cast<uint32_t>(at[1] - 1), static_cast<uint32_t>(at[2] - 1),
               static_cast<uint32_t>(at[3]), *p);
}

void AlignTableReader::feed(std::string_view block) {
    cutter_.feed(block, [&](std::string_view line, std::uint64_t number) { take(line, number); });
}

void AlignTableReader::finish() {
    cutter_.finish([&](std::string_view line, std::uint64_t number) { take(line, number); });
}

}  // namespace korvo::align
