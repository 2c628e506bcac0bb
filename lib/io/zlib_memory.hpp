// zlib's memory, taken through malloc as zlib would, but with the bytes of a
// request that fails kept, so that its Z_MEM_ERROR can be told with them.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <cstdlib>

#include "memory/allocation.hpp"

namespace korvo::io {

class ZlibMemory {
public:
    // Makes `stream` allocate through this; before its init call.
    void serve(z_stream &stream) {
        stream.zalloc = allocate;
        stream.zfree = release;
        stream.opaque = this;
    }

    // The failure zlib reported as Z_MEM_ERROR.
    [[noreturn]] void refused() const { throw memory::AllocationError({}, refused_); }

private:
    static voidpf allocate(voidpf self, uInt items, uInt size) {
        const std::uint64_t bytes = std::uint64_t(items) * size;
        void *block = std::malloc(bytes);
        if (!block)
            static_cast<ZlibMemory *>(self)->refused_ = bytes;
        return block;
    }
    static void release(voidpf, voidpf block) { std::free(block); }

    std::uint64_t refused_ = 0;
};

}  // namespace korvo::io
