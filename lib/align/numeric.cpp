#include "align/numeric.hpp"

#include "text/float_repr.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace korvo::align {

namespace {
constexpr std::size_t BLOCK = 128;

// NumPy's summation order over the run [lo, hi) of a row of doubles: a run
// shorter than 8 summed value by value; one of up to BLOCK values in eight
// lanes (the value at lo + j goes to lane j % 8 over the largest multiple of
// eight; the lanes are added pairwise, then the rest value by value); a
// longer one halved at a multiple of eight. A row need not store every
// value, and those it does not store are +0.0: `Row` gives value(k) and
// position(k) of its k-th stored value, and first(b, e, p), the first k in
// [b, e) at position p or after; [b, e) are the values the run stores.
template <class Row>
double pairwise(const Row &row, std::size_t lo, std::size_t hi, std::size_t b, std::size_t e) {
    // A row of every value stores its run's own positions; saying so lets
    // the compiler drop b and e from the recursion.
    if constexpr (Row::every_value) {
        b = lo;
        e = hi;
    }
    if (b == e) return 0.0;
    // A lone value meets only zeros on its way up, which leave 0.0 + v.
    if constexpr (!Row::every_value)
        if (e - b == 1) return 0.0 + row.value(b);
    const std::size_t n = hi - lo;
    double res = 0.;
    if (n < 8) {
        for (std::size_t k = b; k < e; ++k) res += row.value(k);
        return res;
    }
    if (n <= BLOCK) {
        const std::size_t lanes_end = lo + (n - n % 8);
        double r[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::size_t k = b;
        if constexpr (Row::every_value) {
            // The lanes start at their first values, as NumPy's do.
            const double *p = row.a + lo;
            for (int j = 0; j < 8; ++j) r[j] = p[j];
            for (std::size_t i = 8; i < n - n % 8; i += 8)
                for (int j = 0; j < 8; ++j) r[j] += p[i + j];
            k = lanes_end;
        } else {
            for (; k < e && row.position(k) < lanes_end; ++k) r[(row.position(k) - lo) % 8] += row.value(k);
        }
        res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; k < e; ++k) res += row.value(k);
        return res;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    const std::size_t mid = lo + half, m = row.first(b, e, mid);
    return pairwise(row, lo, mid, b, m) + pairwise(row, mid, hi, m, e);
}

// A row whose stored values stand one after another from its start: every
// value, or those of a prefix.
template <bool Every>
struct ContiguousRow {
    static constexpr bool every_value = Every;
    const double *a;
    double value(std::size_t k) const { return a[k]; }
    std::size_t position(std::size_t k) const { return k; }
    std::size_t first(std::size_t b, std::size_t e, std::size_t p) const { return std::clamp(p, b, e); }
};

// A row that stores the values at ascending positions `cols`.
struct SparseRow {
    static constexpr bool every_value = false;
    const uint32_t *cols;
    const double *vals;
    std::size_t stride;
    double value(std::size_t k) const { return vals[k * stride]; }
    std::size_t position(std::size_t k) const { return cols[k]; }
    // A bisection without branches on the data, whose outcomes do not
    // repeat from row to row. Called with b < e.
    std::size_t first(std::size_t b, std::size_t e, std::size_t p) const {
        const uint32_t *base = cols + b;
        for (std::size_t len = e - b; len > 1;) {
            const std::size_t half = len / 2;
            base = base[half - 1] < p ? base + half : base;
            len -= half;
        }
        return static_cast<std::size_t>(base - cols) + (*base < p);
    }
};
}  // namespace

double pairwise_sum(const double *a, std::size_t n) { return pairwise(ContiguousRow<true>{a}, 0, n, 0, n); }

double pairwise_sum_sparse(std::span<const uint32_t> cols, const double *vals, std::size_t n, std::size_t stride) {
    return pairwise(SparseRow{cols.data(), vals, stride}, 0, n, 0, cols.size());
}

double pairwise_sum_prefix(const double *a, std::size_t nonzero, std::size_t n) {
    return pairwise(ContiguousRow<false>{a}, 0, n, 0, std::min(nonzero, n));
}

void append_fixed(std::string &out, double v, int decimals) {
    if (text::append_non_finite(out, v))
        return;
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    out.append(buf, res.ptr);
}

void throw_index(long long index, int axis, long long size) {
    throw IndexOutOfRange("index " + std::to_string(index) + " is out of bounds for axis " +
                          std::to_string(axis) + " with size " + std::to_string(size));
}

}  // namespace korvo::align
