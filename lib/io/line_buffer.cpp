#include "io/line_buffer.hpp"

#include <cstring>

namespace korvo::io {

std::string_view LineBuffer::take(size_t n) {
    if (n > held())
        n = held();
    std::string_view part(data_.data() + begin_, n);
    begin_ += n;
    return part;
}

char *LineBuffer::room(size_t &size) {
    if (begin_ == end_) {
        begin_ = end_ = scanned_ = 0;
    } else if (begin_ > 0 && data_.size() - end_ < block_size_) {
        // Move the unfinished line to the front; what is handed out lives in
        // host objects by now, never in this buffer.
        std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        scanned_ = scanned_ > begin_ ? scanned_ - begin_ : 0;
        begin_ = 0;
    }
    if (data_.size() - end_ < block_size_)
        data_.resize(end_ + block_size_);
    size = data_.size() - end_;
    filling_ = true;
    return data_.data() + end_;
}

bool LineBuffer::filled(size_t n) {
    filling_ = false;
    if (cleared_while_filling_) {
        cleared_while_filling_ = false;
        release();
        return false;
    }
    end_ += n;
    return true;
}

void LineBuffer::clear() {
    begin_ = end_ = scanned_ = 0;
    // The stream may still be writing into the room.
    if (filling_)
        cleared_while_filling_ = true;
    else
        release();
}

void LineBuffer::release() { std::vector<char>().swap(data_); }

}  // namespace korvo::io
