#include "align/numeric.hpp"

#include "text/float_repr.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace korvo::align {

namespace {
constexpr std::size_t BLOCK = 128;

// A lane sum over [lo, hi) of a run given sparsely: entries[b, e) hold the
// nonzero cells of the range.
double sparse_range(const uint32_t *cols, const double *vals, std::size_t b, std::size_t e,
                    std::size_t lo, std::size_t hi) {
    if (b == e) return 0.0;
    std::size_t n = hi - lo;
    if (n < 8) {
        double res = 0.;
        for (std::size_t k = b; k < e; ++k) res += vals[k];
        return res;
    }
    if (n <= BLOCK) {
        double r[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::size_t lanes_end = lo + (n - n % 8);
        std::size_t k = b;
        for (; k < e && cols[k] < lanes_end; ++k) r[(cols[k] - lo) % 8] += vals[k];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; k < e; ++k) res += vals[k];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    std::size_t mid = lo + n2;
    std::size_t m = static_cast<std::size_t>(std::lower_bound(cols + b, cols + e, mid) - cols);
    return sparse_range(cols, vals, b, m, lo, mid) + sparse_range(cols, vals, m, e, mid, hi);
}

double prefix_range(const double *a, std::size_t nonzero, std::size_t lo, std::size_t hi) {
    if (lo >= nonzero) return 0.0;
    std::size_t n = hi - lo;
    std::size_t stop = std::min(hi, nonzero);
    if (n < 8) {
        double res = 0.;
        for (std::size_t i = lo; i < stop; ++i) res += a[i];
        return res;
    }
    if (n <= BLOCK) {
        double r[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::size_t lanes_end = lo + (n - n % 8);
        std::size_t i = lo;
        for (; i < lanes_end && i < stop; ++i) r[(i - lo) % 8] += a[i];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (i = std::max(i, lanes_end); i < stop; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return prefix_range(a, nonzero, lo, lo + n2) + prefix_range(a, nonzero, lo + n2, hi);
}
}  // namespace

double pairwise_sum(const double *a, std::size_t n) {
    if (n < 8) {
        double res = 0.;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= BLOCK) {
        double r[8];
        for (int k = 0; k < 8; ++k) r[k] = a[k];
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (int k = 0; k < 8; ++k) r[k] += a[i + k];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

double pairwise_sum_sparse(std::span<const uint32_t> cols, const double *vals, std::size_t n) {
    return sparse_range(cols.data(), vals, 0, cols.size(), 0, n);
}

double pairwise_sum_prefix(const double *a, std::size_t nonzero, std::size_t n) {
    return prefix_range(a, std::min(nonzero, n), 0, n);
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
