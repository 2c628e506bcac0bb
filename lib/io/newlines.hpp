// Lines of a block of bytes, counted where only their number matters.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvo::io {

// The "\n" bytes of `data`.
std::uint64_t count_newlines(const char *data, std::size_t size);

}  // namespace korvo::io
