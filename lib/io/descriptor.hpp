// File descriptors as the library holds them: an owned descriptor with the
// path that its errors name, the one read loop that outlasts signals, and
// the few whole-file operations built on them.
#pragma once
#include <cstddef>
#include <string>

#include <sys/types.h>

#include "io/progress_hook.hpp"

namespace korvo::io {

// An owned file descriptor, with the path that its errors name.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
    Descriptor(Descriptor &&other) noexcept : fd_(other.release()), name_(std::move(other.name_)) {}
    Descriptor &operator=(Descriptor &&other) noexcept;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor();

    int get() const { return fd_; }
    const std::string &name() const { return name_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now, reporting a failed close (a full disk can show only here).
    void close();

private:
    int fd_ = -1;
    std::string name_;
};

// read(2) that retries after signals and waits on a non-blocking
// descriptor; -1 with errno set on failure. `interrupt.check()` runs when
// the call was cut short by a signal, before it is retried; it may throw to
// abandon the read.
ssize_t read_some(int fd, void *buffer, std::size_t size, ProgressHook &interrupt = no_progress());

// The same read at `offset`, leaving the descriptor's position alone.
ssize_t pread_some(int fd, void *buffer, std::size_t size, off_t offset, ProgressHook &interrupt = no_progress());

// Writes all of `data` to the file `name`, retrying short writes.
void write_all(int fd, const char *data, std::size_t size, const std::string &name);

Descriptor open_for_reading(const std::string &path);

// Opens `path` for writing, creating or emptying it; a symlink in its place
// is refused (ELOOP) instead of followed.
Descriptor create_nofollow(const std::string &path);

// The whole content of a (small) file.
std::string read_whole(const std::string &path);

}  // namespace korvo::io
