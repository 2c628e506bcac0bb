// Where a reader's bytes come from, block by block: a descriptor, a gzip
// stream, a host's file object. Every layer that reads in blocks takes one.
#pragma once
#include <cstddef>
#include <functional>

namespace korvo::io {

// Writes up to `capacity` bytes at `into` and returns how many; 0 at the
// end. It may throw (a failed read, an interrupt): the reader then ends by
// that exception.
using BlockSource = std::function<std::size_t(char *into, std::size_t capacity)>;

}  // namespace korvo::io
