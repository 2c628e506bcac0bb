// Decides whether a byte stream reads as gzip data, looking at no more than a
// bounded prefix of it.
//
// The verdict follows what reading the first line through a gzip reader
// would do: empty input is gzip data with no members; otherwise the data must
// start with the gzip magic and decompress without error up to its first line
// feed (later members, after optional zero padding, count too). A prefix that
// has decompressed cleanly up to the limit without a line feed is taken as
// gzip data, so the probe never needs more than `limit` bytes.
#pragma once
#include <cstddef>
#include <memory>

#include "io/inflater.hpp"

namespace korvo::io {

// How much of a stream the probe looks at, at most.
inline constexpr std::size_t GZIP_PROBE_LIMIT = 64 * 1024;

class GzipProbe {
public:
    enum class Verdict { Undecided, Gzip, NotGzip };

    explicit GzipProbe(std::size_t limit = GZIP_PROBE_LIMIT);
    ~GzipProbe();
    GzipProbe(const GzipProbe &) = delete;
    GzipProbe &operator=(const GzipProbe &) = delete;

    // Takes the next bytes of the stream. Once a verdict is reached, later
    // calls return it without looking at their bytes.
    Verdict feed(const unsigned char *data, std::size_t size);
    // The stream has ended.
    Verdict finish();

    Verdict verdict() const { return verdict_; }
    // How many more bytes the probe wants before it decides on its own.
    std::size_t wanted() const;

private:
    Verdict decide(Verdict verdict);
    Verdict member_start(const unsigned char *&data, std::size_t &size);
    Verdict inflate(const unsigned char *&data, std::size_t &size);

    std::size_t limit_;
    std::size_t seen_ = 0;
    Verdict verdict_ = Verdict::Undecided;
    // Between members: zero padding is skipped, then a magic is expected.
    bool in_member_ = false;
    bool first_member_ = true;
    unsigned char magic_[2] = {0, 0};
    std::size_t magic_size_ = 0;
    std::unique_ptr<Inflater> inflater_;
    std::unique_ptr<unsigned char[]> scratch_;
};

}  // namespace korvo::io
