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
    std::string folder = target_.substr(0, name_at) + ".korvo-XXXXXX";
    if (!::mkdtemp(folder.data()))
        fail(path_);
    folder_ = std::move(folder);
    temporary_ = folder_ + "/" + target_.substr(name_at);
    mode_t mask = ::umask(0);
    ::umask(mask);
    const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~mask)) != 0) {
        const int saved = errno;
        if (fd >= 0)
            ::close(fd);
        discard();
        errno = saved;
        fail(path_);
    }
    ::close(fd);
}

ReplacedFile::~ReplacedFile() { discard(); }

void ReplacedFile::commit() {
    if (folder_.empty())
        return;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int saved = errno;
        discard();
        errno = saved;
        fail(path_);
    }
    ::rmdir(folder_.c_str());
    folder_.clear();
}

void ReplacedFile::discard() noexcept {
    if (folder_.empty())
        return;
    ::unlink(temporary_.c_str());
    ::rmdir(folder_.c_str());
    folder_.clear();
}

}  // namespace korvo::io
