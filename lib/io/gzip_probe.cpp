#include "io/gzip_probe.hpp"

#include <zlib.h>

#include <cstring>
#include <new>

namespace korvo::io {

namespace {
constexpr unsigned char GZIP_MAGIC[2] = {0x1f, 0x8b};
constexpr std::size_t SCRATCH_SIZE = 16 * 1024;
}  // namespace

struct GzipProbe::Inflater {
    z_stream stream{};
    unsigned char scratch[SCRATCH_SIZE];

    Inflater() {
        // 16 + MAX_WBITS: a gzip wrapper only, header and trailer checked.
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
            throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&stream); }
};

GzipProbe::GzipProbe(std::size_t limit) : limit_(limit) {}

GzipProbe::~GzipProbe() = default;

std::size_t GzipProbe::wanted() const {
    if (verdict_ != Verdict::Undecided)
        return 0;
    return limit_ > seen_ ? limit_ - seen_ : 0;
}

GzipProbe::Verdict GzipProbe::decide(Verdict verdict) {
    verdict_ = verdict;
    inflater_.reset();
    return verdict;
}

GzipProbe::Verdict GzipProbe::feed(const unsigned char *data, std::size_t size) {
    if (verdict_ != Verdict::Undecided)
        return verdict_;
    seen_ += size;
    while (size > 0) {
        Verdict verdict = in_member_ ? inflate(data, size) : member_start(data, size);
        if (verdict != Verdict::Undecided)
            return decide(verdict);
    }
    if (seen_ >= limit_)
        return decide(Verdict::Gzip);
    return Verdict::Undecided;
}

GzipProbe::Verdict GzipProbe::finish() {
    if (verdict_ != Verdict::Undecided)
        return verdict_;
    // Ending between members (or before the first) is a clean end; ending
    // inside a magic or a member is truncated data.
    return decide(!in_member_ && magic_size_ == 0 ? Verdict::Gzip : Verdict::NotGzip);
}

GzipProbe::Verdict GzipProbe::member_start(const unsigned char *&data, std::size_t &size) {
    if (!first_member_ && magic_size_ == 0) {
        while (size > 0 && *data == 0) {
            ++data;
            --size;
        }
    }
    while (size > 0 && magic_size_ < 2) {
        magic_[magic_size_++] = *data++;
        --size;
    }
    if (magic_size_ < 2)
        return Verdict::Undecided;
    if (std::memcmp(magic_, GZIP_MAGIC, 2) != 0)
        return Verdict::NotGzip;
    if (!inflater_)
        inflater_ = std::make_unique<Inflater>();
    else if (inflateReset(&inflater_->stream) != Z_OK)
        return Verdict::NotGzip;
    in_member_ = true;
    // The inflater parses the whole header, magic included.
    const unsigned char *magic = magic_;
    std::size_t magic_size = 2;
    return inflate(magic, magic_size);
}

GzipProbe::Verdict GzipProbe::inflate(const unsigned char *&data, std::size_t &size) {
    z_stream &stream = inflater_->stream;
    stream.next_in = const_cast<unsigned char *>(data);
    stream.avail_in = static_cast<uInt>(size);
    for (;;) {
        stream.next_out = inflater_->scratch;
        stream.avail_out = SCRATCH_SIZE;
        int rc = ::inflate(&stream, Z_NO_FLUSH);
        std::size_t produced = SCRATCH_SIZE - stream.avail_out;
        if (produced && std::memchr(inflater_->scratch, '\n', produced))
            return Verdict::Gzip;
        if (rc == Z_STREAM_END) {
            std::size_t consumed = size - stream.avail_in;
            data += consumed;
            size -= consumed;
            in_member_ = false;
            first_member_ = false;
            magic_size_ = 0;
            return Verdict::Undecided;
        }
        if (rc == Z_BUF_ERROR || (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0))
            break;
        if (rc != Z_OK)
            return Verdict::NotGzip;
    }
    data += size;
    size = 0;
    return Verdict::Undecided;
}

}  // namespace korvo::io
