#include "records/table_filter.hpp"

#include "records/quick_line.hpp"
#include "text/utf8_escape.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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
    } catch (const LineError &error) {
        throw LineError(error.kind, "line " + std::to_string(number_) + ": " + error.what());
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
    if (!conditions_.match([&](const Condition &c) { return c.pick(kept->rule.counts); })) {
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
                throw MissingFeature("egfp");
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

}  // namespace korvo::records
