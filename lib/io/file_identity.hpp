// Which file a path names, so that two spellings of one file (through
// symlinks, hard links, "..", a relative path) are told to be one: a
// command refuses to write an output over one of its inputs, or two
// outputs into one file.
#pragma once
#include <sys/types.h>

#include <string>

namespace korvo::io {

struct FileIdentity {
    // A file that exists: its device and inode, links followed.
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    // One that does not exist yet: the path it will have, its folder's
    // links resolved.
    std::string place;

    bool operator==(const FileIdentity &other) const {
        return exists == other.exists &&
               (exists ? device == other.device && inode == other.inode : place == other.place);
    }
};

FileIdentity file_identity(const std::string &path);

// The folder part of `path` with its last slash ("" for a bare name).
std::string folder_of(const std::string &path);

// The file that `path` lies in: the path itself, or where its links lead,
// which need not exist yet (a dangling link leads to the file it names).
std::string link_target(const std::string &path);

}  // namespace korvo::io
