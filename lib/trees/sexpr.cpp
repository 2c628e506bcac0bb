#include "trees/sexpr.hpp"

namespace korvo::trees {

template <class Char>
SExprRead read_sexpr(std::span<const Char> text, std::int64_t start) {
    const auto n = static_cast<std::int64_t>(text.size());
    auto at = [&](std::int64_t pos) -> Char {
        if (pos >= 0)
            return text[static_cast<std::size_t>(pos)];
        if (pos < -n)
            throw PositionOutOfRange();
        return text[static_cast<std::size_t>(pos + n)];
    };

    SExprRead read;
    std::vector<SExprItem> &items = read.items;
    // The groups being read, innermost last, with how many items each kept.
    struct Open {
        std::size_t item;
        std::size_t kept;
    };
    std::vector<Open> open;
    std::int64_t pos = start;
    for (;;) {
        // One item from `pos`.
        const std::int64_t atom_start = pos;
        bool opens_group = false;
        while (pos < n) {
            const Char c = at(pos);
            if (c == '(') {
                opens_group = true;
                break;
            }
            if (c == ')' || c == ' ')
                break;
            ++pos;
        }
        const std::int64_t parent = open.empty() ? -1 : static_cast<std::int64_t>(open.back().item);
        if (opens_group) {
            open.push_back({items.size(), 0});
            items.push_back({pos, pos, parent, true});
            // The group's first item is read from the character after "(".
            ++pos;
            continue;
        }
        if (open.empty()) {
            items.push_back({atom_start, pos, -1, false});
            read.next = pos;
            return read;
        }
        if (pos > atom_start) {
            items.push_back({atom_start, pos, parent, false});
            ++open.back().kept;
        }
        // Back in the innermost group: close it at ")" or at the end of the
        // text, else skip one character and read its next item.
        for (;;) {
            if (pos < n && at(pos) != ')') {
                ++pos;
                break;
            }
            const std::int64_t next = pos < n ? pos + 1 : pos;
            const Open closed = open.back();
            open.pop_back();
            if (open.empty()) {
                read.next = next;
                return read;
            }
            // An empty group has nothing below it, so it is the last item.
            if (closed.kept == 0)
                items.pop_back();
            else
                ++open.back().kept;
            pos = next;
        }
    }
}

template SExprRead read_sexpr<std::uint8_t>(std::span<const std::uint8_t>, std::int64_t);
template SExprRead read_sexpr<std::uint16_t>(std::span<const std::uint16_t>, std::int64_t);
template SExprRead read_sexpr<std::uint32_t>(std::span<const std::uint32_t>, std::int64_t);

}  // namespace korvo::trees
