#include "corpus/fan_files.hpp"

#include "io/newlines.hpp"
#include "io/opened_size.hpp"
#include "threads/workers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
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

// Whether a failed transfer's error belongs to its output.
bool output_error(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EPIPE || error == EROFS;
}

// A file of this process's own beside `path`, empty and open for writing;
// its name (hidden, with the process ID and a serial) is set in `name`.
io::Descriptor create_beside(const std::string &path, std::string &name) {
    static std::atomic<unsigned> serial{0};
    auto slash = path.rfind('/');
    std::string stem = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + "." + std::to_string(::getpid());
    for (;;) {
        name = stem + "." + std::to_string(serial++);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            return io::Descriptor(fd, path);
        // Another process of the same ID on a host sharing the directory,
        // or one killed before it removed its file: the next serial.
        if (errno != EEXIST)
            fail(path);
    }
}

// Where `error` of link() means that the file system has no hard links.
bool no_hard_links(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

}  // namespace

bool create_exclusive(const std::string &path, const std::string &content) {
    // Written in full first and then linked into place, so that nothing at
    // `path` ever holds less than `content`, even when the disk fills up;
    // link() makes the name only where nothing (a symlink neither) is there.
    std::string written;
    io::Descriptor file = create_beside(path, written);
    struct RemoveWritten {
        const std::string &name;
        ~RemoveWritten() { ::unlink(name.c_str()); }
    } remove_written{written};
    io::write_all(file.get(), content.data(), content.size(), path);
    file.close();
    if (::link(written.c_str(), path.c_str()) == 0)
        return true;
    int error = errno;
    if (error == EEXIST) {
        // Over NFS, a link whose reply was lost fails when it is sent again:
        // the written file's second name tells that it was made.
        struct stat st;
        return ::stat(written.c_str(), &st) == 0 && st.st_nlink == 2;
    }
    if (no_hard_links(error)) {
        if (::renameat2(AT_FDCWD, written.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EEXIST)
            return false;
    }
    errno = error;
    fail(path);
}

void replace_file(const std::string &from, const std::string &to) {
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
        ::unlink(from.c_str());
        return;
    }
    if (::rename(from.c_str(), to.c_str()) != 0)
        fail(to);
}

CopyResult copy_counting_lines(const io::Descriptor &in, const io::Descriptor &out, io::ProgressHook &progress,
                               const BlockSeen &seen) {
    std::vector<char> buffer(FAN_BLOCK_SIZE);
    CopyResult result;
    // A signal that comes while the input is idle is answered now, not when
    // (or if) the next block arrives.
    struct Idle : io::ProgressHook {
        io::ProgressHook &progress;
        const CopyResult &so_far;
        Idle(io::ProgressHook &progress, const CopyResult &so_far) : progress(progress), so_far(so_far) {}
        void check() override { progress.advance(so_far.lines); }
    } idle(progress, result);
    char last = '\n';
    for (;;) {
        ssize_t got = io::read_some(in.get(), buffer.data(), buffer.size(), idle);
        if (got < 0)
            fail(in.name());
        if (got == 0)
            break;
        std::size_t n = static_cast<std::size_t>(got);
        result.lines += io::count_newlines(buffer.data(), n);
        result.bytes += n;
        last = buffer[n - 1];
        io::write_all(out.get(), buffer.data(), n, out.name());
        if (seen)
            seen(buffer.data(), n);
        progress.advance(result.lines);
    }
    if (last != '\n')
        ++result.lines;
    return result;
}

namespace {

// Calls `visit(data, size, offset)` over [from, size) of fd a block at a
// time; `visit` returns false to stop. Read, not mapped: a file cut short
// meanwhile fails as changed (io/opened_size.hpp) instead of faulting.
// Returns where it ended.
template <class Visit>
std::uint64_t each_block(int fd, const std::string &name, std::uint64_t from, std::uint64_t size, Visit &&visit) {
    std::vector<char> buffer(SCAN_BLOCK_SIZE);
    std::uint64_t at = from;
    while (at < size) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
        ssize_t n = io::pread_some(fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0)
            fail(name);
        if (n == 0)
            throw io::FileChanged(name);
        bool more = visit(buffer.data(), static_cast<std::size_t>(n), at);
        at += static_cast<std::uint64_t>(n);
        if (!more)
            break;
    }
    return at;
}

std::uint64_t file_size(int fd, const std::string &name) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        fail(name);
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

namespace {

// The "\n" bytes of [from, to) of fd, with a mark at `from` and about every
// LINE_MARK_SPACING bytes after it (lines counted from `from`); `added` is
// told of each block's count.
struct RangeScan {
    std::uint64_t newlines = 0, end = 0;
    char last = '\n';
    std::vector<LineMark> marks;
};

RangeScan scan_range(int fd, const std::string &name, std::uint64_t from, std::uint64_t to,
                     const std::function<void(std::uint64_t)> &added) {
    RangeScan part;
    std::uint64_t next_mark = from;
    part.end = each_block(fd, name, from, to, [&](const char *data, std::size_t n, std::uint64_t offset) {
        if (offset >= next_mark) {
            part.marks.push_back({offset, part.newlines});
            next_mark = offset + LINE_MARK_SPACING;
        }
        std::uint64_t newlines = io::count_newlines(data, n);
        part.newlines += newlines;
        part.last = data[n - 1];
        added(newlines);
        return true;
    });
    return part;
}

// Parts scanned in order of the file, joined into one scan.
LineScan joined_scan(const std::vector<RangeScan> &parts, const std::vector<std::uint64_t> &bounds) {
    LineScan scan;
    char last = '\n';
    for (std::size_t i = 0; i < parts.size(); ++i) {
        for (const LineMark &mark : parts[i].marks)
            scan.marks.push_back({mark.offset, scan.lines + mark.lines_before});
        scan.lines += parts[i].newlines;
        if (parts[i].end > bounds[i])
            last = parts[i].last;
        scan.size = parts[i].end;
    }
    if (last != '\n')
        ++scan.lines;
    return scan;
}

}  // namespace

LineScan scan_lines(int fd, const std::string &name, io::ProgressHook &progress) {
    std::uint64_t size = file_size(fd, name), lines = 0;
    RangeScan part = scan_range(fd, name, 0, size, [&](std::uint64_t newlines) {
        lines += newlines;
        progress.advance(lines);
    });
    return joined_scan({part}, {0, size});
}

LineScan scan_lines_parallel(int fd, const std::string &name, unsigned threads,
                             const std::function<void(std::uint64_t)> &added) {
    std::uint64_t size = file_size(fd, name);
    // Ranges start on mark boundaries, so the marks are those of one scan.
    std::uint64_t per = (size / std::max(threads, 1u) + LINE_MARK_SPACING) / LINE_MARK_SPACING * LINE_MARK_SPACING;
    std::vector<std::uint64_t> bounds{0};
    while (bounds.back() < size)
        bounds.push_back(std::min(size, bounds.back() + per));
    std::size_t count = bounds.size() - 1;
    std::vector<RangeScan> parts(count);
    threads::parallel_for(count, static_cast<unsigned>(count),
                          [&](std::size_t i) { parts[i] = scan_range(fd, name, bounds[i], bounds[i + 1], added); });
    return joined_scan(parts, bounds);
}

struct BackgroundScan::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<std::uint64_t> lines{0};
    std::atomic<bool> stop{false};
    bool ended = false;
    LineScan scan;
    std::exception_ptr error;
    std::optional<threads::Background> thread;
};

namespace {
struct Stopped {};
}  // namespace

BackgroundScan::BackgroundScan(io::Descriptor fd, unsigned threads) : fd_(std::move(fd)), state_(std::make_unique<State>()) {
    State &state = *state_;
    int raw = fd_.get();
    const std::string &name = fd_.name();
    state.thread.emplace([&state, raw, &name, threads] {
        try {
            LineScan scan = scan_lines_parallel(raw, name, threads, [&state](std::uint64_t newlines) {
                if (state.stop)
                    throw Stopped{};
                state.lines += newlines;
            });
            std::lock_guard<std::mutex> hold(state.mutex);
            state.scan = std::move(scan);
        } catch (const Stopped &) {
        } catch (...) {
            std::lock_guard<std::mutex> hold(state.mutex);
            state.error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> hold(state.mutex);
            state.ended = true;
        }
        state.changed.notify_all();
    });
}

BackgroundScan::~BackgroundScan() {
    state_->stop = true;
    state_->thread.reset();
}

LineScan BackgroundScan::result(io::ProgressHook &progress) {
    State &state = *state_;
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.ended) {
        state.changed.wait_for(lock, std::chrono::milliseconds(100));
        std::uint64_t lines = state.lines;
        lock.unlock();
        progress.advance(lines);
        lock.lock();
    }
    if (state.error)
        std::rethrow_exception(state.error);
    LineScan scan = state.scan;
    lock.unlock();
    progress.advance(scan.lines);
    return scan;
}

std::vector<std::uint64_t> piece_offsets(int fd, const std::string &name, const LineScan &scan,
                                         std::uint64_t lines_per_piece, std::uint64_t pieces) {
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
            each_block(fd, name, at, scan.size, [&](const char *data, std::size_t n, std::uint64_t offset) {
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

void copy_range(int in, const std::string &in_name, std::uint64_t offset, std::uint64_t length, int out,
                const std::string &out_name, const std::uint64_t *out_offset) {
    off_t at = static_cast<off_t>(offset);
    off_t out_at = out_offset ? static_cast<off_t>(*out_offset) : 0;
    // sendfile() writes only at the output's position.
    bool kernel_copy = true, send = !out_offset;
    std::vector<char> buffer;
    while (length > 0) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
        ssize_t n = -1;
        if (kernel_copy) {
            n = ::copy_file_range(in, &at, out, out_offset ? &out_at : nullptr, chunk, 0);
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
            buffer.resize(std::min<std::size_t>(chunk, FAN_BLOCK_SIZE));
            n = io::pread_some(in, buffer.data(), buffer.size(), at);
            if (n > 0) {
                if (out_offset) {
                    for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
                        ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(n) - done,
                                             out_at + static_cast<off_t>(done));
                        if (w < 0 && errno != EINTR)
                            fail(out_name);
                        done += w < 0 ? 0 : static_cast<std::size_t>(w);
                    }
                    out_at += n;
                } else {
                    io::write_all(out, buffer.data(), static_cast<std::size_t>(n), out_name);
                }
                at += n;
            }
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(output_error(errno) ? out_name : in_name);
        }
        if (n == 0)
            throw io::FileChanged(in_name);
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
    return {split_size, std::max<std::uint64_t>(1, (lines + split_size - 1) / split_size)};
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

std::string piece_command_group(const std::string &command) { return "{ " + command + "\n}"; }

std::string piece_command_line(const std::string &command, const std::string &in, const std::string &out) {
    return "cat -- " + shell_quote(in) + " | " + piece_command_group(command) + " > " + shell_quote(out);
}

}  // namespace korvo::corpus
