#include "io/gzip_stream.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace korvo::io {

struct GzipStream::Inflater {
    z_stream z{};
    Inflater() {
        // 16 + window bits: one gzip member, header and trailer checked.
        if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
            throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&z); }
};

GzipStream::GzipStream(Fill fill, std::size_t block_size)
    : fill_(std::move(fill)), input_(block_size), inflater_(std::make_unique<Inflater>()) {}

GzipStream::~GzipStream() = default;

bool GzipStream::more_input() {
    if (raw_ended_)
        return false;
    std::size_t got = fill_(input_.data(), input_.size());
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
    if (have < 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
        if (have < 2)
            throw GzipError(GzipError::Kind::EOFError, "Compressed file ended before the end-of-stream marker was reached");
        char text[64];
        std::snprintf(text, sizeof text, "Not a gzipped file (b'\\x%02x\\x%02x')", magic[0], magic[1]);
        throw GzipError(GzipError::Kind::BadGzipFile, text);
    }
    inflateReset(&inflater_->z);
    // Hand the magic back to zlib, which parses the whole header.
    static const unsigned char MAGIC[2] = {0x1f, 0x8b};
    z_stream &z = inflater_->z;
    z.next_in = const_cast<unsigned char *>(MAGIC);
    z.avail_in = 2;
    unsigned char none;
    z.next_out = &none;
    z.avail_out = 0;
    int status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_BUF_ERROR)
        throw GzipError(GzipError::Kind::BadGzipFile, "Not a gzipped file");
    in_member_ = true;
    return true;
}

std::size_t GzipStream::read(char *into, std::size_t capacity) {
    z_stream &z = inflater_->z;
    std::size_t produced = 0;
    while (produced < capacity && !finished_) {
        if (!in_member_ && !start_member()) {
            finished_ = true;
            break;
        }
        if (at_ == end_ && !more_input())
            throw GzipError(GzipError::Kind::EOFError, "Compressed file ended before the end-of-stream marker was reached");
        z.next_in = input_.data() + at_;
        z.avail_in = static_cast<uInt>(end_ - at_);
        z.next_out = reinterpret_cast<unsigned char *>(into + produced);
        z.avail_out = static_cast<uInt>(capacity - produced);
        int status = inflate(&z, Z_NO_FLUSH);
        at_ = end_ - z.avail_in;
        produced = capacity - z.avail_out;
        if (status == Z_STREAM_END) {
            in_member_ = false;
        } else if (status == Z_DATA_ERROR) {
            std::string message = z.msg ? z.msg : "invalid data";
            if (message == "incorrect data check")
                throw GzipError(GzipError::Kind::BadGzipFile, "CRC check failed");
            if (message == "incorrect length check")
                throw GzipError(GzipError::Kind::BadGzipFile, "Incorrect length of data produced");
            if (message.rfind("unknown compression method", 0) == 0 || message.rfind("incorrect header", 0) == 0)
                throw GzipError(GzipError::Kind::BadGzipFile, "Unknown compression method");
            throw GzipError(GzipError::Kind::ZlibError, "Error -3 while decompressing data: " + message);
        } else if (status == Z_MEM_ERROR) {
            throw std::bad_alloc();
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            throw GzipError(GzipError::Kind::ZlibError, "Error " + std::to_string(status) + " while decompressing data");
        }
    }
    return produced;
}

}  // namespace korvo::io
