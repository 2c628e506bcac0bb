#include "io/inflater.hpp"

#include <zlib.h>

#include <cstdio>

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

// The host gzip reader's text for a member whose data has another CRC than
// its trailer records: the recorded one (the four bytes zlib read last,
// when they came in this read) and the computed one.
std::string crc_failure(const unsigned char *read_end, std::size_t read, unsigned long computed) {
    if (read < 4)
        return "CRC check failed";
    unsigned long recorded = 0;
    for (int k = 1; k <= 4; ++k)
        recorded = recorded << 8 | read_end[-k];
    char text[64];
    std::snprintf(text, sizeof text, "CRC check failed 0x%lx != 0x%lx", recorded, computed);
    return text;
}

// The host gzip reader's error for what zlib reports; `read` bytes ending
// at `read_end` were taken by the call that failed.
[[noreturn]] void fail(const z_stream &z, int status, const ZlibMemory &memory, const unsigned char *read_end,
                       std::size_t read) {
    if (status == Z_MEM_ERROR)
        memory.refused();
    const char *zlib_message = z.msg;
    const std::string message = zlib_message ? zlib_message : "invalid data";
    if (status != Z_DATA_ERROR)
        throw GzipError(GzipError::Kind::ZlibError, "Error " + std::to_string(status) + " while decompressing data",
                        zlib_message ? zlib_message : "decompression failed");
    if (message == "incorrect data check")
        throw GzipError(GzipError::Kind::BadGzipFile, crc_failure(read_end, read, z.adler), message);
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
    const std::size_t read = in_size - z.avail_in;
    in += read;
    in_size = z.avail_in;
    out += out_size - z.avail_out;
    out_size = z.avail_out;
    if (status == Z_STREAM_END)
        return true;
    // Z_BUF_ERROR: no progress was possible, more input or room is wanted.
    if (status != Z_OK && status != Z_BUF_ERROR)
        fail(z, status, stream_->memory, in, read);
    return false;
}

}  // namespace korvo::io
