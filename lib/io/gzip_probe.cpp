#include "io/gzip_probe.hpp"

#include <cstring>
#include <new>

namespace korvo::io {

namespace {
constexpr unsigned char GZIP_MAGIC[2] = {0x1f, 0x8b};
constexpr std::size_t SCRATCH_SIZE = 16 * 1024;
}  // namespace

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
    scratch_.reset();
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
    if (!inflater_) {
        inflater_ = std::make_unique<Inflater>();
        scratch_ = std::make_unique<unsigned char[]>(SCRATCH_SIZE);
    } else {
        inflater_->restart();
    }
    in_member_ = true;
    // The inflater parses the whole header, magic included.
    const unsigned char *magic = magic_;
    std::size_t magic_size = 2;
    return inflate(magic, magic_size);
}

GzipProbe::Verdict GzipProbe::inflate(const unsigned char *&data, std::size_t &size) {
    for (;;) {
        unsigned char *out = scratch_.get();
        std::size_t room = SCRATCH_SIZE;
        const std::size_t given = size;
        bool member_end = false, damaged = false;
        try {
            member_end = inflater_->inflate(data, size, out, room);
        } catch (const GzipError &) {
            damaged = true;
        }
        // A line end inflated before the fault still counts: the first line
        // reads well.
        const std::size_t produced = SCRATCH_SIZE - room;
        if (produced && std::memchr(scratch_.get(), '\n', produced))
            return Verdict::Gzip;
        if (damaged)
            return Verdict::NotGzip;
        if (member_end) {
            in_member_ = false;
            first_member_ = false;
            magic_size_ = 0;
            return Verdict::Undecided;
        }
        // Everything given is taken and zlib holds no more output (or it
        // could take nothing more).
        if ((size == 0 && room != 0) || (size == given && !produced)) {
            data += size;
            size = 0;
            return Verdict::Undecided;
        }
    }
}

}  // namespace korvo::io
