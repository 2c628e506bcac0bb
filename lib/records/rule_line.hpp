// One line of a Travatar rule table or of a Moses phrase table: the fields
// split off the line, the feature, count and alignment codecs, and the line
// writers. Everything works on UTF-8 text views of the caller's line, so a
// whole table can be read and written without an interpreter object per
// field; the readers and writers give the same texts and numbers, and fail
// with the same errors, as the records module's host-visible operations.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/number_text.hpp"
#include "text/whitespace.hpp"

namespace korvo::records {

// An error the interpreter would raise; `kind` names its exception type.
struct LineError : std::runtime_error {
    enum Kind {
        index,     // IndexError
        value,     // ValueError
        overflow,  // OverflowError
        range,     // OverflowError of a power out of range (errno ERANGE)
    } kind;
    // Where in the line a `range` error stands, " (in the features field
    // '…')": the host tells that error in errno's words, which leave it out.
    std::string context;
    // The number of the table line it stands in, from 1, once a reader of
    // whole tables knows it; 0 before.
    size_t line = 0;
    LineError(Kind kind, const std::string &message, std::string context = {})
        : std::runtime_error(message), kind(kind), context(std::move(context)) {}
};

// --- Text ----------------------------------------------------------------

// Whitespace and str.strip() are the host's (text/whitespace.hpp).
using text::ASCII_SPACE;
using text::strip;
using text::whitespace_at;
using text::wide_whitespace_at;
// str.split() at runs of whitespace.
void split_whitespace(std::string_view text, std::vector<std::string_view> &parts);
// len() of a UTF-8 text, in characters.
size_t code_points(std::string_view text);
// A quoted form of `text` for messages, as repr() writes a str.
std::string quoted(std::string_view text);
// quoted() of a piece of an input line for an error message: a piece longer
// than 200 characters is cut there and followed by its whole length, as in
// 'abc...'…[10,000,133 bytes], so that a huge line is not repeated whole.
std::string quoted_excerpt(std::string_view text);

// --- Numbers of a line -----------------------------------------------------

// Reads the number tokens of a line. Tokens with characters outside ASCII
// (digits of other scripts, which float() accepts) go to `hook` when one is
// set, which must parse them as float() does or throw; without a hook they
// are refused as float() refuses a non-number.
struct NumberReader {
    // float() of a token outside ASCII: false, with `value` untouched, for a
    // token that is no number.
    using Hook = bool (*)(std::string_view token, void *context, double &value);
    Hook hook = nullptr;
    void *context = nullptr;

    // float(token), failing with the interpreter's ValueError text followed
    // by the field it stands in.
    double parse(std::string_view token, const char *field_name, std::string_view field) const;
    // toNumber(token) / getNumber(token): an integer for whole values.
    Number number(std::string_view token, const char *field_name, std::string_view field) const;
};

// --- Fields ----------------------------------------------------------------

struct FeatureOut;

struct Feature {
    std::string_view name;
    // As read; for a name longer than three characters the value is e raised
    // to it, taken when first asked for (a line dropped by a filter never
    // needs it).
    Number read;
    bool raised = false;

    Number value() const;
    // How the Travatar writer writes it: the logarithm of value() for a
    // raised feature, the value otherwise.
    FeatureOut to_write() const;
};

// The three counts of a rule as 32-bit floats.
struct Counts {
    float src = 0.0f;
    float trg = 0.0f;
    float cooc = 0.0f;

    // setCounts: each given value that is not zero replaces its count.
    void set(const Number &src_count, const Number &trg_count, const Number &cooc_count);
    // The counts rounded in place to 6 decimal places.
    void round6();
};

// The five fields a line is read from: the stripped line split at `delim`,
// or at runs of whitespace when `split_at_whitespace` (an empty `delim` is
// refused). Fields after the fifth are not kept.
struct LineFields {
    static constexpr size_t kept = 5;
    std::string_view line;
    std::string_view at[kept];
    size_t count = 0;

    // Field `index`, or the IndexError of a line that has no such field.
    std::string_view operator[](size_t index) const;
};
LineFields split_fields(std::string_view line, std::string_view delim, bool split_at_whitespace);

// The features field of a Travatar line: name=value tokens; the value of a
// name longer than three characters is e raised to it. A later token
// replaces an earlier one of the same name.
void read_travatar_features(std::string_view field, std::vector<Feature> &features, const NumberReader &numbers);
// Reads every number token of a field (integers for whole values); the
// first `kept` land in `first`. Returns how many there are.
size_t read_first_numbers(std::string_view field, Number *first, size_t kept, const char *field_name,
                          const NumberReader &numbers);
// The four scores of a Moses line (fgep, fgel, egfp, egfl); every token is
// read, at least four are needed.
void read_moses_scores(std::string_view field, Number scores[4], const NumberReader &numbers);
// The numbers of a counts field, the first three in `first`; returns how many
// there are.
size_t read_counts(std::string_view field, Number first[3], const NumberReader &numbers);
// The three counts of a Moses line (target, source, joint); further numbers
// are read and ignored.
void read_moses_counts(std::string_view field, Number counts[3], const NumberReader &numbers);
// The alignment points of a line, unchecked.
void read_aligns(std::string_view field, std::vector<std::string_view> &aligns);

// --- Whole lines -------------------------------------------------------------

struct RuleLine {
    std::string_view src;
    std::string_view trg;
    std::vector<Feature> features;
    Counts counts;
    std::vector<std::string_view> aligns;  // as read: repeats possible

    void clear();
};

// Reads a Travatar line (any line end included) into `rule`, over the counts
// it already holds; `line` must outlive the views. An empty line changes
// nothing.
void read_travatar_line(std::string_view line, std::string_view delim, RuleLine &rule,
                        const NumberReader &numbers = {});
void read_moses_line(std::string_view line, std::string_view delim, RuleLine &rule,
                     const NumberReader &numbers = {});

// --- Writers -----------------------------------------------------------------

// A feature value to write: a float, an integer (int64 or a whole double of
// any size) or text the caller has already written.
struct FeatureValue {
    enum Kind : uint8_t { floating, integer, whole, text } kind = floating;
    double number = 0.0;
    int64_t integer_value = 0;
    std::string_view written;

    static FeatureValue of(const Number &n) {
        FeatureValue v;
        v.kind = n.integral ? whole : floating;
        v.number = n.value;
        return v;
    }
};

struct FeatureOut {
    std::string_view name;
    FeatureValue value;
    // The value is final text: no logarithm is taken (the caller has done it).
    bool final_text = false;
};

// The features field of a Travatar line: name=value tokens sorted by their
// characters; a name longer than three characters is written with the
// natural logarithm of its value rounded to 6 places. A value whose
// logarithm cannot be taken is written unchanged, and a zero as the
// logarithm of the smallest double; both add the feature's index to
// `warnings`.
void append_travatar_features(std::string &out, std::span<const FeatureOut> features, std::vector<size_t> &warnings);
// The text of a feature value: str() of an integer, repr() of a float.
void append_value(std::string &out, const FeatureValue &value);
// The logarithm a Travatar writer takes of `value`: false when it cannot
// (a negative value; zero gives the smallest double's logarithm and false).
bool travatar_logarithm(double value, double &result);
double zero_logarithm();

// Travatar counts field: joint, source and target count rounded to 6 places,
// or nothing when the joint count is not above 0.
void append_travatar_counts(std::string &out, const Counts &counts);
// Moses counts field: target, source and joint count as doubles.
void append_moses_counts(std::string &out, const Counts &counts);
// The alignment points sorted by their characters, joined by blanks.
void append_sorted(std::string &out, std::vector<std::string_view> &points);
// The same for points read from a line, which a set holds once each.
void append_point_set(std::string &out, std::vector<std::string_view> &points);

// Whole lines from a RuleLine: the counts are rounded in place, as the
// records' writers do. `warnings` as for append_travatar_features.
void write_travatar_line(std::string &out, RuleLine &rule, std::string_view sep, std::vector<size_t> &warnings);
void write_moses_line(std::string &out, RuleLine &rule, std::string_view sep);

}  // namespace korvo::records
