#include "io/open_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace korvo::io {

namespace {

// Descriptors are handed out lowest first, so `count` open ones and `more`
// new ones all stay below a limit of count + more.
std::uint64_t open_descriptors() {
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        dir = ::opendir("/dev/fd");
    if (!dir) {
        std::uint64_t count = 0;
        for (long fd = 0, top = ::sysconf(_SC_OPEN_MAX); fd < top; ++fd)
            count += ::fcntl(static_cast<int>(fd), F_GETFD) != -1;
        return count;
    }
    std::uint64_t count = 0;
    while (const dirent *entry = ::readdir(dir))
        count += entry->d_name[0] != '.';
    ::closedir(dir);
    // Without the directory's own descriptor.
    return count ? count - 1 : 0;
}

}  // namespace

OpenFileRoom make_room_for_files(std::uint64_t more) {
    OpenFileRoom room;
    room.needed = open_descriptors() + more;
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return room;
    room.limit = limit.rlim_max == RLIM_INFINITY ? UINT64_MAX : limit.rlim_max;
    if (limit.rlim_cur == RLIM_INFINITY || room.needed <= limit.rlim_cur)
        return room;
    if (room.needed > room.limit) {
        room.fits = false;
        return room;
    }
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(room.needed);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        room.fits = false;
        room.limit = soft;
    }
    return room;
}

}  // namespace korvo::io
