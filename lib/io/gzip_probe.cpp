/*
 * Compares input with the magic one byte at a time, keeping its place in seen_, so the two bytes
 * may arrive in separate feed calls.
 */
#include "io/gzip_probe.hpp"

namespace korvo::io {

namespace {
constexpr unsigned char GZIP_MAGIC[2] = {0x1f, 0x8b};
}  // namespace

std::size_t GzipProbe::wanted() const { return verdict_ == Verdict::Undecided ? sizeof GZIP_MAGIC - seen_ : 0; }

GzipProbe::Verdict GzipProbe::feed(const unsigned char *data, std::size_t size) {
    for (; size > 0 && verdict_ == Verdict::Undecided; ++data, --size) {
        if (*data != GZIP_MAGIC[seen_++])
            verdict_ = Verdict::NotGzip;
        else if (seen_ == sizeof GZIP_MAGIC)
            verdict_ = Verdict::Gzip;
    }
    return verdict_;
}

GzipProbe::Verdict GzipProbe::finish() {
    // A lone 0x1f leaves seen_ at 1 and so ends as NotGzip.
    if (verdict_ == Verdict::Undecided)
        verdict_ = seen_ == 0 ? Verdict::Gzip : Verdict::NotGzip;
    return verdict_;
}

}  // namespace korvo::io
