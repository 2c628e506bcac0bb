#include "io/newlines.hpp"

#include <algorithm>

namespace korvo::io {

std::uint64_t count_newlines(const char *data, std::size_t size) {
    // Byte-wide counters in lanes the compiler turns into vector compares;
    // emptied into the total before any of them can wrap.
    constexpr std::size_t lanes = 32, rounds = 255;
    std::uint64_t lines = 0;
    std::size_t i = 0;
    while (size - i >= lanes) {
        unsigned char counts[lanes] = {};
        std::size_t stop = i + std::min(rounds, (size - i) / lanes) * lanes;
        for (; i < stop; i += lanes)
            for (std::size_t k = 0; k < lanes; ++k)
                counts[k] += data[i + k] == '\n';
        for (unsigned char c : counts)
            lines += c;
    }
    for (; i < size; ++i)
        lines += data[i] == '\n';
    return lines;
}

}  // namespace korvo::io
