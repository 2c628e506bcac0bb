/*
 * Opens the destination of the joined output in one of three ways and finishes it on commit().
 * Standard output and existing devices or pipes are written directly, while a regular or absent
 * file is written through io::ReplacedFile. Callers write to `fd` and then call commit().
 */
#include "corpus/joined_output.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace korvo::corpus {

bool output_file_exists(const std::string &out_path) {
    struct stat st;
    return out_path != "/dev/stdout" && ::stat(out_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Must choose as the constructor does: a path that stat cannot examine is treated like a new file.
bool JoinedOutput::renamed_into_place(const std::string &out_path) {
    struct stat st;
    return out_path != "/dev/stdout" && (::stat(out_path.c_str(), &st) != 0 || S_ISREG(st.st_mode));
}

JoinedOutput::JoinedOutput(const std::string &out_path) : path(out_path) {
    if (path == "/dev/stdout") {
        // A duplicate, so that closing `fd` in commit() leaves the process's own standard output
        // open.
        fd = io::Descriptor(::dup(1), path);
        if (fd.get() < 0)
            throw std::system_error(errno, std::generic_category(), path);
        return;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        int raw = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (raw < 0)
            throw std::system_error(errno, std::generic_category(), path);
        fd = io::Descriptor(raw, path);
        return;
    }
    replaced_.emplace(path);
    int raw = ::open(replaced_->write_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (raw < 0)
        throw std::system_error(errno, std::generic_category(), path);
    fd = io::Descriptor(raw, path);
}

// The descriptor is closed before the file is put in place; for direct output, closing is all
// there is to do.
void JoinedOutput::commit() {
    fd.close();
    if (replaced_)
        replaced_->commit();
}

}  // namespace korvo::corpus
