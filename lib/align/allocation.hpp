// A table that memory cannot hold, told by its name and the bytes it asked
// for: the one line a user needs to see how far the data is from fitting.
#pragma once
#include <cstdint>
#include <new>
#include <string>

#include "memory/allocation.hpp"

namespace korvo::align {

class TableAllocationError : public memory::AllocationError {
public:
    TableAllocationError(const std::string &table, uint64_t bytes) : memory::AllocationError("the " + table, bytes) {}
};

// Runs `body`, which allocates `bytes` for `table`. A caller that knows the
// table's part better names it: the outermost name is the one that stays.
template <class Body>
void allocating(const char *table, uint64_t bytes, Body &&body) {
    try {
        body();
    } catch (const std::bad_alloc &) {
        throw TableAllocationError(table, bytes);
    }
}

}  // namespace korvo::align
