#include "text/call_args.hpp"

#include <array>
#include <utility>

namespace korvo::text {

static bool starts_at(const std::u32string &buf, std::size_t pos, const std::u32string &what) {
    return pos <= buf.size() && buf.size() - pos >= what.size() && buf.compare(pos, what.size(), what) == 0;
}

Literal seek_literal(const std::u32string &buf, std::size_t offset) {
    // Longest delimiters first, so that a triple quote is not taken for an
    // empty literal.
    static const std::array<std::u32string, 4> delimiters = {U"\"\"\"", U"'''", U"\"", U"'"};
    const std::u32string *delimiter = nullptr;
    for (const std::u32string &candidate : delimiters)
        if (starts_at(buf, offset, candidate)) {
            delimiter = &candidate;
            break;
        }
    if (!delimiter)
        return {std::u32string(), offset};

    Literal literal{*delimiter, buf.size()};
    std::size_t i = offset + delimiter->size();
    while (i < buf.size()) {
        char32_t c = buf[i];
        if (c == U'\\') {
            literal.text += c;
            if (i + 1 < buf.size())
                literal.text += buf[i + 1];
            i += 2;
        } else if (starts_at(buf, i, *delimiter)) {
            literal.text += *delimiter;
            literal.last = i + delimiter->size() - 1;
            return literal;
        } else {
            literal.text += c;
            ++i;
        }
    }
    return literal;
}

namespace {

// One open parenthesis level of the scan. The levels live on an explicit
// stack rather than the C++ call stack, so that no source text, however
// deeply it nests, can overflow it.
struct Level {
    explicit Level(unsigned depth) : depth(depth) {}

    unsigned depth;
    std::vector<std::u32string> args;
    std::u32string pending;
    char32_t previous = 0;
    std::size_t open_at = 0;  // where this level met the "(" of its child
};

}  // namespace

ScanResult scan_call_args(std::u32string text, const LineSource &next_line, std::size_t offset,
                          unsigned depth) {
    std::vector<Level> levels;
    levels.emplace_back(depth);
    std::size_t i = offset;
    bool leave = false;        // the innermost level has left its loop
    bool closed_group = false; // ... at the ")" of a nested group

    for (;;) {
        Level &level = levels.back();
        if (!leave && i < text.size()) {
            char32_t c = text[i];
            switch (c) {
            case U'(':
                if (level.depth > 0)
                    level.pending += U'(';
                level.open_at = i;
                levels.emplace_back(level.depth + 1);
                ++i;
                continue;
            case U')':
                if (level.depth == 0)
                    throw UnexpectedDepth();
                if (level.depth >= 2) {
                    level.pending += U')';
                    closed_group = true;
                }
                leave = true;
                continue;
            case U',':
                if (level.depth == 1)
                    level.args.push_back(std::exchange(level.pending, std::u32string()));
                else
                    level.pending += U',';
                break;
            case U'\'':
            case U'"': {
                Literal literal = seek_literal(text, i);
                level.pending += literal.text;
                i = literal.last;
                break;
            }
            case U' ':
                if (level.previous != U' ')
                    level.pending += U' ';
                break;
            case U'\n':
                text += next_line();
                break;
            default:
                if (level.depth >= 1)
                    level.pending += c;
            }
            level.previous = c;
            ++i;
            continue;
        }

        // The level ends at i.
        ScanResult result;
        result.pos = i;
        if (!closed_group && !level.pending.empty())
            level.args.push_back(level.pending);
        if (level.depth >= 2)
            result.group = std::move(level.pending);
        else
            result.args = std::move(level.args);
        levels.pop_back();
        leave = false;
        closed_group = false;
        if (levels.empty())
            return result;

        Level &parent = levels.back();
        if (parent.depth == 0) {
            // The call's own argument list is complete: the outermost level
            // stops where it met the "(".
            for (std::u32string &arg : result.args)
                parent.args.push_back(std::move(arg));
            i = parent.open_at;
            leave = true;
        } else {
            parent.pending += result.group;
            i = result.pos;
            parent.previous = U'(';
            ++i;
        }
    }
}

}  // namespace korvo::text
