#include "records/rule_line.hpp"

#include "text/float_repr.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace korvo::records {

namespace {

constexpr double E = 2.718281828459045;

const std::string_view MOSES_SCORES[4] = {"fgep", "fgel", "egfp", "egfl"};

[[noreturn]] void fail(LineError::Kind kind, const std::string &message) { throw LineError(kind, message); }

std::string in_field(const char *field_name, std::string_view field) {
    return std::string(" (in the ") + field_name + " field " + quoted_excerpt(strip(field)) + ")";
}

}  // namespace

// --- Text ----------------------------------------------------------------

namespace {

// Calls `each` with every run of non-whitespace characters of `text`.
template <class Each>
void for_each_word(std::string_view text, Each &&each) {
    const size_t n = text.size();
    size_t i = 0;
    for (;;) {
        for (;;) {
            if (i >= n)
                return;
            unsigned char c = static_cast<unsigned char>(text[i]);
            size_t w = c < 0x80 ? ASCII_SPACE[c] : wide_whitespace_at(text, i);
            if (!w)
                break;
            i += w;
        }
        size_t start = i;
        while (i < n) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x80 ? ASCII_SPACE[c] : wide_whitespace_at(text, i))
                break;
            ++i;
        }
        each(text.substr(start, i - start));
    }
}

}  // namespace

void split_whitespace(std::string_view text, std::vector<std::string_view> &parts) {
    parts.clear();
    for_each_word(text, [&](std::string_view word) { parts.push_back(word); });
}

size_t code_points(std::string_view text) {
    size_t count = 0;
    for (char c : text)
        count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    return count;
}

std::string quoted(std::string_view text) {
    char quote = (text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos) ? '"' : '\'';
    std::string out(1, quote);
    static const char hex[] = "0123456789abcdef";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (ch == quote || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back(quote);
    return out;
}

std::string quoted_excerpt(std::string_view text) {
    constexpr size_t KEPT = 200;
    size_t count = 0, at = 0;
    for (; at < text.size(); ++at)
        if ((static_cast<unsigned char>(text[at]) & 0xc0) != 0x80 && count++ == KEPT)
            break;
    if (at == text.size())
        return quoted(text);
    std::string size = std::to_string(text.size()), grouped;
    for (size_t i = 0; i < size.size(); ++i) {
        if (i && (size.size() - i) % 3 == 0)
            grouped.push_back(',');
        grouped.push_back(size[i]);
    }
    return quoted(text.substr(0, at)) + "\xe2\x80\xa6[" + grouped + " bytes]";
}

// --- Numbers -----------------------------------------------------------------

double NumberReader::parse(std::string_view token, const char *field_name, std::string_view field) const {
    double value = 0.0;
    ParseStatus status = parse_float(token, value);
    if (status == ParseStatus::ok)
        return value;
    if (status == ParseStatus::not_ascii && hook && hook(token, context, value))
        return value;
    fail(LineError::value, "could not convert string to float: " + quoted_excerpt(token) + in_field(field_name, field));
}

Number NumberReader::number(std::string_view token, const char *field_name, std::string_view field) const {
    double value = parse(token, field_name, field);
    try {
        return to_number(value);
    } catch (const NumberError &error) {
        fail(error.kind == NumberError::nan ? LineError::value : LineError::overflow,
             error.message() + in_field(field_name, field));
    }
}

// --- Fields ------------------------------------------------------------------

void Counts::set(const Number &src_count, const Number &trg_count, const Number &cooc_count) {
    if (src_count.value != 0.0)
        src = narrow(src_count.value);
    if (trg_count.value != 0.0)
        trg = narrow(trg_count.value);
    if (cooc_count.value != 0.0)
        cooc = narrow(cooc_count.value);
}

void Counts::round6() {
    src = narrow(round_digits(src, 6));
    trg = narrow(round_digits(trg, 6));
    cooc = narrow(round_digits(cooc, 6));
}

LineFields split_fields(std::string_view line, std::string_view delim, bool split_at_whitespace) {
    LineFields fields;
    fields.line = line;
    std::string_view text = strip(line);
    auto keep = [&](std::string_view field) {
        if (fields.count < LineFields::kept)
            fields.at[fields.count] = field;
        ++fields.count;
    };
    if (split_at_whitespace) {
        thread_local std::vector<std::string_view> parts;
        split_whitespace(text, parts);
        for (std::string_view part : parts)
            keep(part);
        return fields;
    }
    if (delim.empty())
        fail(LineError::value, "empty separator");
    size_t start = 0;
    for (;;) {
        size_t found = text.find(delim, start);
        if (found == std::string_view::npos) {
            keep(text.substr(start));
            return fields;
        }
        keep(text.substr(start, found - start));
        start = found + delim.size();
    }
}

std::string_view LineFields::operator[](size_t index) const {
    if (index < count)
        return at[index];
    static const char *const names[] = {"source side", "target side", "third", "fourth", "fifth"};
    fail(LineError::index, std::string("no ") + names[index] + " field in the line " + quoted_excerpt(strip(line)));
}

FeatureOut Feature::to_write() const {
    // A value read with at most six decimals, of moderate size, is its own
    // round(log(e**x), 6): e**x and its logarithm stay within 1e-12 of it,
    // far from any rounding boundary at six places.
    if (raised && std::fabs(read.value) < 700.0) {
        double scaled =
            static_cast<double>(static_cast<int64_t>(read.value * 1e6 + std::copysign(0.5, read.value)));
        if (scaled / 1e6 == read.value) {
            FeatureOut out{name, FeatureValue{}, true};
            out.value.kind = FeatureValue::floating;
            out.value.number = read.value;
            return out;
        }
    }
    return {name, FeatureValue::of(value())};
}

Number Feature::value() const {
    if (!raised)
        return read;
    return {std::pow(E, read.value), false};
}

void read_travatar_features(std::string_view field, std::vector<Feature> &features, const NumberReader &numbers) {
    features.clear();
    for_each_word(field, [&](std::string_view token) {
        size_t eq = token.find('=');
        if (eq == std::string_view::npos)
            fail(LineError::value, "need more than 1 value to unpack" + in_field("features", field));
        if (token.find('=', eq + 1) != std::string_view::npos)
            fail(LineError::value, "too many values to unpack (expected 2)" + in_field("features", field));
        Feature feature{token.substr(0, eq), numbers.number(token.substr(eq + 1), "features", field)};
        if (code_points(feature.name) > 3) {
            feature.raised = true;
            // Below this e**x is finite for certain; above, find out now.
            if (feature.read.value > 709.0 && std::isinf(std::pow(E, feature.read.value)))
                throw LineError(LineError::range, "Numerical result out of range", in_field("features", field));
        }
        auto same = std::find_if(features.begin(), features.end(),
                                 [&](const Feature &f) { return f.name == feature.name; });
        if (same != features.end())
            *same = feature;
        else
            features.push_back(feature);
    });
}

namespace {

// The common case of a number field, read in one pass: plain decimals
// ([+-]digits[.digits], as parse_plain_decimal takes them) between ASCII
// blanks. False, with nothing counted, at anything else; the caller then
// reads the field token by token, which gives the same numbers.
bool read_plain_numbers(std::string_view field, Number *first, size_t kept, size_t &count) {
    auto blank = [](char c) {
        unsigned char b = static_cast<unsigned char>(c);
        return b < 0x80 && ASCII_SPACE[b];
    };
    const char *p = field.data(), *const end = p + field.size();
    count = 0;
    for (;;) {
        while (p < end && blank(*p))
            ++p;
        if (p == end)
            return true;
        PlainDecimal d;
        p = scan_plain_decimal(p, end, d);
        if ((p < end && !blank(*p)) || !d.exact())
            return false;
        if (count < kept) {
            // Below 10**15 a decimal with a place that is not 0 lies further
            // from every whole number than half a step between doubles, so
            // it reads as whole exactly when all its places are 0.
            double whole = static_cast<double>(d.integer);
            first[count] = d.fractional ? Number{d.value(), false} : Number{d.negative && d.integer ? -whole : whole, true};
        }
        ++count;
    }
}

}  // namespace

size_t read_first_numbers(std::string_view field, Number *first, size_t kept, const char *field_name,
                          const NumberReader &numbers) {
    size_t count = 0;
    if (read_plain_numbers(field, first, kept, count))
        return count;
    count = 0;
    for_each_word(field, [&](std::string_view token) {
        Number n = numbers.number(token, field_name, field);
        if (count < kept)
            first[count] = n;
        ++count;
    });
    return count;
}

void read_moses_scores(std::string_view field, Number scores[4], const NumberReader &numbers) {
    if (read_first_numbers(field, scores, 4, "scores", numbers) < 4)
        fail(LineError::index, "fewer than four scores in the scores field " + quoted_excerpt(strip(field)));
}

size_t read_counts(std::string_view field, Number first[3], const NumberReader &numbers) {
    return read_first_numbers(field, first, 3, "counts", numbers);
}

void read_moses_counts(std::string_view field, Number counts[3], const NumberReader &numbers) {
    if (read_counts(field, counts, numbers) < 3)
        fail(LineError::index, "fewer than three counts in the counts field " + quoted_excerpt(strip(field)));
}

void read_aligns(std::string_view field, std::vector<std::string_view> &aligns) { split_whitespace(field, aligns); }

// --- Whole lines -------------------------------------------------------------

void RuleLine::clear() {
    src = trg = {};
    features.clear();
    counts = Counts{};
    aligns.clear();
}

void read_travatar_line(std::string_view line, std::string_view delim, RuleLine &rule, const NumberReader &numbers) {
    if (line.empty())
        return;
    LineFields fields = split_fields(line, delim, false);
    rule.src = strip(fields[0]);
    rule.trg = strip(fields[1]);
    read_travatar_features(fields[2], rule.features, numbers);
    Number counts[3];
    if (read_counts(fields[3], counts, numbers) == 3)
        rule.counts.set(counts[1], counts[2], counts[0]);
    read_aligns(fields[4], rule.aligns);
}

void read_moses_line(std::string_view line, std::string_view delim, RuleLine &rule, const NumberReader &numbers) {
    if (line.empty())
        return;
    LineFields fields = split_fields(line, delim, false);
    rule.src = strip(fields[0]);
    rule.trg = strip(fields[1]);
    Number scores[4];
    read_moses_scores(fields[2], scores, numbers);
    rule.features.clear();
    for (int i = 0; i < 4; ++i)
        rule.features.push_back({MOSES_SCORES[i], scores[i], false});
    read_aligns(fields[3], rule.aligns);
    Number counts[3];
    read_moses_counts(fields[4], counts, numbers);
    rule.counts.set(counts[1], counts[0], counts[2]);
}

// --- Writers -----------------------------------------------------------------

void append_value(std::string &out, const FeatureValue &value) {
    switch (value.kind) {
    case FeatureValue::floating:
        text::append_float_repr(out, value.number);
        break;
    case FeatureValue::integer:
        append_integer(out, value.integer_value);
        break;
    case FeatureValue::whole:
        append_whole(out, value.number);
        break;
    case FeatureValue::text:
        out.append(value.written);
        break;
    }
}

double zero_logarithm() {
    static const double value = round_digits(std::log(std::numeric_limits<double>::denorm_min()), 6);
    return value;
}

bool travatar_logarithm(double value, double &result) {
    if (value == 0.0) {
        result = zero_logarithm();
        return false;
    }
    if (value < 0.0)
        return false;
    result = round_digits(std::log(value), 6);
    return true;
}

namespace {

// The writers' working storage, one per thread, reached once per line.
struct WriterScratch {
    // One buffer holds every feature token; `spans` gives each its place.
    std::string text;
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<std::string_view> tokens;
    std::vector<FeatureOut> features;
    std::vector<size_t> order;
};

// Not inlined: the compiler would look the thread's storage up again after
// every call in the writer.
[[gnu::noinline]] WriterScratch &writer_scratch() {
    thread_local WriterScratch scratch;
    return scratch;
}

// One "name=value" token; `index` goes to `warnings` as for
// append_travatar_features.
void append_token(std::string &token, const FeatureOut &f, size_t index, std::vector<size_t> &warnings) {
    token.append(f.name);
    token.push_back('=');
    bool numeric = f.value.kind != FeatureValue::text;
    if (!f.final_text && numeric && code_points(f.name) > 3) {
        double number =
            f.value.kind == FeatureValue::integer ? static_cast<double>(f.value.integer_value) : f.value.number;
        double logarithm = 0.0;
        bool taken = travatar_logarithm(number, logarithm);
        if (!taken)
            warnings.push_back(index);
        if (taken || number == 0.0)
            text::append_float_repr(token, logarithm);
        else
            append_value(token, f.value);
    } else {
        append_value(token, f.value);
    }
}

// Whether the token of name `a` sorts before that of name `b`, for names
// without '=': "a=" against "b=", byte by byte as unsigned values (UTF-8 in
// code point order), as memcmp compares the common part.
bool token_before(std::string_view a, std::string_view b) {
    size_t common = std::min(a.size(), b.size());
    if (int order = std::memcmp(a.data(), b.data(), common))
        return order < 0;
    if (a.size() == b.size())
        return false;
    auto byte = [](char c) { return static_cast<unsigned char>(c); };
    return a.size() < b.size() ? byte('=') < byte(b[common]) : byte(a[common]) < byte('=');
}

void append_features(std::string &out, std::span<const FeatureOut> features, std::vector<size_t> &warnings,
                     WriterScratch &scratch) {
    // Tokens of distinct names (without '=') sort as their names do, followed
    // by '=': they are written in that order straight away.
    auto &order = scratch.order;
    order.clear();
    bool plain_names = true;
    for (size_t i = 0; i < features.size(); ++i) {
        order.push_back(i);
        plain_names = plain_names && features[i].name.find('=') == std::string_view::npos;
    }
    if (plain_names) {
        std::sort(order.begin(), order.end(),
                  [&](size_t x, size_t y) { return token_before(features[x].name, features[y].name); });
        for (size_t i = 1; i < order.size() && plain_names; ++i)
            plain_names = features[order[i - 1]].name != features[order[i]].name;
    }
    if (plain_names) {
        size_t first_warning = warnings.size();
        for (size_t i = 0; i < order.size(); ++i) {
            if (i)
                out.push_back(' ');
            append_token(out, features[order[i]], order[i], warnings);
        }
        std::sort(warnings.begin() + static_cast<std::ptrdiff_t>(first_warning), warnings.end());
        return;
    }
    std::string &text = scratch.text;
    auto &spans = scratch.spans;
    auto &tokens = scratch.tokens;
    text.clear();
    spans.clear();
    for (size_t i = 0; i < features.size(); ++i) {
        size_t start = text.size();
        append_token(text, features[i], i, warnings);
        spans.emplace_back(start, text.size() - start);
    }
    tokens.clear();
    for (auto [start, size] : spans)
        tokens.emplace_back(text.data() + start, size);
    std::sort(tokens.begin(), tokens.end());
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i)
            out.push_back(' ');
        out.append(tokens[i]);
    }
}

}  // namespace

void append_travatar_features(std::string &out, std::span<const FeatureOut> features, std::vector<size_t> &warnings) {
    append_features(out, features, warnings, writer_scratch());
}

void append_travatar_counts(std::string &out, const Counts &counts) {
    if (!(counts.cooc > 0.0f))
        return;
    text::append_float_repr(out, round_digits(counts.cooc, 6));
    out.push_back(' ');
    text::append_float_repr(out, round_digits(counts.src, 6));
    out.push_back(' ');
    text::append_float_repr(out, round_digits(counts.trg, 6));
}

void append_moses_counts(std::string &out, const Counts &counts) {
    text::append_float_repr(out, counts.trg);
    out.push_back(' ');
    text::append_float_repr(out, counts.src);
    out.push_back(' ');
    text::append_float_repr(out, counts.cooc);
}

namespace {

// The order of the points' characters (of their UTF-8 bytes, the same
// thing), compared in line: points are a few characters long.
bool point_before(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
}

void sort_points(std::vector<std::string_view> &points) {
    // Points read back from a line written here are in order already.
    if (!std::is_sorted(points.begin(), points.end(), point_before))
        std::sort(points.begin(), points.end(), point_before);
}

void append_joined(std::string &out, const std::vector<std::string_view> &points) {
    for (size_t i = 0; i < points.size(); ++i) {
        if (i)
            out.push_back(' ');
        out.append(points[i]);
    }
}

}  // namespace

void append_sorted(std::string &out, std::vector<std::string_view> &points) {
    sort_points(points);
    append_joined(out, points);
}

void append_point_set(std::string &out, std::vector<std::string_view> &points) {
    sort_points(points);
    points.erase(std::unique(points.begin(), points.end()), points.end());
    append_joined(out, points);
}

void write_travatar_line(std::string &out, RuleLine &rule, std::string_view sep, std::vector<size_t> &warnings) {
    WriterScratch &scratch = writer_scratch();
    std::vector<FeatureOut> &features = scratch.features;
    features.clear();
    features.reserve(rule.features.size());
    for (const Feature &f : rule.features)
        features.push_back(f.to_write());
    rule.counts.round6();
    out.append(rule.src);
    out.append(sep);
    out.append(rule.trg);
    out.append(sep);
    append_features(out, features, warnings, scratch);
    out.append(sep);
    append_travatar_counts(out, rule.counts);
    out.append(sep);
    append_point_set(out, rule.aligns);
}

void write_moses_line(std::string &out, RuleLine &rule, std::string_view sep) {
    out.append(rule.src);
    out.append(sep);
    out.append(rule.trg);
    out.append(sep);
    for (int i = 0; i < 4; ++i) {
        if (i)
            out.push_back(' ');
        auto found = std::find_if(rule.features.begin(), rule.features.end(),
                                  [&](const Feature &f) { return f.name == MOSES_SCORES[i]; });
        if (found == rule.features.end())
            out.push_back('0');
        else
            append_number(out, found->value());
    }
    out.append(sep);
    append_point_set(out, rule.aligns);
    out.append(sep);
    rule.counts.round6();
    append_moses_counts(out, rule.counts);
}

}  // namespace korvo::records
