#include "io/replaced_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace korvo::io {

namespace {

[[noreturn]] void fail(const std::string &path) { throw std::system_error(errno, std::generic_category(), path); }

}  // namespace

ReplacedFile::ReplacedFile(std::string path) : path_(std::move(path)) {
    struct stat st;
    const bool exists = ::stat(path_.c_str(), &st) == 0;
    if (path_ == "/dev/stdout" || (exists && !S_ISREG(st.st_mode))) {
        in_place_ = true;
        return;
    }
    // Through a symlink the file is replaced where it lies; the link stays.
    target_ = path_;
    if (std::unique_ptr<char, decltype(&std::free)> real{::realpath(path_.c_str(), nullptr), &std::free})
        target_ = real.get();
    const auto slash = target_.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = target_.substr(name_at);
    std::string temporary = target_.substr(0, name_at) + ".korvo-XXXXXX-" + name;
    const int fd = ::mkostemps(temporary.data(), static_cast<int>(name.size() + 1), O_CLOEXEC);
    if (fd < 0)
        fail(path_);
    mode_t mask = ::umask(0);
    ::umask(mask);
    const int changed = ::fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~mask));
    const int saved = errno;
    ::close(fd);
    temporary_ = std::move(temporary);
    if (changed != 0) {
        errno = saved;
        discard();
        fail(path_);
    }
}

ReplacedFile::~ReplacedFile() { discard(); }

void ReplacedFile::commit() {
    if (temporary_.empty())
        return;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int saved = errno;
        discard();
        errno = saved;
        fail(path_);
    }
    temporary_.clear();
}

void ReplacedFile::discard() noexcept {
    if (temporary_.empty())
        return;
    ::unlink(temporary_.c_str());
    temporary_.clear();
}

}  // namespace korvo::io
