/*
 * Builds, looks up and converts the sparse storage behind two probability tables. For the
 * translation table, a corpus becomes a pattern in two parallel passes, one counting and one
 * filling; each row is delimited by running offsets and keeps its columns ascending, and lookup,
 * union, cover check and widening lean on that order. Values lie apart from the pattern, in the
 * same entry order, so pattern and values have to be replaced together. Value storage is reference
 * counted, which lets one table's counts sit in the gaps between another's values, with one holder
 * at a time. The position table keeps slabs in a hash map, made and grown on demand, and an
 * unstored slab reads as a computed base.
 */
#include "align/tables.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "align/allocation.hpp"
#include "align/huge_pages.hpp"
#include "align/numeric.hpp"
#include "threads/workers.hpp"

namespace korvo::align {

namespace {

// Where each source word occurs: for word e, the pairs (ascending) of its
// occurrences.
struct Occurrences {
    // Word e owns pair[start[e] .. start[e + 1]); there are rows + 1 offsets, so the last word
    // needs no special case.
    std::vector<uint64_t> start;
    // A word that stands twice in a sentence lists that pair twice, side by side.
    std::vector<uint32_t> pair;
};

// A counting sort in two sweeps over the corpus: the first sizes each word's run, the second drops
// pair numbers into it. Sweeping pairs in order is what leaves every run ascending without a sort.
Occurrences source_occurrences(const PairsView &pairs, uint32_t rows) {
    Occurrences occ;
    occ.start.assign(static_cast<std::size_t>(rows) + 1, 0);
    std::size_t n = pairs.size();
    for (std::size_t k = 0; k < n; ++k)
        for (uint32_t e : pairs.src.sentence(k)) {
            // Checked before the count is touched, since e indexes start directly. The second
            // sweep reads the same ids and so needs no check.
            if (e >= rows) throw_index(e, 0, rows);
            ++occ.start[e + 1];
        }
    // Counts sit one place to the right, so this running sum turns them into offsets in place:
    // counts 2, 0, 3 are held as 0, 2, 0, 3 and become 0, 2, 2, 5.
    for (uint32_t e = 0; e < rows; ++e) occ.start[e + 1] += occ.start[e];
    occ.pair.resize(occ.start[rows]);
    // Write cursors, one per word, copied so that start keeps the beginnings of the runs.
    std::vector<uint64_t> next(occ.start.begin(), occ.start.end() - 1);
    for (std::size_t k = 0; k < n; ++k)
        for (uint32_t e : pairs.src.sentence(k)) occ.pair[next[e]++] = static_cast<uint32_t>(k);
    return occ;
}

// Has to pass before the pattern is built, because target ids index the mark arrays there
// unchecked. Ids are read as one flat run up to the end of the last pair.
void check_targets(const PairsView &pairs, uint32_t cols) {
    std::size_t n = pairs.size();
    if (n == 0) return;
    auto ids = pairs.trg.ids.subspan(0, pairs.trg.offsets[n]);
    for (uint32_t f : ids)
        if (f >= cols) throw_index(f, 1, cols);
}

}  // namespace

// Returns an index into col, which is also the index of the cell's value; -1 tells the caller to
// use the row's fill.
int64_t Pattern::find(uint32_t s, uint32_t t) const {
    // The cells of a pair are looked up one by one when a corpus is scored
    // against a table that does not cover it.
    const uint64_t first = start[s];
    const std::size_t n = static_cast<std::size_t>(start[s + 1] - first);
    // The search below needs at least one entry to point at.
    if (n == 0) return -1;
    const uint32_t *at = last_at_or_below(col.data() + first, n, t);
    if (*at != t) return -1;
    return static_cast<int64_t>(at - col.data());
}

namespace {
// Rows are worked on in parallel, in chunks, and a pass tells progress
// between groups of chunks, on the caller's thread.
constexpr uint32_t ROW_CHUNK = 256;
// 65536 rows. A smaller group reports progress more often but makes the threads wait for one
// another more often.
constexpr uint32_t ROW_GROUP = 256 * ROW_CHUNK;
// A pattern row holding at least one column in DENSE_ROW is listed from
// its marks, in column order, instead of sorted.
constexpr uint64_t DENSE_ROW = 64;

// Calls body(first, last) for chunks of rows [0, rows) on the usable CPUs;
// `pass` of `passes` tells progress.
template <class Body>
void each_row_chunk(uint32_t rows, Progress *progress, int pass, Body &&body) {
    // Chunks of one call cover disjoint row ranges, so a body that writes only to its own rows
    // needs no lock. The call relies on a group being finished before the next is announced.
    const unsigned threads = threads::usable_cpus();
    for (uint32_t group = 0; group < rows; group += ROW_GROUP) {
        if (progress) progress->advance(static_cast<uint64_t>(pass) * rows + group);
        // Added in 64 bits, as group + ROW_GROUP could wrap in 32 bits for a row count near the
        // top of the range.
        const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(rows, uint64_t(group) + ROW_GROUP));
        // Rounded up to take in a short last chunk. With 70000 rows the second group is 65536 to
        // 70000, 4464 rows, hence 18 chunks, the last being 69888 to 70000.
        threads::parallel_for((end - group + ROW_CHUNK - 1) / ROW_CHUNK, threads, [&](std::size_t c) {
            const uint32_t first = group + static_cast<uint32_t>(c) * ROW_CHUNK;
            body(first, static_cast<uint32_t>(std::min<uint64_t>(end, uint64_t(first) + ROW_CHUNK)));
        });
    }
}
}  // namespace

// The row lengths must be known before any column can be placed, so the same walk over the
// occurrences runs twice: once to count distinct targets, once to write them. Both passes must see
// the same targets, or rows would run into each other.
PatternPtr cooccurrence_pattern(const PairsView &pairs, uint32_t rows, uint32_t cols, Progress *progress) {
    check_targets(pairs, cols);
    Occurrences occ = source_occurrences(pairs, rows);
    auto pat = std::make_shared<Pattern>();
    pat->rows = rows;
    pat->cols = cols;
    pat->start.assign(static_cast<std::size_t>(rows) + 1, 0);
    // Calls `seen(f)` once for each target word f that co-occurs with e;
    // mark[f] == e + 1 once f has been seen with e.
    auto each_new_target = [&](uint32_t e, std::vector<uint32_t> &mark, auto &&seen) {
        // No pair yet. Remembering the last pair is enough to skip repeats, as the occurrences of
        // a word are ascending.
        uint32_t last = std::numeric_limits<uint32_t>::max();
        for (uint64_t o = occ.start[e]; o < occ.start[e + 1]; ++o) {
            uint32_t k = occ.pair[o];
            if (k == last) continue;
            last = k;
            for (uint32_t f : pairs.trg.sentence(k))
                if (mark[f] != e + 1) {
                    // Stamping with e + 1 saves clearing the marks between rows: a stamp from an
                    // earlier row no longer matches, and the initial 0 matches no row.
                    mark[f] = e + 1;
                    seen(f);
                }
        }
    };
    // Two passes of rows steps each; the second starts its count at rows.
    if (progress) progress->begin(2ull * rows);
    each_row_chunk(rows, progress, 0, [&](uint32_t first, uint32_t last) {
        // Marks belong to one chunk, so threads never share them; the price is clearing cols
        // entries per chunk of 256 rows.
        std::vector<uint32_t> mark(cols, 0);
        for (uint32_t e = first; e < last; ++e) {
            uint64_t distinct = 0;
            each_new_target(e, mark, [&](uint32_t) { ++distinct; });
            // Stored one place to the right, ready for the running sum. Each row has its own
            // element, so chunks do not collide.
            pat->start[e + 1] = distinct;
        }
    });
    // Runs between the passes on one thread, as each offset depends on the one before it.
    for (uint32_t e = 0; e < rows; ++e) pat->start[e + 1] += pat->start[e];
    allocating("translation table", pat->start[rows] * sizeof(uint32_t), [&] {
        reserve_huge_pages(pat->col, pat->start[rows]);
        pat->col.resize(pat->start[rows]);
    });
    each_row_chunk(rows, progress, 1, [&](uint32_t first, uint32_t last) {
        std::vector<uint32_t> mark(cols, 0);
        for (uint32_t e = first; e < last; ++e) {
            uint64_t at = pat->start[e];
            // Reading the marks of a dense row takes less than sorting it.
            if ((pat->start[e + 1] - at) * DENSE_ROW >= cols) {
                // Called just for the stamps it leaves in mark; the scan that follows meets them
                // in column order.
                each_new_target(e, mark, [](uint32_t) {});
                for (uint32_t f = 0; f < cols; ++f)
                    if (mark[f] == e + 1) pat->col[at++] = f;
                continue;
            }
            // Targets arrive in the order the sentences hold them, so the row has to be sorted
            // before find can search it.
            each_new_target(e, mark, [&](uint32_t f) { pat->col[at++] = f; });
            std::sort(pat->col.begin() + static_cast<std::ptrdiff_t>(pat->start[e]),
                      pat->col.begin() + static_cast<std::ptrdiff_t>(at));
        }
    });
    return pat;
}

// Merges row by row, with a column present in both rows kept once. Both inputs must have ascending
// rows, and the result has them too.
PatternPtr pattern_union(const Pattern &a, const Pattern &b) {
    if (a.rows != b.rows || a.cols != b.cols) throw std::invalid_argument("tables of different shapes");
    auto pat = std::make_shared<Pattern>();
    pat->rows = a.rows;
    pat->cols = a.cols;
    pat->start.assign(static_cast<std::size_t>(a.rows) + 1, 0);
    // The union is at least as large as the larger input; growth beyond that is left to the
    // vector, and the spare capacity is offered back at the end.
    pat->col.reserve(std::max(a.size(), b.size()));
    for (uint32_t s = 0; s < a.rows; ++s) {
        auto ra = a.row(s), rb = b.row(s);
        std::set_union(ra.begin(), ra.end(), rb.begin(), rb.end(), std::back_inserter(pat->col));
        // Rows are appended in order, so the size so far is already the offset and no running sum
        // is needed.
        pat->start[s + 1] = pat->col.size();
    }
    pat->col.shrink_to_fit();
    return pat;
}

// True when each row of narrow is a subset of the same row of wide; an empty row is always
// covered. Different shapes give false here, where pattern_union throws.
bool pattern_covers(const Pattern &wide, const Pattern &narrow) {
    if (wide.rows != narrow.rows || wide.cols != narrow.cols) return false;
    for (uint32_t s = 0; s < wide.rows; ++s) {
        auto rw = wide.row(s), rn = narrow.row(s);
        if (!std::includes(rw.begin(), rw.end(), rn.begin(), rn.end())) return false;
    }
    return true;
}

namespace {
// Pieces in which a large table is copied or cleared on every thread: one
// thread would leave the others waiting.
constexpr std::size_t PIECE = std::size_t(1) << 20;

template <class Body>
void in_pieces(std::size_t n, unsigned threads, Body &&body) {
    // A thread count of 0 means the usable CPUs. 2500000 elements make 3 pieces, the last running
    // from 2097152 to 2500000; no elements make no piece.
    threads::parallel_for((n + PIECE - 1) / PIECE, threads ? threads : threads::usable_cpus(),
                          [&](std::size_t c) { body(c * PIECE, std::min(n, (c + 1) * PIECE)); });
}

std::vector<double> huge_vector(std::size_t n) {
    std::vector<double> v;
    reserve_huge_pages(v, n);
    // resize writes zeros, which own passes on to its callers.
    v.resize(n);
    return v;
}
}  // namespace

// data_ points into the vector held by the store, so that vector must never be resized afterwards.
// The initializers rely on store_ being declared before data_ and size_.
CellValues::CellValues(std::vector<double> values)
    : store_(std::make_shared<Store>(Store{std::move(values)})),
      data_(store_->cells.data()),
      size_(store_->cells.size()) {}

// Three values of 0.5 are laid out as 0.5, 0, 0.5, 0, 0.5, 0.
CellValues CellValues::with_room(std::size_t n, double value) {
    std::vector<double> cells;
    reserve_huge_pages(cells, 2 * n);
    cells.reserve(2 * n);
    for (std::size_t e = 0; e < n; ++e) {
        cells.push_back(value);
        cells.push_back(0.0);
    }
    CellValues v(std::move(cells));
    // The constructor took all 2n cells for values, so size and stride are set right here.
    v.size_ = n;
    v.stride_ = 2;
    return v;
}

// The iterators step by the stride, so a copy picks up the values and leaves out what lies between
// them. The copy of a room is an ordinary table that holds no room.
CellValues::CellValues(const CellValues &other) {
    if (other.empty()) return;
    std::vector<double> cells;
    reserve_huge_pages(cells, other.size_);
    cells.assign(other.begin(), other.end());
    *this = CellValues(std::move(cells));
}

CellValues &CellValues::operator=(const CellValues &other) {
    // The copy is complete before anything is given up, so a failed allocation leaves these values
    // as they were.
    if (this != &other) *this = CellValues(other);
    return *this;
}

// The hold on a room moves along with the values. The source must lose is_room_, or its destructor
// would free a room that is still in use.
CellValues::CellValues(CellValues &&other) noexcept
    : store_(std::move(other.store_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      stride_(std::exchange(other.stride_, 1)),
      is_room_(std::exchange(other.is_room_, false)) {}

CellValues &CellValues::operator=(CellValues &&other) noexcept {
    // Without this test, let_go would drop the very values about to be moved.
    if (this != &other) {
        let_go();
        store_ = std::move(other.store_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        stride_ = std::exchange(other.stride_, 1);
        is_room_ = std::exchange(other.is_room_, false);
    }
    return *this;
}

CellValues::~CellValues() { let_go(); }

void CellValues::let_go() noexcept {
    // Must come before the reset, while the store can still be reached. Letting go of the values
    // themselves leaves the flag alone: a room still held keeps the store alive through its own
    // reference.
    if (is_room_ && store_) store_->room_held = false;
    store_.reset();
    data_ = nullptr;
    size_ = 0;
    stride_ = 1;
    is_room_ = false;
}

bool CellValues::operator==(const CellValues &other) const {
    // Compares value by value whatever the strides, so spaced and packed tables can be equal. As
    // doubles compare, 0.0 equals -0.0 and a NaN equals nothing.
    return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

CellValues CellValues::room() const {
    CellValues r;
    // The stride is tested first because default values have no store to ask; a stride of 2
    // implies one. A holder has to let go before it can be given the same room again.
    if (stride_ != 2 || is_room_ || store_->room_held) return r;
    store_->room_held = true;
    r.store_ = store_;
    // One place on from the values, so with a stride of 2 entry e of the room lies right after
    // value e.
    r.data_ = data_ + 1;
    r.size_ = size_;
    r.stride_ = 2;
    r.is_room_ = true;
    return r;
}

bool CellValues::beside(const CellValues &values) const {
    return is_room_ && store_ == values.store_ && data_ == values.data_ + 1;
}

// Storage is reused only when it is packed, of the exact size and shared with nobody; a room never
// qualifies, as its cells belong to the other table's store.
void CellValues::own(std::size_t n) {
    if (is_room_ || stride_ != 1 || size_ != n || store_.use_count() != 1) {
        // Letting go first allows the old memory to be freed before the new is asked for, which
        // keeps the peak down. If the allocation then fails, these values are left empty.
        let_go();
        CellValues fresh(huge_vector(n));
        *this = std::move(fresh);
    }
}

void CellValues::clear(unsigned threads) {
    double *to = data_;
    const std::size_t step = stride_;
    in_pieces(size_, threads, [&](std::size_t a, std::size_t b) {
        // Stepping by the stride leaves the neighbouring table's cells untouched.
        for (std::size_t e = a; e < b; ++e) to[e * step] = 0.0;
    });
}

bool CellValues::close_room(unsigned threads) {
    if (stride_ != 2 || is_room_ || store_->room_held) return false;
    // Value e moves from 2e to e, in rounds [from, 2 from): a round reads
    // places no round before it wrote and writes places every round before
    // it has read, so each round's moves go on every thread at once.
    double *at = data_;
    // Value 0 is already in place, and doubling has to start from 1 to advance. Five values take
    // the rounds [1, 2), [2, 4) and [4, 5), reading places 2, then 4 and 6, then 8.
    for (std::size_t from = 1; from < size_;) {
        const std::size_t to = std::min(size_, 2 * from);
        in_pieces(to - from, threads, [&](std::size_t a, std::size_t b) {
            for (std::size_t e = from + a; e < from + b; ++e) at[e] = at[2 * e];
        });
        from = to;
    }
    // From here on room() yields none, since the gaps no longer exist.
    stride_ = 1;
    // The store held 2 * size_ doubles and the values now fill the first half, so the second half
    // goes. The vector still counts those cells, but size_ keeps these values from reaching them.
    give_back_pages(data_ + size_, size_ * sizeof(double));
    return true;
}

// The fill gets the same value as the entries, so every cell of the table reads as value, in the
// pattern or not.
TransTable TransTable::constant(PatternPtr pattern, double value) {
    TransTable t;
    allocating("translation table", (pattern->size() + pattern->rows) * sizeof(double), [&] {
        std::vector<double> cells;
        reserve_huge_pages(cells, pattern->size());
        cells.assign(pattern->size(), value);
        t.val = CellValues(std::move(cells));
        t.fill.assign(pattern->rows, value);
    });
    // Moved last, as the sizes above are read through it.
    t.pattern = std::move(pattern);
    return t;
}

TransTable TransTable::with_counts_room(PatternPtr pattern, double value) {
    TransTable t;
    allocating("translation table", (2 * pattern->size() + pattern->rows) * sizeof(double), [&] {
        t.val = CellValues::with_room(pattern->size(), value);
        t.fill.assign(pattern->rows, value);
    });
    t.pattern = std::move(pattern);
    return t;
}

// Each row is split into its most frequent value, kept once as the fill, and the cells that
// differ. A row 0.5, 0, 0, 0.2 gets fill 0 and entries at columns 0 and 3.
TransTable TransTable::from_dense(const double *cells, uint32_t rows, uint32_t cols) {
    auto pat = std::make_shared<Pattern>();
    pat->rows = rows;
    pat->cols = cols;
    pat->start.assign(static_cast<std::size_t>(rows) + 1, 0);
    TransTable t;
    t.fill.assign(rows, 0.0);
    std::vector<double> values;
    std::vector<uint64_t> bits(cols);
    for (uint32_t s = 0; s < rows; ++s) {
        const double *row = cells + static_cast<std::size_t>(s) * cols;
        // Working on bits tells 0.0 from -0.0 and lets NaNs be sorted and matched, so to_dense
        // gives back the same cells bit for bit.
        for (uint32_t c = 0; c < cols; ++c) bits[c] = std::bit_cast<uint64_t>(row[c]);
        std::sort(bits.begin(), bits.end());
        uint64_t mode = cols ? bits[0] : 0;
        std::size_t best = 0;
        for (std::size_t a = 0; a < bits.size();) {
            std::size_t b = a;
            while (b < bits.size() && bits[b] == bits[a]) ++b;
            // Strictly greater, so among equally frequent values the one with the smallest bit
            // pattern wins, whatever the column order.
            if (b - a > best) {
                best = b - a;
                mode = bits[a];
            }
            a = b;
        }
        t.fill[s] = std::bit_cast<double>(mode);
        for (uint32_t c = 0; c < cols; ++c)
            if (std::bit_cast<uint64_t>(row[c]) != mode) {
                pat->col.push_back(c);
                values.push_back(row[c]);
            }
        pat->start[s + 1] = pat->col.size();
    }
    t.val = CellValues(std::move(values));
    t.pattern = std::move(pat);
    return t;
}

double TransTable::at(uint32_t s, uint32_t t) const {
    if (s >= rows()) throw_index(s, 0, rows());
    if (t >= cols()) throw_index(t, 1, cols());
    int64_t e = pattern->find(s, t);
    return e < 0 ? fill[s] : val[static_cast<std::size_t>(e)];
}

void TransTable::to_dense(double *out) const {
    for (uint32_t s = 0; s < rows(); ++s) {
        double *row = out + static_cast<std::size_t>(s) * cols();
        std::fill(row, row + cols(), fill[s]);
        // Entries overwrite the fill laid down just before, so the order of the two steps matters.
        for (uint64_t e = pattern->start[s]; e < pattern->start[s + 1]; ++e) row[pattern->col[e]] = val[e];
    }
}

// Old and new row are walked together, a column new to the row taking its fill: old columns 1, 4
// widened to 1, 3, 4 give value, fill, value. The wider pattern must hold every old column, or
// that column's value is lost. The new values are packed, without room for counts.
void TransTable::widen(PatternPtr wider) {
    if (wider.get() == pattern.get()) return;
    std::vector<double> next = huge_vector(wider->size());
    for (uint32_t s = 0; s < rows(); ++s) {
        auto old_row = pattern->row(s);
        uint64_t o = 0;
        for (uint64_t e = wider->start[s]; e < wider->start[s + 1]; ++e) {
            uint32_t c = wider->col[e];
            while (o < old_row.size() && old_row[o] < c) ++o;
            next[e] = (o < old_row.size() && old_row[o] == c) ? val[pattern->start[s] + o] : fill[s];
        }
    }
    // Values and pattern change together once all old values have been read through the old
    // pattern.
    val = CellValues(std::move(next));
    pattern = std::move(wider);
}

void TransTable::assign(std::vector<Cell> cells) {
    for (const Cell &c : cells) {
        if (c.s >= rows()) throw_index(c.s, 0, rows());
        if (c.t >= cols()) throw_index(c.t, 1, cols());
    }
    // Stable, so that repeated cells keep the caller's order and the last given stays last.
    std::stable_sort(cells.begin(), cells.end(),
                     [](const Cell &a, const Cell &b) { return a.s != b.s ? a.s < b.s : a.t < b.t; });
    auto extra = std::make_shared<Pattern>();
    extra->rows = rows();
    extra->cols = cols();
    extra->start.assign(static_cast<std::size_t>(rows()) + 1, 0);
    // Takes the last of each run of equal (s, t), which gives the strictly ascending rows a
    // pattern needs. Cells (2, 5), (0, 1), (2, 5) in a table of three rows leave two columns and
    // the offsets 0, 1, 1, 2.
    for (std::size_t k = 0; k < cells.size(); ++k)
        if (k + 1 == cells.size() || cells[k + 1].s != cells[k].s || cells[k + 1].t != cells[k].t) {
            extra->col.push_back(cells[k].t);
            ++extra->start[cells[k].s + 1];
        }
    for (uint32_t s = 0; s < rows(); ++s) extra->start[s + 1] += extra->start[s];
    // The table is rebuilt only when some cell falls outside its pattern; otherwise the values are
    // changed where they lie.
    if (!pattern_covers(*pattern, *extra)) widen(pattern_union(*pattern, *extra));
    // find cannot return -1 here, as the pattern now covers every cell. Repeated cells are written
    // in turn, the last one staying.
    for (const Cell &c : cells) val[static_cast<std::size_t>(pattern->find(c.s, c.t))] = c.value;
}

// Counts values and fills; the pattern's arrays and any room between the values are not included.
std::size_t TransTable::bytes() const { return val.size() * sizeof(double) + fill.size() * sizeof(double); }

AlignTable::AlignTable(uint32_t max_len_src, uint32_t max_len_trg, Base base)
    : ms_(max_len_src), mt_(max_len_trg), base_(base) {
    // With no source length, ms_ - 1 would wrap around to a huge first axis. A length of 1 is
    // accepted and gives a table with no slabs.
    if (max_len_src == 0) throw std::invalid_argument("negative dimensions are not allowed");
}

uint64_t AlignTable::dense_size() const {
    // The cast comes first so that the whole product is formed in 64 bits.
    return static_cast<uint64_t>(ms_ - 1) * mt_ * mt_ * ms_;
}

AlignTable AlignTable::from_dense(const double *cells, uint32_t ms, uint32_t mt) {
    AlignTable t(ms, mt, Base::Uniform);
    std::size_t slab_cells = static_cast<std::size_t>(mt) * ms;
    for (uint32_t x = 0; x + 1 < ms; ++x)
        for (uint32_t y = 0; y < mt; ++y) {
            const double *src = cells + (static_cast<std::size_t>(x) * mt + y) * slab_cells;
            double base = t.base_value(x);
            // Compared by bits, so a skipped slab reads back exactly as it was given.
            bool uniform = std::all_of(src, src + slab_cells, [&](double v) {
                return std::bit_cast<uint64_t>(v) == std::bit_cast<uint64_t>(base);
            });
            if (uniform) continue;
            Slab s;
            s.rows = mt;
            s.cols = ms;
            s.block.assign(src, src + slab_cells);
            // The block spans the full width and height, so neither tail nor rest is reached for a
            // cell inside the table.
            s.tail.assign(mt, 0.0);
            s.rest = base;
            t.slabs_.emplace(t.key(x, y), std::move(s));
        }
    return t;
}

const Slab *AlignTable::find(uint32_t x, uint32_t y) const {
    auto it = slabs_.find(key(x, y));
    return it == slabs_.end() ? nullptr : &it->second;
}

// A growing slab gets a new block, so pointers into the old one do not survive a call that asks
// for more; the reference to the slab itself does, even when the map rehashes.
Slab &AlignTable::slab(uint32_t x, uint32_t y, uint32_t rows, uint32_t cols) {
    const char *table = base_ == Base::Zero ? "alignment count table" : "alignment table";
    auto [it, fresh] = slabs_.try_emplace(key(x, y));
    Slab &s = it->second;
    if (fresh) {
        double base = base_value(x);
        try {
            allocating(table, (static_cast<uint64_t>(rows) * cols + rows) * sizeof(double), [&] {
                s.block.assign(static_cast<std::size_t>(rows) * cols, base);
                s.tail.assign(rows, base);
            });
        } catch (...) {
            // No slab rather than one without its cells: the table stays whole.
            slabs_.erase(it);
            throw;
        }
        s.rows = rows;
        s.cols = cols;
        s.rest = base;
        return s;
    }
    if (s.rows >= rows && s.cols >= cols) return s;
    // Each axis grows on its own and never shrinks: a 2 x 5 slab asked for 4 x 3 becomes 4 x 5.
    uint32_t r2 = std::max(rows, s.rows), c2 = std::max(cols, s.cols);
    std::vector<double> block, tail;
    // Built beside the old cells, so a failed allocation leaves the slab as it was.
    allocating(table, (static_cast<uint64_t>(r2) * c2 + r2) * sizeof(double), [&] {
        block.resize(static_cast<std::size_t>(r2) * c2);
        tail.resize(r2);
    });
    for (uint32_t j = 0; j < r2; ++j) {
        // Reads through the old shape, which turns tail and rest values into explicit cells; the
        // slab's rows and cols may therefore change only after this loop.
        for (uint32_t i = 0; i < c2; ++i) block[static_cast<std::size_t>(j) * c2 + i] = s.at(j, i);
        tail[j] = j < s.rows ? s.tail[j] : s.rest;
    }
    s.rows = r2;
    s.cols = c2;
    s.block = std::move(block);
    s.tail = std::move(tail);
    return s;
}

double AlignTable::at(uint32_t x, uint32_t y, uint32_t j, uint32_t i) const {
    if (x + 1 >= ms_) throw_index(x, 0, ms_ - 1);
    if (y >= mt_) throw_index(y, 1, mt_);
    if (j >= mt_) throw_index(j, 2, mt_);
    if (i >= ms_) throw_index(i, 3, ms_);
    const Slab *s = find(x, y);
    return s ? s->at(j, i) : base_value(x);
}

void AlignTable::set(uint32_t x, uint32_t y, uint32_t j, uint32_t i, double value) {
    // Called for its bounds checks, the value being dropped; it throws before a slab can be made.
    at(x, y, j, i);
    // A cell inside the pair's own lengths keeps the slab compact.
    uint32_t rows = std::max(y + 1, j + 1), cols = std::max(x + 2, i + 1);
    // Slab x = 1, y = 2 is compact at 3 x 3. Setting j = 3 falls outside that, so the slab goes
    // straight to full size.
    if (rows > y + 1 || cols > x + 2) {
        rows = mt_;
        cols = ms_;
    }
    Slab &s = slab(x, y, rows, cols);
    // Indexed by the slab's own width, which may exceed the one asked for.
    s.block[static_cast<std::size_t>(j) * s.cols + i] = value;
}

std::vector<uint64_t> AlignTable::sorted_keys() const {
    std::vector<uint64_t> keys;
    keys.reserve(slabs_.size());
    for (auto &kv : slabs_) keys.push_back(kv.first);
    // The map has no useful order; a key is x * mt_ + y, so ascending keys are in row-major order.
    std::sort(keys.begin(), keys.end());
    return keys;
}

void AlignTable::to_dense(double *out) const {
    std::size_t slab_cells = static_cast<std::size_t>(mt_) * ms_;
    for (uint32_t x = 0; x + 1 < ms_; ++x)
        for (uint32_t y = 0; y < mt_; ++y) {
            double *dst = out + (static_cast<std::size_t>(x) * mt_ + y) * slab_cells;
            const Slab *s = find(x, y);
            if (!s) {
                std::fill(dst, dst + slab_cells, base_value(x));
                continue;
            }
            for (uint32_t j = 0; j < mt_; ++j)
                for (uint32_t i = 0; i < ms_; ++i) dst[static_cast<std::size_t>(j) * ms_ + i] = s->at(j, i);
        }
}

std::size_t AlignTable::bytes() const {
    std::size_t b = 0;
    // Adds the slab records to their cells; the map's own nodes and buckets are not counted.
    for (auto &kv : slabs_) b += (kv.second.block.size() + kv.second.tail.size()) * sizeof(double) + sizeof(Slab);
    return b;
}

}  // namespace korvo::align
