// A byte stream read by its content, whatever its name: gzip data (as the
// gzip probe decides) comes out decompressed, anything else as it is. Only
// the bytes the decision needs are read ahead, so pipes and FIFOs work too.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "io/block_source.hpp"
#include "io/gzip_stream.hpp"

namespace korvo::io {

class ContentSource {
public:
    // The content of the raw bytes of `raw`; `path` names the file they come
    // from in a GzipError.
    explicit ContentSource(BlockSource raw, std::string path = {});

    // Up to `capacity` bytes of content; 0 at the end. Decompression
    // failures are thrown as GzipError.
    std::size_t read(char *into, std::size_t capacity);

private:
    void decide();
    // Raw bytes: first those the probe took, then the stream's own.
    std::size_t raw_read(char *into, std::size_t capacity);

    BlockSource raw_;
    std::string path_;
    bool decided_ = false;
    std::string prefix_;
    std::size_t prefix_at_ = 0;
    bool ended_ = false;
    std::unique_ptr<GzipStream> gzip_;
};

}  // namespace korvo::io
