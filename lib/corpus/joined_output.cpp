#include "corpus/joined_output.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace korvo::corpus {

bool JoinedOutput::renamed_into_place(const std::string &out_path) {
    struct stat st;
    return out_path != "/dev/stdout" && (::stat(out_path.c_str(), &st) != 0 || S_ISREG(st.st_mode));
}

JoinedOutput::JoinedOutput(const std::string &out_path) : path(out_path) {
    if (path == "/dev/stdout") {
        fd = Fd(::dup(1), path);
        if (fd.get() < 0)
            throw std::system_error(errno, std::generic_category(), path);
        return;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        int raw = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (raw < 0)
            throw std::system_error(errno, std::generic_category(), path);
        fd = Fd(raw, path);
        return;
    }
    // An output reached through a symlink is replaced where it lies; the
    // link stays.
    if (std::unique_ptr<char, decltype(&std::free)> real{::realpath(path.c_str(), nullptr), &std::free})
        path = real.get();
    auto slash = path.rfind('/');
    temporary = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".fanout-XXXXXX";
    int raw = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (raw < 0)
        throw std::system_error(errno, std::generic_category(), path);
    fd = Fd(raw, temporary);
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd.get(), ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~mask));
}

void JoinedOutput::commit() {
    fd.close();
    if (!temporary.empty())
        replace_file(temporary, path);
    temporary.clear();
}

JoinedOutput::~JoinedOutput() {
    if (!temporary.empty())
        ::unlink(temporary.c_str());
}

}  // namespace korvo::corpus
