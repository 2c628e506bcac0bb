/*
 * Caps each read at what is left of the size given at the start, adds up what came, and throws
 * when the end comes sooner.
 */
#include "io/opened_size.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace korvo::io {

std::int64_t regular_size(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::size_t OpenedSize::room(std::size_t capacity) const {
    if (!limits())
        return capacity;
    // The min keeps the unsigned difference from wrapping: size 10 with 12 taken leaves 0.
    const std::uint64_t left = static_cast<std::uint64_t>(size_) - std::min(taken_, static_cast<std::uint64_t>(size_));
    return static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left));
}

void OpenedSize::took(std::size_t n) {
    if (n == 0)
        ended_at(taken_);
    taken_ += n;
}

void OpenedSize::ended_at(std::uint64_t position) const {
    if (limits() && position < static_cast<std::uint64_t>(size_))
        throw FileChanged(path_);
}

void check_same_read(const ReadExtent &first, const ReadExtent &again, const std::string &path) {
    // More bytes than before also count as a change here, unlike in ended_at().
    if (again.bytes != first.bytes || again.lines != first.lines)
        throw FileChanged(path);
}

}  // namespace korvo::io
