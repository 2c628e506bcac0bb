#include "corpus/fan_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace korvo::corpus {

namespace {

[[noreturn]] void fail(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::size_t read_some(int fd, char *buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            fail("read");
    }
}

}  // namespace

Fd &Fd::operator=(Fd &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0)
        ::close(fd_);
}

void Fd::close() {
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        fail("close");
}

bool create_exclusive(const std::string &path, const std::string &content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        fail(path);
    }
    Fd owned(fd);
    write_all(fd, content.data(), content.size());
    owned.close();
    return true;
}

Fd create_nofollow(const std::string &path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        fail(path);
    return Fd(fd);
}

Fd open_for_reading(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(path);
    return Fd(fd);
}

std::string read_whole(const std::string &path) {
    Fd fd = open_for_reading(path);
    std::string text;
    char buffer[4096];
    while (std::size_t n = read_some(fd.get(), buffer, sizeof buffer))
        text.append(buffer, n);
    return text;
}

void write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("write");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::uint64_t count_newlines(const char *data, std::size_t size) {
    // Byte-wide counters in lanes the compiler turns into vector compares;
    // emptied into the total before any of them can wrap.
    constexpr std::size_t lanes = 32, rounds = 255;
    std::uint64_t lines = 0;
    std::size_t i = 0;
    while (size - i >= lanes) {
        unsigned char counts[lanes] = {};
        std::size_t stop = i + std::min(rounds, (size - i) / lanes) * lanes;
        for (; i < stop; i += lanes)
            for (std::size_t k = 0; k < lanes; ++k)
                counts[k] += data[i + k] == '\n';
        for (unsigned char c : counts)
            lines += c;
    }
    for (; i < size; ++i)
        lines += data[i] == '\n';
    return lines;
}

CopyResult copy_counting_lines(int in, int out, const LineProgress &progress) {
    std::vector<char> buffer(FAN_BLOCK_SIZE);
    CopyResult result;
    char last = '\n';
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno != EINTR)
                fail("read");
            // A signal came while the input was idle: the caller answers it
            // now, not when (or if) the next block arrives.
            if (progress)
                progress(result.lines);
            continue;
        }
        if (got == 0)
            break;
        std::size_t n = static_cast<std::size_t>(got);
        result.lines += count_newlines(buffer.data(), n);
        result.bytes += n;
        last = buffer[n - 1];
        write_all(out, buffer.data(), n);
        if (progress)
            progress(result.lines);
    }
    if (last != '\n')
        ++result.lines;
    return result;
}

namespace {

// Calls `visit(data, size, offset)` over [from, size) of fd a block at a
// time; `visit` returns false to stop. Read, not mapped: a file cut short
// meanwhile ends the walk early instead of faulting. Returns where it ended.
template <class Visit>
std::uint64_t each_block(int fd, std::uint64_t from, std::uint64_t size, Visit &&visit) {
    std::vector<char> buffer(SCAN_BLOCK_SIZE);
    std::uint64_t at = from;
    while (at < size) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
        ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("read");
        }
        if (n == 0)
            break;
        bool more = visit(buffer.data(), static_cast<std::size_t>(n), at);
        at += static_cast<std::uint64_t>(n);
        if (!more)
            break;
    }
    return at;
}

std::uint64_t file_size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        fail("fstat");
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

LineScan scan_lines(int fd, const LineProgress &progress) {
    LineScan scan;
    scan.size = file_size(fd);
    char last = '\n';
    std::uint64_t next_mark = 0;
    scan.size = each_block(fd, 0, scan.size, [&](const char *data, std::size_t n, std::uint64_t offset) {
        if (offset >= next_mark) {
            scan.marks.push_back({offset, scan.lines});
            next_mark = offset + LINE_MARK_SPACING;
        }
        scan.lines += count_newlines(data, n);
        last = data[n - 1];
        if (progress)
            progress(scan.lines);
        return true;
    });
    if (last != '\n')
        ++scan.lines;
    return scan;
}

std::vector<std::uint64_t> piece_offsets(int fd, const LineScan &scan, std::uint64_t lines_per_piece,
                                         std::uint64_t pieces) {
    std::vector<std::uint64_t> offsets{0};
    for (std::uint64_t piece = 1; piece < pieces; ++piece) {
        // The start of line `target` (counted from 0) lies after the
        // target-th "\n": found from the last mark with fewer lines before it.
        std::uint64_t target = piece * lines_per_piece;
        auto mark = std::partition_point(scan.marks.begin(), scan.marks.end(),
                                         [&](const LineMark &m) { return m.lines_before < target; });
        std::uint64_t line = 0, at = 0;
        if (mark != scan.marks.begin()) {
            --mark;
            line = mark->lines_before;
            at = mark->offset;
        }
        if (line < target)
            each_block(fd, at, scan.size, [&](const char *data, std::size_t n, std::uint64_t offset) {
                const char *p = data, *end = data + n;
                while (line < target) {
                    const void *found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
                    if (!found)
                        return true;
                    p = static_cast<const char *>(found) + 1;
                    ++line;
                }
                at = offset + static_cast<std::uint64_t>(p - data);
                return false;
            });
        offsets.push_back(line < target ? scan.size : at);
    }
    offsets.push_back(scan.size);
    return offsets;
}

void copy_range(int in, std::uint64_t offset, std::uint64_t length, int out) {
    off_t at = static_cast<off_t>(offset);
    bool kernel_copy = true, send = true;
    while (length > 0) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
        ssize_t n = -1;
        if (kernel_copy) {
            n = ::copy_file_range(in, &at, out, nullptr, chunk, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                          errno == EBADF)) {
                kernel_copy = false;
                continue;
            }
        } else if (send) {
            n = ::sendfile(out, in, &at, chunk);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                send = false;
                continue;
            }
        } else {
            std::vector<char> buffer(std::min<std::size_t>(chunk, FAN_BLOCK_SIZE));
            n = ::pread(in, buffer.data(), buffer.size(), at);
            if (n > 0) {
                write_all(out, buffer.data(), static_cast<std::size_t>(n));
                at += n;
            }
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("copy");
        }
        if (n == 0)
            throw std::runtime_error("a file ended before its expected size");
        length -= static_cast<std::uint64_t>(n);
    }
}

Division divide_lines(std::uint64_t lines, std::uint64_t split_size, std::uint64_t chunks) {
    if (split_size == 0) {
        if (chunks == 0)
            throw std::invalid_argument("a piece count must be positive");
        split_size = (lines + chunks - 1) / chunks;
    }
    if (split_size == 0)
        split_size = 1;
    return {split_size, (lines + split_size - 1) / split_size};
}

std::string shell_quote(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string piece_command_line(const std::string &command, const std::string &in, const std::string &out) {
    return "cat -- " + shell_quote(in) + " | { " + command + "\n} > " + shell_quote(out);
}

}  // namespace korvo::corpus
