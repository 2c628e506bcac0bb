/*
 * Reduces a path to something comparable: device and inode when stat succeeds, otherwise a
 * spelling of where the file would be, made by following links by hand and resolving the folder
 * alone.
 */
#include "io/file_identity.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace korvo::io {

namespace {

std::string real_path(const std::string &path) {
    std::unique_ptr<char, decltype(&std::free)> real{::realpath(path.c_str(), nullptr), &std::free};
    return real ? std::string(real.get()) : std::string();
}

}  // namespace

std::string folder_of(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string link_target(const std::string &path) {
    if (std::string real = real_path(path); !real.empty())
        return real;
    std::string at = path;
    // The limit ends a cycle of links, which would otherwise loop forever.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        char link[PATH_MAX];
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        const ssize_t n = ::readlink(at.c_str(), link, sizeof link);
        // A full buffer may hold a cut target, so it is not followed.
        if (n <= 0 || static_cast<std::size_t>(n) == sizeof link)
            break;
        std::string next(link, static_cast<std::size_t>(n));
        // A relative target counts from the link's own folder: `out/a` pointing to `b` gives
        // `out/b`.
        at = next.front() == '/' ? next : folder_of(at) + next;
    }
    return at;
}

FileIdentity file_identity(const std::string &path) {
    FileIdentity identity;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        identity.exists = true;
        identity.device = st.st_dev;
        identity.inode = st.st_ino;
        return identity;
    }
    const std::string target = link_target(path);
    const std::string folder = folder_of(target);
    const std::string real = real_path(folder.empty() ? "." : folder);
    // For a missing `d/new` whose folder resolves to `/x/d`, this joins `/x/d/` and `new`.
    identity.place = (real.empty() ? folder : real + "/") + target.substr(folder.size());
    return identity;
}

}  // namespace korvo::io
