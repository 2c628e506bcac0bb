// The one zlib inflater of the library: gzip members, one after another,
// each header, deflate stream and trailer (CRC and length) checked. The gzip
// stream, the gzip probe and the line source all inflate through it.
#pragma once
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace korvo::io {

// Damaged gzip data, with the host gzip reader's text; `kind` names the
// host exception that reader raises, and `detail` is zlib's own word for the
// fault ("incorrect header check" for a member without the gzip magic).
// `path` is the file the data came from, set by the reader that knows it
// (empty where none does), so that the message can name it.
struct GzipError : std::runtime_error {
    enum class Kind { BadGzipFile, EOFError, ZlibError };
    Kind kind;
    std::string detail;
    std::string path;
    GzipError(Kind k, const std::string &message, std::string detail_ = {})
        : std::runtime_error(message), kind(k), detail(std::move(detail_)) {}
};

// The text the host gzip reader gives for data that ends inside a member.
inline constexpr char GZIP_TRUNCATED[] = "Compressed file ended before the end-of-stream marker was reached";

class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // Starts the next member; its header is the next input.
    void restart();

    // Inflates from `in` into `out`, moving both past what was consumed and
    // produced; stops when the input is used up, the output is full or the
    // member ends (true). Throws GzipError on damaged data.
    bool inflate(const unsigned char *&in, std::size_t &in_size, unsigned char *&out, std::size_t &out_size);

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

}  // namespace korvo::io
