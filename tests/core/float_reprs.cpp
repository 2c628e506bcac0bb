// Reads doubles as 16 hex digits of their bits, one a line, and prints the
// library's repr of each; tests/test_core.py compares them with the host's
// repr().
#include <bit>
#include <cstdint>
#include <iostream>
#include <string>

#include "text/float_repr.hpp"

int main() {
    std::string line, out;
    while (std::getline(std::cin, line)) {
        const auto bits = static_cast<std::uint64_t>(std::stoull(line, nullptr, 16));
        out.clear();
        korvo::text::append_float_repr(out, std::bit_cast<double>(bits));
        std::cout << out << '\n';
    }
    return 0;
}
