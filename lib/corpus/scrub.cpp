/*
 * Reads line-aligned inputs in step, cleans each line into a shared text buffer and passes, drops
 * or leaves open each tuple. scrub_corpus() drives it: Scrubber::fill() loads a batch, the
 * observer resolves the open tuples, and then the passing ones go out, all before the next fill
 * clears the batch. Lines refer to the text by offset and not by pointer, because TextBuffer may
 * move its bytes as it grows. After the last batch, inputs with lines left are reported before the
 * outputs get their final flush.
 */
#include "corpus/scrub.hpp"

#include "io/descriptor.hpp"
#include "text/utf8_escape.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>

namespace korvo::corpus {

// The returned source keeps a reference to `interrupt`, which must outlive it.
io::BlockSource descriptor_source(int fd, size_t index, io::ProgressHook &interrupt) {
    return [fd, index, &interrupt](char *room, size_t size) -> size_t {
        ssize_t n = io::read_some(fd, room, size, interrupt);
        if (n < 0)
            throw StreamError(errno, index, false);
        return static_cast<size_t>(n);
    };
}

void LineOutput::put_line(std::string_view line, io::ProgressHook &interrupt) {
    // The extra 1 is the line feed. With capacity 10 and 7 bytes held, a line of 3 needs 11 and
    // flushes first; a line longer than the capacity is still buffered whole, growing the string.
    if (buffer_.size() + line.size() + 1 > capacity_)
        flush(interrupt);
    buffer_.append(line);
    buffer_ += '\n';
}

void LineOutput::flush(io::ProgressHook &interrupt) {
    size_t done = 0;
    while (done < buffer_.size()) {
        ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno != EINTR) {
            // errno is saved before erase() can disturb it, and the bytes already written are
            // removed so that the buffer holds just the rest.
            int error = errno;
            buffer_.erase(0, done);
            throw StreamError(error, index_, true);
        }
        interrupt.check();
    }
    buffer_.clear();
}

bool below(size_t words, const LengthBound &bound) {
    if (bound.real)
        return static_cast<double>(words) < bound.value;
    // The sign is tested before the cast, which would turn a negative bound into a huge count; no
    // count is below a bound of 0 or less.
    return bound.integer > 0 && words < static_cast<unsigned long long>(bound.integer);
}

bool above(size_t words, const LengthBound &bound) {
    if (bound.real)
        return static_cast<double>(words) > bound.value;
    return bound.integer < 0 || words > static_cast<unsigned long long>(bound.integer);
}

// Growth moves the bytes, so pointers and views taken earlier may be stale after this call. With
// capacity 8, 6 bytes held and 5 wanted, the new capacity is 16; size_ is left to grow() or
// append().
char *TextBuffer::room(size_t n) {
    if (capacity_ - size_ < n) {
        size_t capacity = std::max(capacity_ * 2, size_ + n);
        std::unique_ptr<char[]> data(new char[capacity]);
        if (size_)
            std::memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        capacity_ = capacity;
    }
    return data_.get() + size_;
}

void TextBuffer::append(std::string_view s) {
    if (s.empty())
        return;
    std::memcpy(room(s.size()), s.data(), s.size());
    size_ += s.size();
}

std::string_view Batch::line_text(size_t t, size_t j) const {
    const Line &l = line(t, j);
    return text.view(l.begin, l.size);
}

// Appends the new text and repoints the line; the old bytes stay in the buffer until clear().
// `clean` must not view this buffer, as the append may free the storage it points to.
void Batch::set_line(size_t t, size_t j, std::string_view clean, size_t words) {
    Line &l = line(t, j);
    l.begin = text.size();
    l.size = clean.size();
    l.words = words;
    l.kind = LineKind::Clean;
    text.append(clean);
}

void Batch::clear() {
    text.clear();
    lines.clear();
    verdicts.clear();
}

// Lines without words are left out, and a tuple with fewer than two worded lines passes. Counts 4,
// 0 and 9 with ratio 2 fail, since 9 > 8.
bool ratio_holds(const Batch &batch, size_t t, const Rules &rules) {
    if (!rules.has_ratio)
        return true;
    size_t fewest = 0, most = 0, worded = 0;
    for (size_t j = 0; j < batch.width; ++j) {
        size_t words = batch.line(t, j).words;
        if (words == 0)
            continue;
        if (worded++ == 0 || words < fewest)
            fewest = words;
        if (words > most)
            most = words;
    }
    if (worded < 2)
        return true;
    return !(static_cast<double>(most) > rules.ratio * static_cast<double>(fewest));
}

Scrubber::Scrubber(std::vector<io::BlockSource> sources, Rules rules, size_t block_size)
    : rules_(rules), raw_(sources.size()) {
    inputs_.reserve(sources.size());
    for (io::BlockSource &source : sources)
        inputs_.emplace_back(std::move(source), block_size);
}

void Scrubber::clean(Batch &batch, size_t t, size_t j, std::string_view raw, const EscapeTable *table) {
    Batch::Line &line = batch.line(t, j);
    std::string_view bytes = text::strip_bytes(raw);
    const bool ascii = text::is_ascii(bytes);
    line.begin = batch.text.size();
    if (!ascii && !text::is_utf8(bytes)) {
        batch.text.append(bytes);
        line.size = bytes.size();
        line.kind = LineKind::Undecodable;
        return;
    }
    std::string_view text = text::strip(bytes);
    line.kind = LineKind::Clean;
    if (!rules_.normalize) {
        batch.text.append(text);
        line.size = text.size();
        line.words = count_words(text);
        return;
    }
    if (ascii && (table || !rules_.escape)) {
        const EscapeTable *escape = rules_.escape ? table : nullptr;
        char *room = batch.text.room(normalized_ascii_bound(text, escape));
        // A null result sends the line to the host; as grow() has not run, the append below
        // overwrites whatever was put in the room.
        if (char *end = normalize_ascii(text, escape, room, line.words)) {
            line.size = static_cast<size_t>(end - room);
            batch.text.grow(line.size);
            return;
        }
    }
    batch.text.append(text);
    line.size = text.size();
    line.kind = LineKind::NeedsHost;
}

bool Scrubber::fill(Batch &batch, const EscapeTable *table, size_t max_tuples, size_t max_bytes) {
    batch.clear();
    batch.first = tuples_;
    if (ended_at_ != SIZE_MAX)
        return false;
    const size_t width = inputs_.size();
    while (batch.size() < max_tuples && batch.text.size() < max_bytes) {
        // All lines are fetched before the batch is touched, so an input that ends midway leaves
        // no partial tuple.
        for (size_t j = 0; j < width; ++j) {
            if (!inputs_[j].next(raw_[j])) {
                ended_at_ = j;
                return false;
            }
        }
        size_t t = batch.size();
        batch.lines.resize(batch.lines.size() + width);
        // Without numeric bounds every tuple starts open; otherwise one line that is not Clean
        // opens it, because judge() needs all the word counts.
        bool open = !rules_.numeric_bounds;
        for (size_t j = 0; j < width; ++j) {
            clean(batch, t, j, raw_[j], table);
            open = open || batch.line(t, j).kind != LineKind::Clean;
        }
        batch.verdicts.push_back(open ? Verdict::Open : judge(batch, t, rules_));
        ++tuples_;
    }
    return true;
}

// Call after the end. An input past the one that ended has to be asked for a line, and that line
// is consumed.
std::vector<size_t> Scrubber::inputs_with_lines_left() {
    std::vector<size_t> left;
    for (size_t j = 0; j < inputs_.size(); ++j) {
        // The inputs before the one that ran out gave a line to the tuple
        // that could not be completed.
        std::string_view line;
        if (j < ended_at_ || (j > ended_at_ && inputs_[j].next(line)))
            left.push_back(j);
    }
    return left;
}

void write_passing(const Batch &batch, std::vector<LineOutput> &outputs, io::ProgressHook &interrupt) {
    for (size_t t = 0; t < batch.size(); ++t) {
        if (batch.verdicts[t] != Verdict::Pass)
            continue;
        for (size_t j = 0; j < batch.width; ++j)
            outputs[j].put_line(batch.line_text(t, j), interrupt);
    }
}

void scrub_corpus(std::vector<io::BlockSource> sources, const ScrubOptions &options, std::vector<LineOutput> &outputs,
                  ScrubObserver &observer, io::ProgressHook &progress) {
    const bool escaping = options.rules.normalize && options.rules.escape;
    Scrubber scrubber(std::move(sources), options.rules, options.read_block);
    Batch batch(scrubber.width());
    // The last fill may return tuples along with false, so its batch is resolved and written
    // before the loop stops.
    for (bool more = true; more;) {
        const EscapeTable *table = escaping ? observer.escape_table() : nullptr;
        more = scrubber.fill(batch, table, options.batch_tuples, options.batch_bytes);
        for (size_t t = 0; t < batch.size(); ++t)
            if (batch.verdicts[t] == Verdict::Open)
                observer.resolve(batch, t, table);
        if (outputs.empty())
            observer.write(batch);
        else
            write_passing(batch, outputs, progress);
        progress.check();
    }
    std::vector<size_t> left = scrubber.inputs_with_lines_left();
    if (!left.empty())
        observer.lines_left(scrubber.ended_input(), scrubber.tuples_read(), left);
    for (LineOutput &output : outputs)
        output.flush(progress);
}

}  // namespace korvo::corpus
