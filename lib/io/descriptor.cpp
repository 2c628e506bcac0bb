/*
 * Wraps POSIX descriptors so that failed opens, writes and explicit closes surface as
 * std::system_error carrying errno and a name. Both read functions hand their system call to one
 * retry loop, which sleeps in poll while a non-blocking descriptor is empty. They return -1
 * instead of throwing, so read_whole turns that into an exception itself.
 */
#include "io/descriptor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace korvo::io {

namespace {

[[noreturn]] void fail(const std::string &what) { throw std::system_error(errno, std::generic_category(), what); }

void wait_readable(int fd, ProgressHook &interrupt) {
    pollfd entry{fd, POLLIN, 0};
    while (::poll(&entry, 1, -1) < 0) {
        if (errno != EINTR)
            return;  // the read that follows reports the problem
        // If this throws, the exception leaves the retry loop too; if it returns, the poll starts
        // again.
        interrupt.check();
    }
}

// Runs `call` (a read of `fd`) until it gives bytes, the end or an error
// other than a signal's or an empty non-blocking descriptor's.
template <class Call>
ssize_t retried(int fd, ProgressHook &interrupt, Call &&call) {
    for (;;) {
        ssize_t got = call();
        if (got >= 0)
            return got;
        if (errno == EINTR)
            interrupt.check();
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            wait_readable(fd, interrupt);
        else
            return -1;
    }
}

}  // namespace

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        // Releasing leaves `other` at -1, so its destructor does not close the descriptor now held
        // here.
        fd_ = other.release();
        name_ = std::move(other.name_);
    }
    return *this;
}

Descriptor::~Descriptor() {
    if (fd_ >= 0)
        ::close(fd_);
}

void Descriptor::close() {
    // Ownership is given up before the close, so the destructor cannot close the same number
    // again, even when fail throws.
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        fail(name_.empty() ? "close" : name_);
}

ssize_t read_some(int fd, void *buffer, std::size_t size, ProgressHook &interrupt) {
    return retried(fd, interrupt, [&] { return ::read(fd, buffer, size); });
}

ssize_t pread_some(int fd, void *buffer, std::size_t size, off_t offset, ProgressHook &interrupt) {
    return retried(fd, interrupt, [&] { return ::pread(fd, buffer, size, offset); });
}

void write_all(int fd, const char *data, std::size_t size, const std::string &name) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(name);
        }
        // After a short write of 4 bytes out of 10, the next round starts 4 bytes on with 6 left.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

Descriptor open_for_reading(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(path);
    return Descriptor(fd, path);
}

Descriptor create_nofollow(const std::string &path) {
    // The process umask narrows 0666, and O_NOFOLLOW covers only the last component of the path.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        fail(path);
    return Descriptor(fd, path);
}

std::string read_whole(const std::string &path) {
    Descriptor fd = open_for_reading(path);
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read_some(fd.get(), buffer, sizeof buffer);
        if (n < 0)
            fail(path);
        if (n == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace korvo::io
