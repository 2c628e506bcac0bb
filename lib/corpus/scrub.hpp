// The cleaning of a parallel corpus: N line-aligned inputs read in step in
// large blocks, every line stripped, checked as UTF-8,
// normalised where that needs no Unicode database, counted in words, and each
// line tuple judged against the length bounds. Line tuples that need the
// host (a line to compose, an undecodable line, bounds only the host can
// compare) are left open for the binding to finish; passing tuples are
// written whole to N outputs.
#pragma once
#include "corpus/line_text.hpp"
#include "io/block_source.hpp"
#include "io/line_source.hpp"
#include "io/progress_hook.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvo::corpus {

// A failed read of input `index`, or write of output `index`.
struct StreamError : std::system_error {
    StreamError(int code, size_t index, bool output)
        : std::system_error(code, std::generic_category()), index(index), output(output) {}
    size_t index;
    bool output;
};

// Reads from a descriptor; a failed read throws StreamError for input
// `index`, an interrupted one calls `interrupt.check()` and is retried.
io::BlockSource descriptor_source(int fd, size_t index, io::ProgressHook &interrupt);

// Whole lines written to a descriptor through a buffer. Write errors are
// thrown as StreamError.
class LineOutput {
public:
    LineOutput(int fd, size_t capacity, size_t index = 0) : fd_(fd), capacity_(capacity), index_(index) {
        buffer_.reserve(capacity);
    }

    void put_line(std::string_view line, io::ProgressHook &interrupt);
    void flush(io::ProgressHook &interrupt);

private:
    int fd_;
    size_t capacity_;
    size_t index_;
    std::string buffer_;
};

// A bound on the word count of a line as the core compares it: an integer
// (beyond the range of long long it is clamped, which compares the same with
// any count) or a real number (a NaN bound rejects nothing).
struct LengthBound {
    bool real = false;
    long long integer = 0;
    double value = 0.0;
};

struct Rules {
    bool normalize = false;
    bool escape = false;
    // Without numeric bounds the binding compares the word counts itself.
    bool numeric_bounds = true;
    LengthBound min, max;
    // Between any two lines of a tuple that have words, the larger count
    // may be at most `ratio` times the smaller.
    bool has_ratio = false;
    double ratio = 0.0;
};

bool below(size_t words, const LengthBound &bound);
bool above(size_t words, const LengthBound &bound);

enum class LineKind : unsigned char {
    Clean,        // the line as it is written; its words are counted
    NeedsHost,    // stripped text that the host must normalise
    Undecodable,  // the bytes, without ASCII blanks at the ends, that are no UTF-8
};

enum class Verdict : unsigned char { Pass, Drop, Open };

// Text appended in place, without the zero fill of a growing string.
class TextBuffer {
public:
    size_t size() const { return size_; }
    std::string_view view(size_t begin, size_t n) const { return std::string_view(data_.get() + begin, n); }
    // Room for `n` more bytes at the end; grow() then keeps what was written.
    char *room(size_t n);
    void grow(size_t n) { size_ += n; }
    void append(std::string_view s);
    void clear() { size_ = 0; }

private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Line tuples read in one go: the lines of tuple t are t*width .. t*width+width-1.
struct Batch {
    struct Line {
        size_t begin = 0, size = 0, words = 0;
        LineKind kind = LineKind::Clean;
    };

    explicit Batch(size_t width) : width(width) {}

    size_t size() const { return verdicts.size(); }
    Line &line(size_t t, size_t j) { return lines[t * width + j]; }
    const Line &line(size_t t, size_t j) const { return lines[t * width + j]; }
    std::string_view line_text(size_t t, size_t j) const;
    // Makes line j of tuple t the clean text `clean` of `words` words.
    void set_line(size_t t, size_t j, std::string_view clean, size_t words);
    void clear();

    size_t width;
    std::uint64_t first = 0;  // corpus index of tuple 0
    TextBuffer text;
    std::vector<Line> lines;
    std::vector<Verdict> verdicts;
};

bool ratio_holds(const Batch &batch, size_t t, const Rules &rules);

// Pass or Drop for a tuple whose lines are all clean: Drop when a line's
// word count is out of bounds (`within(words)` false) or the ratio fails.
// `within` may throw; the lines are tried in order.
template <class Within>
Verdict judge(const Batch &batch, size_t t, const Rules &rules, Within &&within) {
    for (size_t j = 0; j < batch.width; ++j)
        if (!within(batch.line(t, j).words))
            return Verdict::Drop;
    return ratio_holds(batch, t, rules) ? Verdict::Pass : Verdict::Drop;
}

// The same by the numeric bounds of `rules`.
inline Verdict judge(const Batch &batch, size_t t, const Rules &rules) {
    return judge(batch, t, rules, [&](size_t words) { return !below(words, rules.min) && !above(words, rules.max); });
}

class Scrubber {
public:
    Scrubber(std::vector<io::BlockSource> sources, Rules rules, size_t block_size);

    // Reads up to `max_tuples` line tuples, or until about `max_bytes` of
    // text are held, into the emptied `batch`. `table` is the escape table
    // when the core may escape; without one, escaping lines go to the host.
    // Returns false once an input ran out of lines (the batch may still hold
    // tuples read before).
    bool fill(Batch &batch, const EscapeTable *table, size_t max_tuples, size_t max_bytes);

    // After the end: the inputs, by position, that still had lines.
    std::vector<size_t> inputs_with_lines_left();

    std::uint64_t tuples_read() const { return tuples_; }
    size_t width() const { return inputs_.size(); }
    // The input that ran out of lines first.
    size_t ended_input() const { return ended_at_; }

private:
    void clean(Batch &batch, size_t t, size_t j, std::string_view raw, const EscapeTable *table);

    std::vector<io::LineSource> inputs_;
    Rules rules_;
    std::uint64_t tuples_ = 0;
    // The input that ran out, once one did.
    size_t ended_at_ = SIZE_MAX;
    std::vector<std::string_view> raw_;
};

void write_passing(const Batch &batch, std::vector<LineOutput> &outputs, io::ProgressHook &interrupt);

struct ScrubOptions {
    Rules rules;
    // Line tuples per batch, and the text a batch may hold before it is
    // handed on; the block size of the reads.
    size_t batch_tuples = 8192;
    size_t batch_bytes = size_t(4) << 20;
    size_t read_block = size_t(1) << 20;
};

// The caller's part of a cleaning run, asked once a batch. Every call may
// throw (an interrupt, a failed write): the run then ends by that exception.
class ScrubObserver {
public:
    virtual ~ScrubObserver() = default;
    // The escape table the core may apply to the next batch, or nullptr
    // when escaping goes through the caller. Asked only when escaping.
    virtual const EscapeTable *escape_table() = 0;
    // Finishes tuple `t` that the core left open: its verdict Pass or Drop.
    virtual void resolve(Batch &batch, size_t t, const EscapeTable *table) = 0;
    // Writes the passing tuples, when the core has no outputs of its own.
    virtual void write(const Batch &batch) = 0;
    // An input ran out of lines after `tuples` tuples, before `left` did.
    virtual void lines_left(size_t ended_input, std::uint64_t tuples, const std::vector<size_t> &left) = 0;
};

// The cleaning run: the inputs read in step batch by batch, each batch
// judged, the tuples left open finished by the observer and the passing
// ones written to `outputs` (or by the observer when there are none),
// which are flushed at the end. `progress` is asked after every batch
// and while waiting on a descriptor, as an interrupt check.
void scrub_corpus(std::vector<io::BlockSource> sources, const ScrubOptions &options, std::vector<LineOutput> &outputs,
                  ScrubObserver &observer, io::ProgressHook &progress);

}  // namespace korvo::corpus
