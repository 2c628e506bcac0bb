#include "corpus/fan_files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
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
    std::uint64_t lines = 0;
    const char *end = data + size;
    while (const void *found = std::memchr(data, '\n', static_cast<std::size_t>(end - data))) {
        ++lines;
        data = static_cast<const char *>(found) + 1;
    }
    return lines;
}

CopyResult copy_counting_lines(int in, int out, const LineProgress &progress) {
    std::vector<char> buffer(FAN_BLOCK_SIZE);
    CopyResult result;
    char last = '\n';
    while (std::size_t n = read_some(in, buffer.data(), buffer.size())) {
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

void split_lines(int in, std::uint64_t lines_per_piece, std::uint64_t pieces,
                 const std::function<Fd(std::uint64_t)> &open_piece, const LineProgress &progress) {
    if (lines_per_piece == 0)
        throw std::invalid_argument("a piece must hold at least one line");
    std::vector<char> buffer(FAN_BLOCK_SIZE);
    std::uint64_t piece = 1, in_piece = 0, lines = 0;
    Fd out = pieces > 0 ? open_piece(1) : Fd();
    while (std::size_t n = read_some(in, buffer.data(), buffer.size())) {
        const char *data = buffer.data(), *end = data + n;
        while (data < end) {
            if (piece > pieces)
                throw std::runtime_error("the data holds more lines than its pieces");
            // Bytes up to the end of this piece's last line, or the block's end.
            const char *stop = end;
            const char *scan = data;
            while (in_piece < lines_per_piece) {
                const void *found = std::memchr(scan, '\n', static_cast<std::size_t>(end - scan));
                if (!found)
                    break;
                scan = static_cast<const char *>(found) + 1;
                ++in_piece;
                ++lines;
            }
            if (in_piece == lines_per_piece)
                stop = scan;
            write_all(out.get(), data, static_cast<std::size_t>(stop - data));
            data = stop;
            if (in_piece == lines_per_piece) {
                out.close();
                in_piece = 0;
                if (++piece <= pieces)
                    out = open_piece(piece);
            }
        }
        if (progress)
            progress(lines);
    }
    out.close();
    for (++piece; piece <= pieces; ++piece)
        open_piece(piece).close();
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
