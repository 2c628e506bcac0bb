/*
 * Hands out a stream's content, unpacking gzip on the way. The first read() calls decide(), which
 * buffers raw bytes in prefix_ until the probe has a verdict. From then on raw_read() replays
 * those bytes before touching the source again, either straight to the caller or as the input of
 * the gzip stream.
 */
#include "io/content_source.hpp"

#include <algorithm>
#include <cstring>

#include "io/gzip_probe.hpp"

namespace korvo::io {

ContentSource::ContentSource(BlockSource raw, std::string path) : raw_(std::move(raw)), path_(std::move(path)) {}

void ContentSource::decide() {
    GzipProbe probe;
    while (probe.verdict() == GzipProbe::Verdict::Undecided) {
        const std::size_t have = prefix_.size(), wanted = probe.wanted();
        prefix_.resize(have + wanted);
        const std::size_t got = raw_(prefix_.data() + have, wanted);
        // A short read is kept at its true length: if 10 bytes were wanted and 3 came, prefix_
        // grows by 3.
        prefix_.resize(have + got);
        if (got == 0) {
            ended_ = true;
            probe.finish();
        } else {
            probe.feed(reinterpret_cast<const unsigned char *>(prefix_.data() + have), got);
        }
    }
    decided_ = true;
    if (probe.verdict() == GzipProbe::Verdict::Gzip)
        gzip_ = std::make_unique<GzipStream>(
            [this](char *into, std::size_t capacity) { return raw_read(into, capacity); });
}

std::size_t ContentSource::raw_read(char *into, std::size_t capacity) {
    if (prefix_at_ < prefix_.size()) {
        const std::size_t n = std::min(capacity, prefix_.size() - prefix_at_);
        std::memcpy(into, prefix_.data() + prefix_at_, n);
        prefix_at_ += n;
        if (prefix_at_ == prefix_.size()) {
            // Swapping with an empty string gives the buffer back, which clear() need not do.
            std::string().swap(prefix_);
            prefix_at_ = 0;
        }
        return n;
    }
    // Once the probe has met the end, the source is not asked again.
    return ended_ ? 0 : raw_(into, capacity);
}

std::size_t ContentSource::read(char *into, std::size_t capacity) {
    if (!decided_)
        decide();
    if (!gzip_)
        return raw_read(into, capacity);
    try {
        return gzip_->read(into, capacity);
    } catch (GzipError &error) {
        if (error.path.empty())
            error.path = path_;
        throw;
    }
}

}  // namespace korvo::io
