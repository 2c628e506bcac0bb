// The S-expression reader: "(S (NP a) (VP b))" into nested groups of atoms.
//
// Atoms are runs of characters other than "(", ")" and the blank; a group is
// "(" followed by items up to ")". Reading follows a small set of rules rather
// than a grammar, and never fails on unbalanced text:
//   - an item stops at a blank or ")" (not consumed) or at the end of the text;
//     an atom directly followed by "(" is dropped and the group read instead;
//   - inside a group, each item after the first is read from the character
//     after the one where the previous item stopped, so a group must be
//     followed by one blank before the next item ("((a)(b))" reads as [[a], b]);
//   - empty atoms and empty groups are dropped inside groups;
//   - an unclosed group is closed by the end of the text, and at the top level
//     reading stops after the first item.
// A negative start position counts from the end of the text, as host string
// indexing does, and reading goes on past position 0; a position below minus
// the length raises PositionOutOfRange when it is read.
//
// The reader keeps its open groups on a stack of its own, so nesting depth is
// bounded by memory, not by the call stack.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace korvo::trees {

class PositionOutOfRange : public std::out_of_range {
public:
    PositionOutOfRange() : std::out_of_range("string index out of range") {}
};

// One item of the result, in pre-order. An atom is the characters at the
// positions [begin, end) (positions as given to the reader, so possibly
// negative); a group's begin is the position of its "(". `parent` is the
// index of the enclosing group in the result, -1 for the value itself.
struct SExprItem {
    std::int64_t begin;
    std::int64_t end;
    std::int64_t parent;
    bool group;
};

struct SExprRead {
    // items[0] is the value; the others are the kept items below it.
    std::vector<SExprItem> items;
    // The position at which reading stopped.
    std::int64_t next;
};

// `Char` is the code unit of the text: std::uint8_t, std::uint16_t or
// std::uint32_t (one per code point).
template <class Char>
SExprRead read_sexpr(std::span<const Char> text, std::int64_t start);

}  // namespace korvo::trees
