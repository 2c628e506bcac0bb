// A file that changes while it is read. A regular file is read up to the
// size it had when it was opened: one that grows meanwhile gives what it
// held then, and one that ends before that size was cut while it was read,
// which fails the reading with FileChanged, "file changed as we read it",
// as tar says, rather than passing for a shorter file. Anything without a
// size (a pipe, a device, a file of size 0, as those of /proc report) is
// read to its end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace korvo::io {

inline constexpr char FILE_CHANGED[] = "file changed as we read it";

// `path` names the file that changed.
struct FileChanged : std::runtime_error {
    explicit FileChanged(std::string path_) : std::runtime_error(FILE_CHANGED), path(std::move(path_)) {}
    std::string path;
};

// The size of the file open at `fd` when it is a regular file (0
// included), else -1.
std::int64_t regular_size(int fd);

// The raw bytes taken from one file against the size it had when opened.
class OpenedSize {
public:
    // Nothing to check: read to the end.
    OpenedSize() = default;
    // A file of `size` bytes (regular_size), or one that must give `size`
    // bytes as a read of it before gave; 0 or less is read to the end.
    // `path` names it in FileChanged.
    OpenedSize(std::int64_t size, std::string path) : size_(size), path_(std::move(path)) {}

    // Reads through `read(into, capacity)`, which gives up to `capacity`
    // bytes of the file, 0 at its end: no further than the size, whose
    // reach gives 0 too, and an end before it throws FileChanged.
    template <class Read>
    std::size_t read(char *into, std::size_t capacity, Read &&read) {
        const std::size_t wanted = room(capacity);
        if (wanted == 0)
            return 0;
        const std::size_t got = read(into, wanted);
        took(got);
        return got;
    }

    // How many of `capacity` bytes the next read may ask for: fewer near
    // the size, 0 once it is reached.
    std::size_t room(std::size_t capacity) const;
    // A read gave `n` bytes; 0 is the end, which throws FileChanged when it
    // comes before the size.
    void took(std::size_t n);
    // For a reader that knows only where it ended: the same check at
    // `position`.
    void ended_at(std::uint64_t position) const;

    std::uint64_t taken() const { return taken_; }
    // The size given.
    std::int64_t size() const { return size_; }

private:
    bool limits() const { return size_ > 0; }

    std::int64_t size_ = -1;
    std::uint64_t taken_ = 0;
    std::string path_;
};

// What one complete read of a file gave.
struct ReadExtent {
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
};

// A second read of the file `path` must give what the first gave; throws
// FileChanged when it does not.
void check_same_read(const ReadExtent &first, const ReadExtent &again, const std::string &path);

}  // namespace korvo::io
