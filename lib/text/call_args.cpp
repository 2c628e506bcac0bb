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

// The scan of one call: a stack of open levels over the one source text, and
// the position reached.
class CallScan {
public:
    CallScan(std::u32string text, const LineSource &next_line, std::size_t offset, unsigned depth)
        : text_(std::move(text)), next_line_(next_line), i_(offset) {
        levels_.emplace_back(depth);
    }

    ScanResult run() {
        bool leave = false;  // the innermost level ends where the scan stands
        for (;;) {
            while (!leave && i_ < text_.size())
                leave = !read_char();
            ScanResult result = end_level();
            if (levels_.empty())
                return result;
            leave = hand_up(result);
        }
    }

private:
    // Takes the character at the scan's position into the innermost level
    // (opening a level at a "("); false at the ")" that ends that level.
    bool read_char() {
        Level &level = levels_.back();
        char32_t c = text_[i_];
        switch (c) {
        case U'(':
            if (level.depth > 0)
                level.pending += U'(';
            level.open_at = i_;
            levels_.emplace_back(level.depth + 1);
            ++i_;
            return true;
        case U')':
            if (level.depth == 0)
                throw UnexpectedDepth();
            if (level.depth >= 2) {
                level.pending += U')';
                closed_group_ = true;
            }
            return false;
        case U',':
            if (level.depth == 1)
                level.args.push_back(std::exchange(level.pending, std::u32string()));
            else
                level.pending += U',';
            break;
        case U'\'':
        case U'"': {
            Literal literal = seek_literal(text_, i_);
            level.pending += literal.text;
            i_ = literal.last;
            break;
        }
        case U' ':
            if (level.previous != U' ')
                level.pending += U' ';
            break;
        case U'\n':
            text_ += next_line_();
            break;
        default:
            if (level.depth >= 1)
                level.pending += c;
        }
        level.previous = c;
        ++i_;
        return true;
    }

    // Closes the innermost level where the scan stands.
    ScanResult end_level() {
        Level &level = levels_.back();
        ScanResult result;
        result.pos = i_;
        if (!closed_group_ && !level.pending.empty())
            level.args.push_back(level.pending);
        if (level.depth >= 2)
            result.group = std::move(level.pending);
        else
            result.args = std::move(level.args);
        levels_.pop_back();
        closed_group_ = false;
        return result;
    }

    // Gives a closed level's result to the level around it; true when that
    // level ends too.
    bool hand_up(ScanResult &result) {
        Level &parent = levels_.back();
        if (parent.depth == 0) {
            // The call's own argument list is complete: the outermost level
            // stops where it met the "(".
            for (std::u32string &arg : result.args)
                parent.args.push_back(std::move(arg));
            i_ = parent.open_at;
            return true;
        }
        parent.pending += result.group;
        i_ = result.pos + 1;
        parent.previous = U'(';
        return false;
    }

    std::u32string text_;
    const LineSource &next_line_;
    std::vector<Level> levels_;
    std::size_t i_;
    bool closed_group_ = false;  // the innermost level ended at the ")" of a nested group
};

}  // namespace

ScanResult scan_call_args(std::u32string text, const LineSource &next_line, std::size_t offset,
                          unsigned depth) {
    return CallScan(std::move(text), next_line, offset, depth).run();
}

}  // namespace korvo::text
