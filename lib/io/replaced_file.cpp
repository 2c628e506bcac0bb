#include "io/replaced_file.hpp"

#include "io/file_identity.hpp"
#include "io/held_signals.hpp"
#include "io/writeback.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <system_error>

namespace korvo::io {

namespace {

[[noreturn]] void fail(const std::string &path) { throw std::system_error(errno, std::generic_category(), path); }

thread_local OutputSet *collecting = nullptr;

bool open_for_writing(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

std::string name_of(const std::string &path) { return path.substr(folder_of(path).size()); }

// A folder as a message names it.
std::string shown(const std::string &directory) {
    if (directory.empty())
        return ".";
    return directory.size() > 1 ? directory.substr(0, directory.size() - 1) : directory;
}

std::string absolute(const std::string &path) {
    if (!path.empty() && path.front() == '/')
        return path;
    std::unique_ptr<char, decltype(&std::free)> here{::getcwd(nullptr, 0), &std::free};
    return here ? std::string(here.get()) + "/" + path : path;
}

// Writes the file `path`'s data to the disk, so that a crash of the machine
// after the rename cannot leave an empty or short file under the output's
// name `named`. A failure to sync is a failure to write that output.
void sync_file(const std::string &path, const std::string &named) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(named);
    // EINVAL: a file system that has nothing to sync.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const int error = errno;
        ::close(fd);
        errno = error;
        fail(named);
    }
    ::close(fd);
}

}  // namespace

ReplacedFile::ReplacedFile(std::string path) : path_(std::move(path)) {
    struct stat st;
    const bool exists = ::stat(path_.c_str(), &st) == 0;
    if (path_ == "/dev/stdout" || (exists && !S_ISREG(st.st_mode))) {
        // Reopened by name, a standard output that is closed, or that the
        // package holds read-only in its place (korvo/__init__.py), would
        // take the writes where a write to the descriptor fails.
        if (path_ == "/dev/stdout" && !open_for_writing(STDOUT_FILENO)) {
            errno = EBADF;
            fail(path_);
        }
        in_place_ = true;
        return;
    }
    target_ = link_target(path_);
    const std::string directory = folder_of(target_);
    struct stat place;
    // A missing folder is told by the file that would be in it: the output,
    // or the file a link leads to.
    if (::stat(directory.empty() ? "." : directory.c_str(), &place) != 0)
        fail(target_);
    if (!S_ISDIR(place.st_mode)) {
        errno = ENOTDIR;
        fail(target_);
    }
    cleared_ = clear_leftovers(directory);
    std::string folder = folder_template(directory);
    if (!::mkdtemp(folder.data()))
        throw FolderError(errno, shown(directory));
    folder_ = std::move(folder);
    temporary_ = folder_ + "/" + name_of(target_);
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
    start_writeback(temporary_);
}

ReplacedFile::ReplacedFile(ReplacedFile &&other) noexcept
    : path_(std::move(other.path_)), target_(std::move(other.target_)), folder_(std::move(other.folder_)),
      temporary_(std::move(other.temporary_)), cleared_(std::move(other.cleared_)), in_place_(other.in_place_) {
    other.folder_.clear();
}

ReplacedFile::~ReplacedFile() { discard(); }

void ReplacedFile::commit() {
    if (folder_.empty())
        return;
    if (collecting) {
        collecting->files_.push_back(std::move(*this));
        return;
    }
    std::vector<ReplacedFile> alone;
    alone.push_back(std::move(*this));
    OutputSet::place(alone);
}

void ReplacedFile::discard() noexcept {
    if (folder_.empty())
        return;
    end_writeback(temporary_);
    const std::string name = name_of(target_);
    for (const std::string &file : {temporary_, folder_ + "/" + mark_name(name), folder_ + "/" + saved_name(name)})
        ::unlink(file.c_str());
    ::rmdir(folder_.c_str());
    folder_.clear();
}

std::vector<Leftover> check_output_place(const std::string &path) {
    ReplacedFile trial(path);
    return trial.cleared();
}

OutputSet::OutputSet() : outer_(collecting) { collecting = this; }

OutputSet::~OutputSet() { collecting = outer_; }

void OutputSet::put_in_place() {
    std::vector<ReplacedFile> files = std::move(files_);
    files_.clear();
    place(files);
}

void OutputSet::place(std::vector<ReplacedFile> &files) {
    if (files.empty())
        return;
    for (const ReplacedFile &file : files)
        sync_file(file.temporary_, file.path_);
    if (files.size() > 1) {
        std::vector<std::string> outputs;
        for (const ReplacedFile &file : files)
            outputs.push_back(absolute(file.target_));
        for (const ReplacedFile &file : files)
            write_mark(file.folder_, name_of(file.target_), outputs);
    }
    HeldSignals held;
    // Until the whole set is in place each old file stays in its folder, so
    // that a failed rename can put back what the set replaced (and take away
    // what it added where there was nothing). Where the file system can, the
    // old file is swapped out rather than renamed over: ext4 allocates and
    // starts writing out the whole new file when it replaces another by
    // rename, which the swap does not ask.
    enum class Before { Swapped, Kept, Absent, Unknown };
    std::vector<Before> before(files.size(), Before::Unknown);
    for (std::size_t i = 0; i < files.size(); ++i) {
        ReplacedFile &file = files[i];
        struct stat st;
        if (::lstat(file.target_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::renameat2(AT_FDCWD, file.temporary_.c_str(), AT_FDCWD, file.target_.c_str(), RENAME_EXCHANGE) == 0) {
            before[i] = Before::Swapped;
            continue;
        }
        const std::string saved = file.folder_ + "/" + saved_name(name_of(file.target_));
        if (::link(file.target_.c_str(), saved.c_str()) == 0)
            before[i] = Before::Kept;
        else if (errno == ENOENT)
            before[i] = Before::Absent;
        if (::rename(file.temporary_.c_str(), file.target_.c_str()) == 0)
            continue;
        const int error = errno;
        for (std::size_t j = 0; j < i; ++j) {
            const ReplacedFile &done = files[j];
            const std::string back = done.folder_ + "/" + saved_name(name_of(done.target_));
            if (before[j] == Before::Swapped)
                ::renameat2(AT_FDCWD, done.temporary_.c_str(), AT_FDCWD, done.target_.c_str(), RENAME_EXCHANGE);
            else if (before[j] == Before::Kept)
                ::rename(back.c_str(), done.target_.c_str());
            else if (before[j] == Before::Absent)
                ::unlink(done.target_.c_str());
        }
        errno = error;
        fail(file.path_);
    }
    // The renames themselves, once all are done: each folder's entries. The
    // set is in place by now, and stays the run's result whatever this
    // reports.
    std::set<std::string> folders;
    for (const ReplacedFile &file : files)
        folders.insert(folder_of(file.target_));
    for (const std::string &folder : folders) {
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    for (ReplacedFile &file : files)
        file.discard();
}

}  // namespace korvo::io
