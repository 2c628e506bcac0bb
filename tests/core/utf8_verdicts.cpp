// Reads hex-encoded byte strings, one a line, and prints for each the verdict
// of every UTF-8 check of the library, each taken at every start alignment
// from 0 to 31 bytes: "1" valid, "0" invalid, "x" when the alignments or the
// checks disagree. tests/test_core.py compares the verdicts with the host's
// strict decoder.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "text/utf8_escape.hpp"

namespace text = korvo::text;

namespace {

std::string from_hex(const std::string &hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Valid exactly when every sequence the walk meets is well formed.
bool walks_through(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t len = text::utf8_sequence_length(bytes);
        if (!len)
            return false;
        bytes.remove_prefix(len);
    }
    return true;
}

// Valid exactly when escaping leaves the text as it was.
bool escapes_nothing(std::string_view bytes) {
    std::string out;
    text::append_utf8_escaped(out, bytes);
    return out == bytes;
}

}  // namespace

int main() {
    std::string line;
    std::vector<char> buffer;
    while (std::getline(std::cin, line)) {
        const std::string bytes = from_hex(line);
        buffer.assign(bytes.size() + 64, '\0');
        int verdict = -1;
        for (std::size_t shift = 0; shift < 32; ++shift) {
            std::copy(bytes.begin(), bytes.end(), buffer.begin() + shift);
            const std::string_view view(buffer.data() + shift, bytes.size());
            for (bool valid : {text::is_utf8(view), walks_through(view), escapes_nothing(view)}) {
                if (verdict == -1)
                    verdict = valid;
                else if (verdict != int(valid))
                    verdict = 2;
            }
            if (text::is_ascii(view) && !text::is_utf8(view))
                verdict = 2;
        }
        std::putchar(verdict == 2 ? 'x' : verdict ? '1' : '0');
        std::putchar('\n');
    }
    return 0;
}
