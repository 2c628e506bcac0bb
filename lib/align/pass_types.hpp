// The types the passes of the EM steps share with the loop that drives
// them: the model whose steps run, the entropy summed along an E-step, and
// what an M-step keeps to make its counts again.
#pragma once
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "align/tables.hpp"

namespace korvo::align {

enum class ModelKind { Model1, Model2 };

// The corpus entropy of the table an E-step reads, summed along the E-step
// (the pass that would follow the previous M-step), under the model `kind`.
struct EntropyTally {
    ModelKind kind;
    const AlignTable *align = nullptr;
    double total = 0.0;
};

// What makes a count table again, bit for bit, from the values made of it
// (kept by the M-step that divides it, or by record_counts): each row's
// total and fill, and for each entry how far, in steps of one representable
// number, its count lies from its value times the total (-1, 0 or 1, two
// bits an entry). A count that lies further (one too small to leave a trace
// in its value), and each count of a row whose total is not positive, is
// kept as it is in `exact`.
struct CountsRecord {
    std::vector<double> total, fill;
    std::vector<uint64_t> offsets;  // 32 entries a word
    std::vector<std::pair<uint64_t, double>> exact;  // entry, count
    std::mutex exact_lock;
};

}  // namespace korvo::align
