// Arithmetic and number texts shared by the aligner: the summation order of
// NumPy's reductions, so sums over the tables come out bit for bit as a
// dense array would give them, and the fixed number form of the table files
// (their other form is the host's float repr, text/float_repr.hpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace korvo::align {

// NumPy's pairwise sum of a contiguous run of doubles (blocks of 128 summed in
// eight lanes, longer runs halved at a multiple of eight).
double pairwise_sum(const double *a, std::size_t n);

// The same sum over a run of length `n` that is zero everywhere except at
// `cols` (ascending, each < n), which hold vals[0], vals[stride], ...
double pairwise_sum_sparse(std::span<const uint32_t> cols, const double *vals, std::size_t n,
                           std::size_t stride = 1);

// The same sum over a run of length `n` whose first `nonzero` values are
// `a[0..nonzero)` and whose others are zero.
double pairwise_sum_prefix(const double *a, std::size_t nonzero, std::size_t n);

// Fixed notation with `decimals` digits, correctly rounded from the exact
// value; nan and inf as the host prints them.
void append_fixed(std::string &out, double v, int decimals);

// A probability as written to the table files: rounded to single precision,
// taken back as a double.
inline double single(double v) { return static_cast<double>(static_cast<float>(v)); }

// The failure of a division by a zero count (the host's zero-division error).
struct ZeroDivision : std::domain_error {
    using std::domain_error::domain_error;
};

// An index outside a table (the host's index error).
struct IndexOutOfRange : std::out_of_range {
    using std::out_of_range::out_of_range;
};

// NumPy's message for an index past an axis.
[[noreturn]] void throw_index(long long index, int axis, long long size);

}  // namespace korvo::align
