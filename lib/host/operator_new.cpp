// The library's own operator new: an allocation of libkorvo's code that
// fails throws memory::AllocationError with the bytes it asked for, which
// the steps above it name (memory/allocation.hpp), so that a shortage says
// what it was for and how much was wanted. Kept out of the library's
// exports (exports.map), so that it serves this library alone: the
// interpreter, the other libraries and the extension modules keep the
// standard one. It stays out of the core, whose tests put their own in
// place to make allocations fail.
#include <cstdlib>
#include <new>

#include "memory/allocation.hpp"

namespace {

void *allocate(std::size_t size, std::size_t alignment) {
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = alignment ? (size + alignment - 1) / alignment * alignment : size;
    for (;;) {
        void *block = alignment ? std::aligned_alloc(alignment, rounded ? rounded : alignment)
                                : std::malloc(size ? size : 1);
        if (block)
            return block;
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw korvo::memory::AllocationError({}, size);
        handler();
    }
}

}  // namespace

void *operator new(std::size_t size) { return allocate(size, 0); }
void *operator new[](std::size_t size) { return allocate(size, 0); }
void *operator new(std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void *operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
