// Bytes read from a stream in large blocks and handed out line by line, so
// that reading a line costs a scan of memory instead of a call into the
// stream.
#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

namespace korvo::progress {

class ReadAhead {
public:
    explicit ReadAhead(size_t block_size) : block_size_(block_size) {}

    size_t held() const { return end_ - begin_; }

    // The next line held whole, its "\n" included, consumed; false when the
    // held bytes contain no line end (more must be read, or at the end of
    // input, take() hands out the rest).
    bool next_line(std::string_view &line);

    // Up to `n` held bytes, consumed.
    std::string_view take(size_t n);

    // Room at the end of the held bytes for at least one block; a line longer
    // than a block makes the buffer grow instead of being cut.
    char *room(size_t &size);
    // `n` bytes were written into room().
    void filled(size_t n) { end_ += n; }

    // Forgets everything held and releases the memory.
    void clear();

private:
    size_t block_size_;
    std::vector<char> data_;
    size_t begin_ = 0;
    size_t end_ = 0;
    // Held bytes before this offset are known to hold no "\n", so a long line
    // is scanned once however many blocks it spans.
    size_t scanned_ = 0;
};

}  // namespace korvo::progress
