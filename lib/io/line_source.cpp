#include "io/line_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/descriptor.hpp"
#include "io/file_probe.hpp"
#include "io/gzip_stream.hpp"
#include "io/newlines.hpp"
#include "io/opened_size.hpp"

namespace korvo::io {

// A file read by the block: the bytes the probe looked at first, then the
// rest straight from the descriptor, inflated when they are gzip data; a
// regular file up to the size it had when opened (opened_size.hpp).
struct LineSource::File {
    Descriptor fd;
    bool raw_end = false;
    OpenedSize sized;
    std::string prefix;
    std::size_t prefix_at = 0;
    std::unique_ptr<GzipStream> inflated;
    ProgressHook *waits;

    File(std::string path, ProgressHook *waits_) : waits(waits_) {
        // Opening a FIFO waits for its writer: a signal ends the wait with
        // EINTR, and the check decides whether to go on.
        int raw;
        for (;;) {
            raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (raw >= 0 || errno != EINTR)
                break;
            if (waits)
                waits->check();
        }
        if (raw < 0)
            throw FileError(errno, path);
        fd = Descriptor(raw, std::move(path));
        struct stat st;
        std::int64_t size = -1;
        if (::fstat(fd.get(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                throw FileError(EISDIR, fd.name());
            if (S_ISREG(st.st_mode))
                size = st.st_size;
        }
        sized = OpenedSize(size, fd.name());
    }

    // Waits until a pipe or FIFO has something to read, calling the check
    // about every tenth of a second.
    void await_input() {
        if (!waits || sized.size() >= 0)
            return;
        for (;;) {
            pollfd ready{fd.get(), POLLIN, 0};
            const int n = ::poll(&ready, 1, 100);
            if (n > 0 || (n < 0 && errno != EINTR))
                return;  // the read tells what there is
            waits->check();
        }
    }

    std::size_t read_fd(char *into, std::size_t size) {
        if (raw_end)
            return 0;
        const std::size_t n = sized.read(into, size, [&](char *to, std::size_t wanted) {
            await_input();
            const ssize_t got = read_some(fd.get(), to, wanted, waits ? *waits : no_progress());
            if (got < 0)
                throw FileError(errno, fd.name());
            return static_cast<std::size_t>(got);
        });
        raw_end = n == 0;
        return n;
    }

    // Decides gzip or not on the first bytes, which stay as the first input.
    bool probe() {
        StreamPrefix first;
        await_input();
        try {
            first = read_stream_prefix(fd.get(), {}, waits ? *waits : no_progress());
        } catch (const std::system_error &e) {
            throw FileError(e.code().value(), fd.name());
        }
        // A file of one byte at open that has grown since gives that byte:
        // too few for the gzip magic.
        if (first.bytes.size() > sized.room(first.bytes.size())) {
            first.bytes.resize(sized.room(first.bytes.size()));
            first.gzip = false;
            first.ended = true;
        }
        sized.took(first.bytes.size());
        if (first.ended)
            sized.took(0);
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

LineSource::LineSource(BlockSource fill, std::size_t block_size) : fill_(std::move(fill)), buffer_(block_size) {}

LineSource::LineSource(std::string path, std::size_t block_size, ProgressHook *waits)
    : file_(std::make_unique<File>(std::move(path), waits)), buffer_(block_size) {
    File *file = file_.get();
    if (file->probe()) {
        file->inflated = std::make_unique<GzipStream>(
            [file](char *into, std::size_t capacity) { return file->read_raw(into, capacity); }, block_size);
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

bool LineSource::next_block(std::string_view &block) {
    if (!buffer_.held() && !ended_)
        refill();
    if (!buffer_.held())
        return false;
    block = buffer_.take(buffer_.held());
    return true;
}

bool LineSource::skip_block() {
    std::string_view held = buffer_.take(buffer_.held());
    if (!held.empty()) {
        lines_ += count_newlines(held.data(), held.size());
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
            error.path = file_->fd.name();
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

const std::string &LineSource::path() const { return file_ ? file_->fd.name() : NO_PATH; }
bool LineSource::gzip() const { return file_ && file_->inflated; }
std::uint64_t LineSource::raw_position() const { return file_ ? file_->sized.taken() : 0; }
std::int64_t LineSource::raw_size() const { return file_ ? file_->sized.size() : -1; }

}  // namespace korvo::io
