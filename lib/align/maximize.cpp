// The M-step: count tables become the probability tables of the next
// E-step, each row or alignment row divided by its sum in NumPy's pairwise
// order.
#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "align/em.hpp"
#include "align/numeric.hpp"
#include "threads/workers.hpp"

namespace korvo::align {

namespace {
// Rows of a count table become rows of probabilities in chunks spread over
// the threads. The M-step is one move: no stop is taken part-way, so the
// values are all of one step or all of the next.
constexpr uint32_t ROW_CHUNK = 1024;

// The sum of row s of a count table, its absent cells counting as its fill.
double row_total(const TransTable &counts, uint32_t s, std::vector<double> &dense) {
    const Pattern &pat = *counts.pattern;
    const uint32_t cols = pat.cols;
    const uint64_t b = pat.start[s], e = pat.start[s + 1];
    if (counts.fill[s] == 0.0)
        return pairwise_sum_sparse(pat.row(s), counts.val.data() + b * counts.val.stride(), cols,
                                   counts.val.stride());
    dense.assign(cols, counts.fill[s]);
    for (uint64_t o = b; o < e; ++o) dense[pat.col[o]] = counts.val[o];
    return pairwise_sum(dense.data(), cols);
}

void maximize_row(const TransTable &counts, TransTable &trans, uint32_t s, std::vector<double> &dense) {
    const Pattern &pat = *trans.pattern;
    const double total = row_total(counts, s, dense);
    if (!(total > 0)) return;
    for (uint64_t o = pat.start[s], e = pat.start[s + 1]; o < e; ++o) trans.val[o] = counts.val[o] / total;
    trans.fill[s] = counts.fill[s] / total;
}

// The representable numbers from b up to a (a negative count when a < b);
// counts and values are never negative.
int64_t steps_between(double a, double b) {
    return std::bit_cast<int64_t>(a) - std::bit_cast<int64_t>(b);
}

// Keeps in `record` what makes row s of `counts` again: its total and fill,
// and for each entry o how far its count lies from value(o) times the
// total, or the count itself where it lies further or the row has no
// positive total. value(o) is the value the entry has once the row is
// through (the M-step makes it there).
template <class Value>
void record_row(const TransTable &counts, CountsRecord &record, uint32_t s, double total, Value &&value) {
    const Pattern &pat = *counts.pattern;
    record.total[s] = total;
    record.fill[s] = counts.fill[s];
    std::vector<std::pair<uint64_t, double>> exact;
    uint64_t word = 0, w = pat.start[s] / 32;
    for (uint64_t o = pat.start[s], e = pat.start[s + 1]; o < e; ++o) {
        const double c = counts.val[o];
        if (!(total > 0)) {
            if (std::bit_cast<uint64_t>(c) != 0) exact.emplace_back(o, c);
            continue;
        }
        const int64_t d = steps_between(c, value(o) * total);
        if (d < -1 || d > 1) exact.emplace_back(o, c);
        if (o / 32 != w) {
            std::atomic_ref<uint64_t>(record.offsets[w]).fetch_or(word, std::memory_order_relaxed);
            word = 0;
            w = o / 32;
        }
        // Two bits an entry: 0 for no step (or a count kept exactly), 1 for
        // +1, 2 for -1.
        word |= uint64_t(d == 1 ? 1 : d == -1 ? 2 : 0) << (2 * (o % 32));
    }
    if (word) std::atomic_ref<uint64_t>(record.offsets[w]).fetch_or(word, std::memory_order_relaxed);
    if (exact.empty()) return;
    std::lock_guard<std::mutex> hold(record.exact_lock);
    record.exact.insert(record.exact.end(), exact.begin(), exact.end());
}

// An empty record for the rows of `trans`.
void start_record(CountsRecord &record, const TransTable &trans) {
    record.total.assign(trans.rows(), 0.0);
    record.fill.assign(trans.rows(), 0.0);
    record.offsets.assign((trans.pattern->size() + 31) / 32, 0);
    record.exact.clear();
}

// The same for counts in the room beside the values: each goes out to
// `kept` and is cleared in the sweep that divides it into its value.
void maximize_room_row(TransTable &room, TransTable &trans, TransTable &kept, uint32_t s,
                       std::vector<double> &dense) {
    const Pattern &pat = *trans.pattern;
    const double total = row_total(room, s, dense);
    const uint64_t b = pat.start[s], n = pat.start[s + 1] - b;
    double *cell = trans.val.data() + 2 * b;  // value, count, value, count, ...
    double *out = kept.val.data() + b;
    if (total > 0) {
        for (uint64_t o = 0; o < n; ++o) {
            const double c = cell[2 * o + 1];
            out[o] = c;
            cell[2 * o] = c / total;
            cell[2 * o + 1] = 0.0;
        }
        trans.fill[s] = room.fill[s] / total;
    } else {
        for (uint64_t o = 0; o < n; ++o) {
            out[o] = cell[2 * o + 1];
            cell[2 * o + 1] = 0.0;
        }
    }
    kept.fill[s] = room.fill[s];
    room.fill[s] = 0.0;
}

// Calls row(s, dense) for every row, on `threads` threads. The threads are
// had before the first row, so once a row is through, every row is.
template <class Row>
void each_row(uint32_t rows, unsigned threads, Row &&row) {
    if (!threads) threads = threads::usable_cpus();
    threads::parallel_for((rows + ROW_CHUNK - 1) / ROW_CHUNK, threads, [&](std::size_t c) {
        std::vector<double> dense;
        const uint32_t from = static_cast<uint32_t>(c) * ROW_CHUNK;
        const uint32_t to = static_cast<uint32_t>(std::min<uint64_t>(rows, uint64_t(from) + ROW_CHUNK));
        for (uint32_t s = from; s < to; ++s) row(s, dense);
    });
}
}  // namespace

void maximize_trans(TransTable &counts, TransTable &trans, unsigned threads, CountsRecord *record) {
    if (counts.rows() != trans.rows() || counts.cols() != trans.cols())
        throw std::invalid_argument("count table and translation table differ in shape");
    if (counts.pattern.get() != trans.pattern.get()) {
        auto wider = pattern_union(*counts.pattern, *trans.pattern);
        counts.widen(wider);
        trans.widen(wider);
    }
    if (record) start_record(*record, trans);
    each_row(trans.rows(), threads, [&](uint32_t s, std::vector<double> &dense) {
        if (!record) {
            maximize_row(counts, trans, s, dense);
            return;
        }
        const double total = row_total(counts, s, dense);
        record_row(counts, *record, s, total, [&](uint64_t o) { return trans.val[o] = counts.val[o] / total; });
        if (total > 0) trans.fill[s] = counts.fill[s] / total;
    });
}

void record_counts(const TransTable &counts, const TransTable &trans, CountsRecord &record, unsigned threads) {
    if (counts.pattern.get() != trans.pattern.get())
        throw std::invalid_argument("count table and translation table differ in pattern");
    start_record(record, trans);
    each_row(trans.rows(), threads, [&](uint32_t s, std::vector<double> &dense) {
        record_row(counts, record, s, row_total(counts, s, dense), [&](uint64_t o) { return trans.val[o]; });
    });
}

void restore_counts(const CountsRecord &record, const TransTable &trans, TransTable &counts, unsigned threads) {
    const Pattern &pat = *trans.pattern;
    const uint32_t rows = trans.rows();
    if (counts.val.size() != pat.size() || record.total.size() != rows)
        throw std::logic_error("the counts to restore do not fit the record");
    each_row(rows, threads, [&](uint32_t s, std::vector<double> &) {
        const double total = record.total[s];
        if (!(total > 0)) {
            for (uint64_t o = pat.start[s], e = pat.start[s + 1]; o < e; ++o) counts.val[o] = 0.0;
            return;
        }
        for (uint64_t o = pat.start[s], e = pat.start[s + 1]; o < e; ++o) {
            const uint64_t code = (record.offsets[o / 32] >> (2 * (o % 32))) & 3;
            const int64_t d = code == 1 ? 1 : code == 2 ? -1 : 0;
            counts.val[o] = std::bit_cast<double>(std::bit_cast<int64_t>(trans.val[o] * total) + d);
        }
    });
    for (auto [o, c] : record.exact) counts.val[o] = c;
    counts.fill = record.fill;
    counts.cleared = false;
}

void maximize_from_room(TransTable &room, TransTable &trans, TransTable &kept, unsigned threads) {
    if (!room.val.beside(trans.val) || room.pattern.get() != trans.pattern.get() ||
        room.fill.size() != trans.rows())
        throw std::invalid_argument("count table is not the room beside the translation values");
    kept.val.own(room.val.size());
    kept.fill.resize(room.fill.size());
    kept.pattern = room.pattern;
    kept.cleared = false;
    each_row(trans.rows(), threads,
             [&](uint32_t s, std::vector<double> &dense) { maximize_room_row(room, trans, kept, s, dense); });
    room.cleared = true;
}

void maximize_align(const AlignTable &counts, AlignTable &align) {
    uint32_t ms = align.max_len_src(), mt = align.max_len_trg();
    if (counts.max_len_src() != ms || counts.max_len_trg() != mt)
        throw std::invalid_argument("count table and alignment table differ in shape");
    std::vector<double> row(ms);
    for (uint64_t key : counts.sorted_keys()) {
        uint32_t x = counts.key_x(key), y = counts.key_y(key);
        const Slab &cs = *counts.find(x, y);
        Slab *as = nullptr;
        auto write_row = [&](uint32_t j, double total, const double *vals, uint32_t n_vals, double tail) {
            if (!as) as = &align.slab(x, y, cs.rows, cs.cols);
            if (j >= as->rows) as = &align.slab(x, y, mt, cs.cols);
            for (uint32_t i = 0; i < as->cols; ++i)
                as->block[static_cast<std::size_t>(j) * as->cols + i] = (i < n_vals ? vals[i] : tail) / total;
            as->tail[j] = tail / total;
        };
        for (uint32_t j = 0; j < cs.rows; ++j) {
            const double *vals = cs.block.data() + static_cast<std::size_t>(j) * cs.cols;
            double tail = cs.cols < ms ? cs.tail[j] : 0.0;
            double total;
            if (tail == 0.0) {
                total = pairwise_sum_prefix(vals, cs.cols, ms);
            } else {
                for (uint32_t i = 0; i < ms; ++i) row[i] = i < cs.cols ? vals[i] : tail;
                total = pairwise_sum(row.data(), ms);
            }
            if (total > 0) write_row(j, total, vals, cs.cols, tail);
        }
        if (cs.rows < mt && cs.rest != 0.0) {
            row.assign(ms, cs.rest);
            double total = pairwise_sum(row.data(), ms);
            if (total > 0)
                for (uint32_t j = cs.rows; j < mt; ++j) write_row(j, total, nullptr, 0, cs.rest);
        }
    }
}

}  // namespace korvo::align
