// Decompression of gzip data read in blocks from a raw stream, member after
// member, as the host's gzip reader does it: zero bytes between members are
// skipped, each member's CRC and length are checked, and a stream that ends
// inside a member is an error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/block_source.hpp"
#include "io/inflater.hpp"

namespace korvo::io {

class GzipStream {
public:
    // Inflates the raw bytes of `fill`.
    explicit GzipStream(BlockSource fill, std::size_t block_size = std::size_t(1) << 20);
    ~GzipStream();
    GzipStream(const GzipStream &) = delete;
    GzipStream &operator=(const GzipStream &) = delete;

    // Up to `capacity` decompressed bytes; 0 at the end of the data.
    std::size_t read(char *into, std::size_t capacity);
    // Raw bytes taken from the stream so far.
    std::uint64_t raw_position() const { return raw_position_; }

private:
    bool more_input();
    bool start_member();

    BlockSource fill_;
    std::vector<unsigned char> input_;
    std::size_t at_ = 0, end_ = 0;
    std::uint64_t raw_position_ = 0;
    bool raw_ended_ = false;
    bool in_member_ = false;
    bool finished_ = false;
    Inflater inflater_;
};

}  // namespace korvo::io
