// Lines out of a stream of bytes, in the manner of a file piece: the bytes
// come in large blocks, from a file opened by path (inflated when its
// content is gzip data, decided as the gzip probe decides, whatever the
// name) or from any reader, and each line is a view into the block, with its
// "\n" when it has one, valid until the next call. A regular file is read
// up to the size it had when opened, and one that ends before that size
// throws FileChanged (opened_size.hpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "io/block_source.hpp"
#include "io/file_probe.hpp"
#include "io/inflater.hpp"
#include "io/line_buffer.hpp"
#include "io/opened_size.hpp"

namespace korvo::io {

// A failed open or read, with the path it concerns.
struct FileError : std::system_error {
    FileError(int error, std::string path_)
        : std::system_error(error, std::generic_category(), path_), path(std::move(path_)) {}
    std::string path;
};

class LineSource {
public:
    static constexpr std::size_t BLOCK = std::size_t(1) << 20;

    // Lines of what `fill` gives.
    explicit LineSource(BlockSource fill, std::size_t block_size = BLOCK);
    // Lines of the file at `path`; opens and probes it, throws FileError.
    // While a pipe or FIFO keeps the reader waiting (for its writer, or for
    // data), `waits->check()` is called about every tenth of a second and
    // after a signal; it may throw to end the wait.
    explicit LineSource(std::string path, std::size_t block_size = BLOCK, ProgressHook *waits = nullptr);
    ~LineSource();
    LineSource(LineSource &&) noexcept;
    LineSource &operator=(LineSource &&) noexcept;

    // The next line, or false at the end. The last line may lack its "\n";
    // an empty stream has no line. Damaged gzip data throws GzipError (with
    // the path of a source opened by path), a failed read FileError, a file
    // cut while it is read FileChanged.
    bool next(std::string_view &line);

    // The next block of bytes as read, lines cut anywhere, or false at the
    // end: for a reader that cuts the lines itself, which then uses this
    // alone (lines() does not count them).
    bool next_block(std::string_view &block);

    // Counts the lines of the bytes held and reads one more block, without
    // handing lines out (a last line without "\n" is counted at the end);
    // false once the end is reached. Faster than next() when only the
    // number of lines matters; once begun, the lines are only counted.
    bool skip_block();

    // Lines handed out (or counted) so far.
    std::uint64_t lines() const { return lines_; }

    // Of a source opened by path: the path, whether it is gzip data, the
    // bytes taken from the file on disk so far and its size on disk (-1 when
    // it has none, as a pipe).
    const std::string &path() const;
    bool gzip() const;
    std::uint64_t raw_position() const;
    std::int64_t raw_size() const;

private:
    // Reads the next block into the buffer; at the end of the input, ended_.
    void refill();
    struct File;

    BlockSource fill_;
    std::unique_ptr<File> file_;
    LineBuffer buffer_;
    bool ended_ = false;
    // The bytes counted by skip_block() end inside a line.
    bool skipped_into_line_ = false;
    std::uint64_t lines_ = 0;
};

}  // namespace korvo::io
