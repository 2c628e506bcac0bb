// Lines out of a stream of byte blocks: each line is a view into the
// reader's buffer, with its line feed when it has one, valid until the next
// call. A line longer than the buffer grows it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace korvo::text {

class LineReader {
public:
    // Writes up to `capacity` bytes at `into`, returns how many; 0 at the end.
    using Fill = std::function<std::size_t(char *into, std::size_t capacity)>;

    explicit LineReader(Fill fill, std::size_t block_size = std::size_t(1) << 20);

    // The next line, or false at the end of the stream. The last line may
    // lack a line feed; an empty read never yields a line.
    bool next(std::string_view &line);

    // Lines handed out so far.
    std::uint64_t lines() const { return lines_; }

private:
    bool refill();

    Fill fill_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0, scanned_ = 0;
    bool ended_ = false;
    std::uint64_t lines_ = 0;
};

}  // namespace korvo::text
