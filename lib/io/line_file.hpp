// A file read as byte lines at memory speed: opened by path, read in large
// blocks, decompressed when its content is gzip data (decided as the gzip
// probe decides, whatever the name), and cut at "\n".
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "progress/read_ahead.hpp"

namespace korvo::io {

// A failed open or read, with the path it concerns.
struct FileError : std::system_error {
    FileError(int error, std::string path_)
        : std::system_error(error, std::generic_category(), path_), path(std::move(path_)) {}
    std::string path;
};

// Gzip data that cannot be decompressed; `truncated` when it ends inside a
// member.
struct GzipDataError : std::runtime_error {
    GzipDataError(const std::string &what, bool truncated_) : std::runtime_error(what), truncated(truncated_) {}
    bool truncated;
};

class LineFile {
public:
    // Called while the file keeps the reader waiting (an open or a read of
    // a pipe or FIFO with nothing to give), about every tenth of a second and
    // after a signal; it may throw to stop the wait.
    using WaitCheck = std::function<void()>;

    // Opens and probes the file; throws FileError.
    explicit LineFile(std::string path, WaitCheck wait_check = {});
    ~LineFile();
    LineFile(const LineFile &) = delete;
    LineFile &operator=(const LineFile &) = delete;

    // The next line, its "\n" included when it has one (the last line of a
    // file may lack it); false at the end of the content. The view stays
    // valid until the next call.
    bool next_line(std::string_view &line);

    const std::string &path() const { return path_; }
    bool gzip() const { return gzip_; }
    // Bytes taken from the file on disk so far, and its size on disk (-1
    // when it has none, as a pipe).
    std::uint64_t raw_position() const { return raw_position_; }
    std::int64_t raw_size() const { return raw_size_; }

private:
    struct Inflater;

    // Reads more content into the read-ahead; false at the end.
    bool fill();
    std::size_t read_raw(char *into, std::size_t size);
    std::size_t inflate_into(char *into, std::size_t size);

    // Waits until the file has something to read, calling the check.
    void await_input();

    std::string path_;
    WaitCheck wait_check_;
    int fd_ = -1;
    bool gzip_ = false;
    bool raw_end_ = false;
    bool content_end_ = false;
    std::uint64_t raw_position_ = 0;
    std::int64_t raw_size_ = -1;
    // Raw bytes read but not consumed yet: the probed prefix, then the
    // compressed input.
    std::string raw_;
    std::size_t raw_begin_ = 0;
    std::unique_ptr<Inflater> inflater_;
    progress::ReadAhead lines_;
};

}  // namespace korvo::io
