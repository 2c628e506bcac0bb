#include "io/inflater.hpp"

#include <zlib.h>

#include "io/zlib_memory.hpp"

namespace korvo::io {

struct Inflater::Stream {
    z_stream z{};
    ZlibMemory memory;
    Stream() {
        memory.serve(z);
        // 16 + MAX_WBITS: gzip members only, their CRC and length checked.
        if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
            memory.refused();
    }
    ~Stream() { inflateEnd(&z); }
};

namespace {

// The host gzip reader's error for what zlib reports.
[[noreturn]] void fail(int status, const char *zlib_message, const ZlibMemory &memory) {
    if (status == Z_MEM_ERROR)
        memory.refused();
    const std::string message = zlib_message ? zlib_message : "invalid data";
    if (status != Z_DATA_ERROR)
        throw GzipError(GzipError::Kind::ZlibError, "Error " + std::to_string(status) + " while decompressing data",
                        zlib_message ? zlib_message : "decompression failed");
    if (message == "incorrect data check")
        throw GzipError(GzipError::Kind::BadGzipFile, "CRC check failed", message);
    if (message == "incorrect length check")
        throw GzipError(GzipError::Kind::BadGzipFile, "Incorrect length of data produced", message);
    if (message.rfind("unknown compression method", 0) == 0 || message.rfind("incorrect header", 0) == 0)
        throw GzipError(GzipError::Kind::BadGzipFile, "Unknown compression method", message);
    throw GzipError(GzipError::Kind::ZlibError, "Error -3 while decompressing data: " + message, message);
}

}  // namespace

Inflater::Inflater() : stream_(std::make_unique<Stream>()) {}

Inflater::~Inflater() = default;

void Inflater::restart() {
    if (inflateReset(&stream_->z) != Z_OK)
        throw GzipError(GzipError::Kind::ZlibError, "Error -2 while decompressing data", "cannot restart decompression");
}

bool Inflater::inflate(const unsigned char *&in, std::size_t &in_size, unsigned char *&out, std::size_t &out_size) {
    z_stream &z = stream_->z;
    z.next_in = const_cast<unsigned char *>(in);
    z.avail_in = static_cast<uInt>(in_size);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(out_size);
    const int status = ::inflate(&z, Z_NO_FLUSH);
    in += in_size - z.avail_in;
    in_size = z.avail_in;
    out += out_size - z.avail_out;
    out_size = z.avail_out;
    if (status == Z_STREAM_END)
        return true;
    // Z_BUF_ERROR: no progress was possible, more input or room is wanted.
    if (status != Z_OK && status != Z_BUF_ERROR)
        fail(status, z.msg, stream_->memory);
    return false;
}

}  // namespace korvo::io
