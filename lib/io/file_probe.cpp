#include "io/file_probe.hpp"

#include "io/descriptor.hpp"
#include "io/gzip_probe.hpp"
#include "io/gzip_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace korvo::io {

namespace {

constexpr std::size_t READ_CHUNK = 16 * 1024;

// Probes a regular file from its start without moving its position.
bool regular_fd_is_gzipped(int fd, ProgressHook &interrupt) {
    GzipProbe probe;
    unsigned char chunk[READ_CHUNK];
    off_t offset = 0;
    while (probe.verdict() == GzipProbe::Verdict::Undecided) {
        std::size_t want = probe.wanted() < READ_CHUNK ? probe.wanted() : READ_CHUNK;
        ssize_t got = pread_some(fd, chunk, want, offset, interrupt);
        if (got < 0)
            return false;
        if (got == 0)
            probe.finish();
        else
            probe.feed(chunk, static_cast<std::size_t>(got));
        offset += got;
    }
    return probe.verdict() == GzipProbe::Verdict::Gzip;
}

// The 10 bytes of a gzip header, the 2 of an empty deflate stream and the 8
// of the trailer.
constexpr off_t SMALLEST_GZIP_MEMBER = 20;

// `path` opened for reading when it is a regular file, else -1. Non-blocking,
// so that a path that turned into a FIFO since it was examined cannot hang
// the open; it is refused.
Descriptor open_regular(const char *path) {
    Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK), path);
    struct stat st;
    if (fd.get() >= 0 && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        return Descriptor();
    return fd;
}

// Decompresses the whole of `fd` from its start; damaged data throws its
// GzipError, naming `path`. A failed read ends it quietly.
void inflate_all(int fd, const char *path, ProgressHook &interrupt) {
    off_t offset = 0;
    bool unreadable = false;
    GzipStream stream(
        [&](char *into, std::size_t capacity) -> std::size_t {
            const ssize_t got = pread_some(fd, into, capacity, offset, interrupt);
            if (got < 0) {
                unreadable = true;
                return 0;
            }
            offset += got;
            return static_cast<std::size_t>(got);
        },
        READ_CHUNK);
    char content[READ_CHUNK];
    try {
        while (stream.read(content, sizeof content) > 0) {
        }
    } catch (GzipError &error) {
        if (unreadable)
            return;
        error.path = path;
        throw;
    }
}

}  // namespace

PathKind path_kind(const char *path) {
    struct stat st;
    if (::stat(path, &st) != 0)
        return PathKind::Unavailable;
    if (S_ISREG(st.st_mode))
        return PathKind::Regular;
    if (S_ISDIR(st.st_mode))
        return PathKind::Directory;
    return PathKind::Stream;
}

bool regular_file_is_gzipped(const char *path, ProgressHook &interrupt) {
    Descriptor fd = open_regular(path);
    return fd.get() >= 0 && regular_fd_is_gzipped(fd.get(), interrupt);
}

void check_gzip_file(const char *path, ProgressHook &interrupt) {
    Descriptor fd = open_regular(path);
    if (fd.get() >= 0 && regular_fd_is_gzipped(fd.get(), interrupt))
        inflate_all(fd.get(), path, interrupt);
}

StreamPrefix read_stream_prefix(int fd, std::string already_read, ProgressHook &interrupt) {
    StreamPrefix prefix;
    prefix.bytes = std::move(already_read);
    GzipProbe probe;
    probe.feed(reinterpret_cast<const unsigned char *>(prefix.bytes.data()), prefix.bytes.size());
    while (probe.verdict() == GzipProbe::Verdict::Undecided) {
        std::size_t have = prefix.bytes.size();
        prefix.bytes.resize(have + probe.wanted());
        ssize_t got = read_some(fd, prefix.bytes.data() + have, probe.wanted(), interrupt);
        if (got < 0) {
            int error = errno;
            throw std::system_error(error, std::generic_category());
        }
        prefix.bytes.resize(have + static_cast<std::size_t>(got));
        if (got == 0) {
            prefix.ended = true;
            probe.finish();
        } else {
            probe.feed(reinterpret_cast<const unsigned char *>(prefix.bytes.data() + have),
                       static_cast<std::size_t>(got));
        }
    }
    prefix.gzip = probe.verdict() == GzipProbe::Verdict::Gzip;
    return prefix;
}

std::int64_t content_size(const char *path, ProgressHook &interrupt) {
    // Non-blocking: a FIFO without a writer has no size to wait for.
    Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK), path);
    if (fd.get() < 0)
        return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode))
        return -1;
    // Only regular files are probed: reading anything else would take its
    // bytes from whoever reads it next.
    if (S_ISREG(st.st_mode) && regular_fd_is_gzipped(fd.get(), interrupt)) {
        // A file shorter than the smallest member has no trailer: what would
        // be read as one is part of a header.
        if (st.st_size < SMALLEST_GZIP_MEMBER)
            return -1;
        if (::lseek(fd.get(), -8, SEEK_END) < 0)
            return -1;
        unsigned char trailer[8];
        std::size_t have = 0;
        while (have < sizeof trailer) {
            ssize_t got = read_some(fd.get(), trailer + have, sizeof trailer - have, interrupt);
            if (got <= 0)
                return -1;
            have += static_cast<std::size_t>(got);
        }
        // ISIZE: little-endian, after the CRC-32.
        return static_cast<std::int64_t>(trailer[4]) | static_cast<std::int64_t>(trailer[5]) << 8 |
               static_cast<std::int64_t>(trailer[6]) << 16 | static_cast<std::int64_t>(trailer[7]) << 24;
    }
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    return end < 0 ? -1 : static_cast<std::int64_t>(end);
}

}  // namespace korvo::io
