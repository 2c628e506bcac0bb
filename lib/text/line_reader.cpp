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
            if (begin_ == end_)
                return false;
            line = std::string_view(buffer_.data() + begin_, end_ - begin_);
            begin_ = scanned_ = end_;
            ++lines_;
            return true;
        }
    }
}

bool valid_utf8(std::string_view bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        // Runs of ASCII, eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ULL)
                break;
            p += 8;
        }
        if (p == end)
            break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t need;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= need)
            return false;
        if (p[1] < low || p[1] > high)
            return false;
        for (std::size_t k = 2; k <= need; ++k)
            if (p[k] < 0x80 || p[k] > 0xBF)
                return false;
        p += need + 1;
    }
    return true;
}

}  // namespace korvo::text
