// Prints, one a line in hex, every code point that the library's whitespace
// checks call whitespace, as a code point and, for all but surrogates, as
// UTF-8 found from either end and stripped; a code point on which they
// disagree is printed with an "x" before it. tests/test_core.py compares the
// list with the host's str.isspace() and str.split().
#include <cstdio>
#include <string>

#include "text/code_points.hpp"
#include "text/whitespace.hpp"

namespace text = korvo::text;

namespace {

// -1 when the forms disagree.
int verdict(char32_t c) {
    const bool space = text::is_space(c);
    if (c >= 0xD800 && c <= 0xDFFF)
        return space;
    std::string one;
    text::append_utf8(one, c);
    const std::string around = one + "a" + one;
    const bool agree = text::whitespace_at(one, 0) == (space ? one.size() : 0) &&
                       text::whitespace_before("x" + one, one.size() + 1) == (space ? one.size() : 0) &&
                       text::strip(around) == (space ? std::string_view("a") : std::string_view(around));
    return agree ? space : -1;
}

}  // namespace

int main() {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const int v = verdict(c);
        if (v == 1)
            std::printf("%x\n", unsigned(c));
        else if (v == -1)
            std::printf("x%x\n", unsigned(c));
    }
}
