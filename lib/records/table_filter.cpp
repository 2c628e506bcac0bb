#include "records/table_filter.hpp"

#include "records/quick_line.hpp"
#include "text/utf8_escape.hpp"
#include "threads/workers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace korvo::records {

namespace {

// Kept lines are handed out once this much is gathered.
constexpr size_t OUTPUT_BLOCK = size_t(1) << 20;

}  // namespace

bool nbest_before(double a, size_t pa, double b, size_t pb) {
    bool a_nan = std::isnan(a), b_nan = std::isnan(b);
    if (a_nan != b_nan)
        return b_nan;
    if (!a_nan && a != b)
        return a > b;
    return pa > pb;
}

// A kept line: its text and the fields read from it.
struct TableFilter::Kept {
    std::string text;
    RuleLine rule;
    Feature egfp;
    bool has_egfp = false;
    size_t position = 0;
    size_t number = 0;  // its line's
};

// A kept line in the n-best order. egfp is e raised to the value read, a
// power taken only when two values read are too close to be ordered by
// themselves: powers of values at least 1e-12 apart, within 700 of zero,
// differ by far more than the power's rounding, in the same order.
struct TableFilter::RunItem {
    Kept *line;
    mutable double value = 0.0;
    mutable bool valued = false;

    double egfp() const {
        if (!valued) {
            value = line->egfp.value().value;
            valued = true;
        }
        return value;
    }
    bool before(const RunItem &other) const {
        const Feature &a = line->egfp, &b = other.line->egfp;
        double x = a.read.value, y = b.read.value;
        if (a.raised && b.raised && std::fabs(x) <= 700.0 && std::fabs(y) <= 700.0) {
            if (x == y)
                return line->position > other.line->position;
            if (std::fabs(x - y) >= 1e-12)
                return x > y;
        }
        return nbest_before(egfp(), line->position, other.egfp(), other.line->position);
    }
};

bool Conditions::read_all() {
    for (size_t i = 0; i < texts_.size(); ++i) {
        if (parsed_[i])
            continue;
        try {
            parsed_[i] = parse_condition(texts_[i]);
        } catch (...) {
            return false;
        }
    }
    return true;
}

TableFilter::TableFilter(const FilterOptions &options, Conditions &conditions, FilterOutput &output)
    : options_(options), conditions_(conditions), output_(output) {}

TableFilter::~TableFilter() = default;

void TableFilter::read(Kept &kept) {
    try {
        if (options_.travatar) {
            if (!quick_read_travatar_line(kept.text, kept.rule)) {
                kept.rule.clear();
                read_travatar_line(kept.text, "|||", kept.rule, options_.numbers);
            }
        } else {
            read_moses_line(kept.text, "|||", kept.rule, options_.numbers);
        }
    } catch (LineError &error) {
        error.line = number_;
        throw;
    }
}

void TableFilter::line(std::string_view utf8) {
    ++number_;
    std::unique_ptr<Kept> kept;
    if (free_.empty()) {
        kept = std::make_unique<Kept>();
    } else {
        kept = std::move(free_.back());
        free_.pop_back();
        kept->rule.clear();
        kept->has_egfp = false;
    }
    kept->text.assign(utf8);
    read(*kept);
    if (kept->rule.src != current_src_) {
        current_src_.assign(kept->rule.src);
        flush_run();
    }
    bool holds;
    try {
        holds = conditions_.match([&](const Condition &c) { return c.pick(kept->rule.counts); });
    } catch (const RuleError &) {
        throw;
    } catch (LineError &error) {
        error.line = number_;
        throw;
    }
    if (!holds) {
        free_.push_back(std::move(kept));
        return;
    }
    if (options_.nbest > 0)
        for (const Feature &f : kept->rule.features)
            if (f.name == "egfp") {
                kept->egfp = f;
                kept->has_egfp = true;
            }
    kept->position = run_.size();
    kept->number = number_;
    run_.push_back(std::move(kept));
}

void TableFilter::byte_line(std::string_view raw, bool utf8) {
    if (utf8 || text::is_utf8(raw)) {
        line(raw);
        return;
    }
    escaped_.clear();
    text::append_utf8_escaped(escaped_, raw);
    line(escaped_);
}

void TableFilter::block(std::string_view data) {
    size_t at = 0;
    if (!carry_.empty()) {
        size_t end = data.find('\n');
        if (end == std::string_view::npos) {
            carry_.append(data);
            return;
        }
        carry_.append(data.substr(0, end + 1));
        byte_line(carry_);
        carry_.clear();
        at = end + 1;
    }
    // A "\n" ends each line, so a block that is UTF-8 holds UTF-8 lines.
    bool utf8 = text::is_utf8(data.substr(at));
    const char *base = data.data();
    while (at < data.size()) {
        const void *found = std::memchr(base + at, '\n', data.size() - at);
        if (!found) {
            carry_.assign(data.substr(at));
            return;
        }
        size_t end = static_cast<size_t>(static_cast<const char *>(found) - base) + 1;
        byte_line(data.substr(at, end - at), utf8);
        at = end;
    }
}

void TableFilter::end_of_blocks() {
    if (carry_.empty())
        return;
    std::string last = std::move(carry_);
    carry_.clear();
    byte_line(last);
}

void TableFilter::finish() {
    flush_run();
    flush_output();
}

void TableFilter::flush_output() {
    if (buffer_.empty())
        return;
    output_.lines(buffer_);
    buffer_.clear();
}

void TableFilter::flush_run() {
    if (run_.empty())
        return;
    if (options_.nbest > 0) {
        for (const auto &k : run_)
            if (!k->has_egfp)
                throw MissingFeature("egfp", k->number);
        items_.clear();
        for (const auto &k : run_)
            items_.push_back({k.get()});
        size_t keep = std::min(items_.size(), static_cast<size_t>(options_.nbest));
        std::partial_sort(items_.begin(), items_.begin() + keep, items_.end(),
                          [](const RunItem &x, const RunItem &y) { return x.before(y); });
        for (size_t i = 0; i < keep; ++i)
            write(*items_[i].line);
    } else {
        for (const auto &k : run_)
            write(*k);
    }
    for (auto &k : run_)
        free_.push_back(std::move(k));
    run_.clear();
    if (options_.line_writes || buffer_.size() >= OUTPUT_BLOCK)
        flush_output();
}

bool TableFilter::chunks_allowed() {
    return options_.travatar && options_.nbest <= 0 && !options_.line_writes && conditions_.read_all();
}

bool TableFilter::quick_chunk(std::string_view chunk, std::string &kept, size_t &lines) const {
    if (!text::is_utf8(chunk))
        return false;
    // Any error, and any line outside the quick reader's form, is left for
    // block() to meet where the line stands.
    try {
        RuleLine rule;
        std::vector<size_t> warnings;
        const char *base = chunk.data();
        size_t at = 0;
        while (at < chunk.size()) {
            const void *found = std::memchr(base + at, '\n', chunk.size() - at);
            size_t end = found ? static_cast<size_t>(static_cast<const char *>(found) - base) + 1 : chunk.size();
            std::string_view line = chunk.substr(at, end - at);
            at = end;
            ++lines;
            rule.clear();
            if (!quick_read_travatar_line(line, rule))
                return false;
            if (!conditions_.match([&](const Condition &c) { return c.pick(rule.counts); }))
                continue;
            write_travatar_line(kept, rule, " ||| ", warnings);
            if (!warnings.empty())
                return false;
            kept.push_back('\n');
        }
    } catch (...) {
        return false;
    }
    return true;
}

void TableFilter::quick_chunk_done(std::string_view kept, size_t lines) {
    flush_run();
    number_ += lines;
    buffer_.append(kept);
    if (buffer_.size() >= OUTPUT_BLOCK)
        flush_output();
}

void TableFilter::write(Kept &kept) {
    size_t start = buffer_.size();
    warnings_.clear();
    if (options_.travatar)
        write_travatar_line(buffer_, kept.rule, " ||| ", warnings_);
    else
        write_moses_line(buffer_, kept.rule, " ||| ");
    for (size_t i : warnings_)
        output_.warn(kept.rule.features[i]);
    if (options_.line_writes) {
        output_.line(std::string_view(buffer_).substr(start));
        buffer_.clear();
        return;
    }
    buffer_.push_back('\n');
}

namespace {

// A run of whole lines and what quick_chunk() made of it.
// Appends the next block of `read` to `text`; the bytes it gave, 0 at the
// end.
size_t append_block(const io::BlockSource &read, size_t block_size, std::string &text) {
    size_t held = text.size();
    text.resize(held + block_size);
    size_t got = 0;
    try {
        got = read(text.data() + held, block_size);
    } catch (...) {
        text.resize(held);
        throw;
    }
    text.resize(held + got);
    return got;
}

struct Chunk {
    std::string text, kept;
    size_t lines = 0;
    bool quick = false;
};

// Reads whole-line chunks, a block each, into `batch` until it holds
// `size` or the blocks end. A line a block cuts off waits in `carry` for
// the rest of it; a read that throws leaves its exception in `error` and
// ends the blocks, and the line it cut off is dropped, as block() would
// never have been given the rest.
struct BatchReader {
    const io::BlockSource &read;
    size_t block_size;
    std::string carry;
    bool ended = false;
    std::exception_ptr error;

    void fill(std::vector<Chunk> &batch, size_t size) {
        batch.clear();
        while (!ended && batch.size() < size) {
            std::string text = std::move(carry);
            carry.clear();
            size_t got = 0;
            try {
                got = append_block(read, block_size, text);
            } catch (...) {
                error = std::current_exception();
                ended = true;
                return;
            }
            if (got == 0) {
                ended = true;
                if (!text.empty())
                    batch.push_back({std::move(text)});
                return;
            }
            size_t last = text.rfind('\n');
            if (last == std::string::npos) {
                carry = std::move(text);
                continue;
            }
            carry.assign(text, last + 1);
            text.resize(last + 1);
            batch.push_back({std::move(text)});
        }
    }
};

}  // namespace

void filter_blocks(TableFilter &filter, const io::BlockSource &read, size_t block_size, unsigned threads,
                   const WaitHook &wait_hook) {
    if (threads < 1 || !filter.chunks_allowed()) {
        std::string block;
        while (append_block(read, block_size, block) > 0) {
            filter.block(block);
            block.clear();
        }
        filter.end_of_blocks();
        return;
    }
    // Enough chunks a batch that a slow one does not keep the others idle.
    const size_t batch_size = 2 * static_cast<size_t>(threads);
    BatchReader reader{read, block_size};
    std::vector<Chunk> current, next;
    // Declared after the batches, so that leaving by an exception waits for
    // the threads before the chunks they work on go.
    std::optional<threads::Background> worker;
    auto start = [&](std::vector<Chunk> &batch) {
        // The chunks stay where they are while their vector is swapped.
        Chunk *chunks = batch.data();
        worker.emplace([&filter, chunks, count = batch.size(), threads] {
            threads::parallel_for(count, threads, [&](size_t i) {
                Chunk &chunk = chunks[i];
                chunk.kept.reserve(chunk.text.size());
                chunk.quick = filter.quick_chunk(chunk.text, chunk.kept, chunk.lines);
            });
        });
    };
    reader.fill(current, batch_size);
    if (!current.empty())
        start(current);
    // The caller's thread reads the batch after the one being worked on,
    // and takes the one before while that is worked on.
    while (!current.empty()) {
        reader.fill(next, batch_size);
        wait_hook([&] { worker->join(); });
        worker.reset();
        if (!next.empty())
            start(next);
        for (Chunk &chunk : current) {
            if (chunk.quick)
                filter.quick_chunk_done(chunk.kept, chunk.lines);
            else
                filter.block(chunk.text);
        }
        current.swap(next);
        next.clear();
    }
    if (reader.error)
        std::rethrow_exception(reader.error);
    filter.end_of_blocks();
}

}  // namespace korvo::records
