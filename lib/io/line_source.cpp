#include "io/line_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/file_probe.hpp"
#include "io/gzip_stream.hpp"

namespace korvo::io {

// A file read by the block: the bytes the probe looked at first, then the
// rest straight from the descriptor, inflated when they are gzip data.
struct LineSource::File {
    std::string path;
    int fd = -1;
    bool raw_end = false;
    std::uint64_t raw_position = 0;
    std::int64_t raw_size = -1;
    std::string prefix;
    std::size_t prefix_at = 0;
    std::unique_ptr<GzipStream> inflated;
    ProgressHook *waits;

    File(std::string path_, ProgressHook *waits_) : path(std::move(path_)), waits(waits_) {
        // Opening a FIFO waits for its writer: a signal ends the wait with
        // EINTR, and the check decides whether to go on.
        for (;;) {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 || errno != EINTR)
                break;
            if (waits)
                waits->check();
        }
        if (fd < 0)
            throw FileError(errno, path);
        struct stat st;
        if (::fstat(fd, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                ::close(fd);
                throw FileError(EISDIR, path);
            }
            if (S_ISREG(st.st_mode))
                raw_size = st.st_size;
        }
    }
    ~File() {
        if (fd >= 0)
            ::close(fd);
    }

    // Waits until a pipe or FIFO has something to read, calling the check
    // about every tenth of a second.
    void await_input() {
        if (!waits || raw_size >= 0)
            return;
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            const int n = ::poll(&ready, 1, 100);
            if (n > 0 || (n < 0 && errno != EINTR))
                return;  // the read tells what there is
            waits->check();
        }
    }

    std::size_t read_fd(char *into, std::size_t size) {
        if (raw_end)
            return 0;
        await_input();
        const ssize_t n = read_some(fd, into, size, waits ? *waits : no_progress());
        if (n < 0)
            throw FileError(errno, path);
        if (n == 0)
            raw_end = true;
        raw_position += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }

    // Decides gzip or not on the first bytes, which stay as the first input.
    bool probe() {
        StreamPrefix first;
        await_input();
        try {
            first = read_stream_prefix(fd, {}, waits ? *waits : no_progress());
        } catch (const std::system_error &e) {
            throw FileError(e.code().value(), path);
        }
        raw_position += first.bytes.size();
        raw_end = first.ended;
        prefix = std::move(first.bytes);
        return first.gzip;
    }

    std::size_t read_raw(char *into, std::size_t size) {
        if (prefix_at == prefix.size())
            return read_fd(into, size);
        const std::size_t n = std::min(size, prefix.size() - prefix_at);
        std::memcpy(into, prefix.data() + prefix_at, n);
        prefix_at += n;
        if (prefix_at == prefix.size())
            std::string().swap(prefix), prefix_at = 0;
        return n;
    }
};

LineSource::LineSource(Fill fill, std::size_t block_size) : fill_(std::move(fill)), buffer_(block_size) {}

LineSource::LineSource(std::string path, std::size_t block_size, ProgressHook *waits)
    : file_(std::make_unique<File>(std::move(path), waits)), buffer_(block_size) {
    File *file = file_.get();
    if (file->probe()) {
        file->inflated = std::make_unique<GzipStream>(
            [file](unsigned char *into, std::size_t capacity) {
                return file->read_raw(reinterpret_cast<char *>(into), capacity);
            },
            block_size);
        fill_ = [file](char *into, std::size_t capacity) { return file->inflated->read(into, capacity); };
    } else {
        fill_ = [file](char *into, std::size_t capacity) { return file->read_raw(into, capacity); };
    }
}

LineSource::~LineSource() = default;
LineSource::LineSource(LineSource &&) noexcept = default;
LineSource &LineSource::operator=(LineSource &&) noexcept = default;

bool LineSource::next(std::string_view &line) {
    while (!buffer_.next_line(line)) {
        if (!ended_)
            refill();
        if (ended_) {
            if (!buffer_.held())
                return false;
            line = buffer_.take(buffer_.held());
            break;
        }
    }
    ++lines_;
    return true;
}

namespace {

// The "\n" bytes of `bytes`, sixteen at a time: each lane counts up to 255
// before the lanes are summed.
std::uint64_t count_line_feeds(std::string_view bytes) {
    using Lanes = unsigned char __attribute__((vector_size(16)));
    const char *p = bytes.data();
    const std::size_t n = bytes.size();
    std::uint64_t count = 0;
    std::size_t i = 0;
    while (n - i >= sizeof(Lanes)) {
        Lanes lanes = {};
        const std::size_t rounds = std::min<std::size_t>((n - i) / sizeof(Lanes), 255);
        for (std::size_t r = 0; r < rounds; ++r, i += sizeof(Lanes)) {
            Lanes chunk;
            std::memcpy(&chunk, p + i, sizeof chunk);
            lanes -= reinterpret_cast<Lanes>(chunk == '\n');
        }
        for (std::size_t k = 0; k < sizeof(Lanes); ++k)
            count += lanes[k];
    }
    for (; i < n; ++i)
        count += p[i] == '\n';
    return count;
}

}  // namespace

bool LineSource::skip_block() {
    std::string_view held = buffer_.take(buffer_.held());
    if (!held.empty()) {
        lines_ += count_line_feeds(held);
        skipped_into_line_ = held.back() != '\n';
    }
    if (ended_) {
        if (skipped_into_line_)
            ++lines_;
        skipped_into_line_ = false;
        return false;
    }
    refill();
    return true;
}

void LineSource::refill() {
    std::size_t size;
    char *room = buffer_.room(size);
    std::size_t n = 0;
    try {
        n = fill_(room, size);
    } catch (GzipError &error) {
        buffer_.filled(0);
        if (file_ && error.path.empty())
            error.path = file_->path;
        throw;
    } catch (...) {
        buffer_.filled(0);
        throw;
    }
    buffer_.filled(n);
    ended_ = n == 0;
}

namespace {
const std::string NO_PATH;
}  // namespace

const std::string &LineSource::path() const { return file_ ? file_->path : NO_PATH; }
bool LineSource::gzip() const { return file_ && file_->inflated; }
std::uint64_t LineSource::raw_position() const { return file_ ? file_->raw_position : 0; }
std::int64_t LineSource::raw_size() const { return file_ ? file_->raw_size : -1; }

}  // namespace korvo::io
