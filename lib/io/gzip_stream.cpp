#include "io/gzip_stream.hpp"

#include <cstdio>

namespace korvo::io {

GzipStream::GzipStream(BlockSource fill, std::size_t block_size) : fill_(std::move(fill)), input_(block_size) {}

GzipStream::~GzipStream() = default;

bool GzipStream::more_input() {
    if (raw_ended_)
        return false;
    std::size_t got = fill_(reinterpret_cast<char *>(input_.data()), input_.size());
    if (got == 0) {
        raw_ended_ = true;
        return false;
    }
    at_ = 0;
    end_ = got;
    raw_position_ += got;
    return true;
}

// Between members: skips zero bytes, then wants the magic or the end.
bool GzipStream::start_member() {
    for (;;) {
        while (at_ < end_ && input_[at_] == 0)
            ++at_;
        if (at_ < end_)
            break;
        if (!more_input())
            return false;
    }
    unsigned char magic[2];
    std::size_t have = 0;
    while (have < 2) {
        if (at_ == end_ && !more_input())
            break;
        magic[have++] = input_[at_++];
    }
    if (have < 2)
        throw GzipError(GzipError::Kind::EOFError, GZIP_TRUNCATED);
    if (magic[0] != 0x1f || magic[1] != 0x8b) {
        char text[64];
        std::snprintf(text, sizeof text, "Not a gzipped file (b'\\x%02x\\x%02x')", magic[0], magic[1]);
        throw GzipError(GzipError::Kind::BadGzipFile, text, "incorrect header check");
    }
    inflater_.restart();
    // Hand the magic back to zlib, which parses the whole header.
    const unsigned char *in = magic;
    std::size_t in_size = 2;
    unsigned char none;
    unsigned char *out = &none;
    std::size_t out_size = 0;
    inflater_.inflate(in, in_size, out, out_size);
    in_member_ = true;
    return true;
}

std::size_t GzipStream::read(char *into, std::size_t capacity) {
    auto *out = reinterpret_cast<unsigned char *>(into);
    std::size_t room = capacity;
    while (room > 0 && !finished_) {
        if (!in_member_ && !start_member()) {
            finished_ = true;
            break;
        }
        if (at_ == end_ && !more_input())
            throw GzipError(GzipError::Kind::EOFError, GZIP_TRUNCATED);
        const unsigned char *in = input_.data() + at_;
        std::size_t in_size = end_ - at_;
        const bool member_end = inflater_.inflate(in, in_size, out, room);
        at_ = end_ - in_size;
        if (member_end)
            in_member_ = false;
        // What is inflated goes out before more input is read, so that the
        // data before a fault further on is delivered before the fault.
        if (room < capacity)
            break;
    }
    return capacity - room;
}

}  // namespace korvo::io
