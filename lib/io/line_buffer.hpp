// Bytes read from a stream in large blocks and handed out line by line, so
// that reading a line costs a scan of memory instead of a call into the
// stream. The line source fills one from a file; the progress readers fill
// theirs from host streams.
#pragma once
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace korvo::io {

class LineBuffer {
public:
    explicit LineBuffer(size_t block_size) : block_size_(block_size) {}

    size_t held() const { return end_ - begin_; }

    // The next line held whole, its "\n" included, consumed; false when the
    // held bytes contain no line end (more must be read, or at the end of
    // input, take() hands out the rest).
    bool next_line(std::string_view &line) {
        size_t from = scanned_ > begin_ ? scanned_ : begin_;
        const void *found = from < end_ ? std::memchr(data_.data() + from, '\n', end_ - from) : nullptr;
        if (!found) {
            scanned_ = end_;
            return false;
        }
        size_t stop = static_cast<size_t>(static_cast<const char *>(found) - data_.data()) + 1;
        line = std::string_view(data_.data() + begin_, stop - begin_);
        begin_ = stop;
        return true;
    }

    // Up to `n` held bytes, consumed.
    std::string_view take(size_t n);

    // Room at the end of the held bytes for at least one block; a line longer
    // than a block makes the buffer grow instead of being cut. The room stays
    // in place until filled() ends the filling, whatever runs meanwhile; no
    // other room may be asked for before that.
    char *room(size_t &size);
    // `n` bytes were written into room() (0 when the filling failed). False
    // when the buffer was cleared meanwhile: the bytes are dropped with it.
    bool filled(size_t n);
    bool filling() const { return filling_; }

    // Forgets everything held and releases the memory; while a room is being
    // filled, only once the filling ends.
    void clear();

private:
    void release();

    size_t block_size_;
    std::vector<char> data_;
    size_t begin_ = 0;
    size_t end_ = 0;
    // Held bytes before this offset are known to hold no "\n", so a long line
    // is scanned once however many blocks it spans.
    size_t scanned_ = 0;
    bool filling_ = false;
    bool cleared_while_filling_ = false;
};

}  // namespace korvo::io
