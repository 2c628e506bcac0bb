/*
 * Hands out lines as views into one buffer that is refilled in place. next searches for a line
 * feed from scanned_, and when none is found it calls refill, which moves the unfinished line to
 * the front and appends new bytes. Throughout, begin_ <= scanned_ <= end_: the line starts at
 * begin_, and bytes before scanned_ hold no unreported line feed.
 */
#include "text/line_reader.hpp"

#include <cstdint>
#include <cstring>

namespace korvo::text {

LineReader::LineReader(Fill fill, std::size_t block_size) : fill_(std::move(fill)), buffer_(block_size) {}

bool LineReader::refill() {
    if (ended_)
        return false;
    // Keep the unfinished line at the front; grow when it fills the buffer.
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        // scanned_ shifts with the data, so a long line is not searched again from its start after
        // each block.
        scanned_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size())
        buffer_.resize(buffer_.size() * 2);
    std::size_t got = fill_(buffer_.data() + end_, buffer_.size() - end_);
    if (got == 0) {
        ended_ = true;
        return false;
    }
    end_ += got;
    return true;
}

bool LineReader::next(std::string_view &line) {
    for (;;) {
        const char *start = buffer_.data() + scanned_;
        const void *feed = scanned_ < end_ ? std::memchr(start, '\n', end_ - scanned_) : nullptr;
        if (feed) {
            std::size_t stop = static_cast<std::size_t>(static_cast<const char *>(feed) - buffer_.data()) + 1;
            line = std::string_view(buffer_.data() + begin_, stop - begin_);
            begin_ = scanned_ = stop;
            ++lines_;
            return true;
        }
        scanned_ = end_;
        if (!refill()) {
            // Leftover bytes form the last line; the call after that finds begin_ == end_.
            if (begin_ == end_)
                return false;
            line = std::string_view(buffer_.data() + begin_, end_ - begin_);
            begin_ = scanned_ = end_;
            ++lines_;
            return true;
        }
    }
}

}  // namespace korvo::text
