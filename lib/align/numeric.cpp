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
// eight; the lanes start at their first values and are added pairwise, then
// the rest value by value); a longer one halved at a multiple of eight.
double dense_pairwise(const double *a, std::size_t lo, std::size_t hi) {
    const std::size_t n = hi - lo;
    double res = 0.;
    if (n < 8) {
        for (std::size_t k = lo; k < hi; ++k) res += a[k];
        return res;
    }
    if (n <= BLOCK) {
        const double *p = a + lo;
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = p[j];
        for (std::size_t i = 8; i < n - n % 8; i += 8)
            for (int j = 0; j < 8; ++j) r[j] += p[i + j];
        res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (std::size_t k = lo + (n - n % 8); k < hi; ++k) res += a[k];
        return res;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return dense_pairwise(a, lo, lo + half) + dense_pairwise(a, lo + half, hi);
}

// The same order over the run [lo, hi) of a row that stores only some of
// its values, the others being +0.0: `Row` gives value(k) and position(k)
// (ascending) of its k-th stored value, of which those from k on that lie
// below hi are the run's. They are taken one after another, k moving past
// them, so no run searches for where its halves part. Every sum here starts
// from +0.0, so none is -0.0, and adding the +0.0 of a run without values
// leaves it as it is: such a run is passed over, and a lone value is
// 0.0 + v.
template <class Row>
double stored_pairwise(const Row &row, std::size_t e, std::size_t lo, std::size_t hi, std::size_t &k) {
    for (;;) {
        if (k == e || row.position(k) >= hi) return 0.0;
        if (k + 1 == e || row.position(k + 1) >= hi) return 0.0 + row.value(k++);
        const std::size_t n = hi - lo;
        double res = 0.;
        if (n < 8) {
            for (; k < e && row.position(k) < hi; ++k) res += row.value(k);
            return res;
        }
        if (n <= BLOCK) {
            const std::size_t lanes_end = lo + (n - n % 8);
            double r[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (; k < e && row.position(k) < lanes_end; ++k) r[(row.position(k) - lo) % 8] += row.value(k);
            res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
            for (; k < e && row.position(k) < hi; ++k) res += row.value(k);
            return res;
        }
        std::size_t half = n / 2;
        half -= half % 8;
        const std::size_t mid = lo + half;
        if (row.position(k) >= mid) {
            lo = mid;
            continue;
        }
        const double left = stored_pairwise(row, e, lo, mid, k);
        if (k == e || row.position(k) >= hi) return left;
        return left + stored_pairwise(row, e, mid, hi, k);
    }
}

// A row that stores the values of a prefix, one after another.
struct PrefixRow {
    const double *a;
    double value(std::size_t k) const { return a[k]; }
    std::size_t position(std::size_t k) const { return k; }
};

// A row that stores the values vals[0], vals[stride], ... at the ascending
// positions `cols`.
struct SparseRow {
    const uint32_t *cols;
    const double *vals;
    std::size_t stride;
    double value(std::size_t k) const { return vals[k * stride]; }
    std::size_t position(std::size_t k) const { return cols[k]; }
};
}  // namespace

double pairwise_sum(const double *a, std::size_t n) { return dense_pairwise(a, 0, n); }

double pairwise_sum_sparse(std::span<const uint32_t> cols, const double *vals, std::size_t n, std::size_t stride) {
    std::size_t k = 0;
    return stored_pairwise(SparseRow{cols.data(), vals, stride}, cols.size(), 0, n, k);
}

double pairwise_sum_prefix(const double *a, std::size_t nonzero, std::size_t n) {
    std::size_t k = 0;
    return stored_pairwise(PrefixRow{a}, std::min(nonzero, n), 0, n, k);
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
