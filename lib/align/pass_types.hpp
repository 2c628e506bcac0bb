// The types the passes of the EM steps share with the loop that drives
// them: the model whose steps run, the entropy summed along an E-step, and
// what an M-step keeps to make its counts again.
#pragma once
#include <atomic>
#include <cstdint>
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

// What an M-step keeps so that the counts it divided can be made again,
// bit for bit, from the values it made: each row's total and fill, and for
// each entry how far, in steps of one representable number, its count lies
// from its value times the total (-1, 0 or 1, two bits an entry). `whole`
// is false when an entry lay further, or a row's total was not a number:
// those counts cannot be made again.
struct CountsRecord {
    std::vector<double> total, fill;
    std::vector<uint64_t> offsets;  // 32 entries a word
    std::atomic<bool> whole{true};
};

}  // namespace korvo::align
