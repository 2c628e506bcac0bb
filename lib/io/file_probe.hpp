// Looking at files by path or descriptor without disturbing their readers:
// what kind of file a path names, whether it holds gzip data, and how many
// bytes of content it has.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "io/progress_hook.hpp"

namespace korvo::io {

// Below, `interrupt.check()` runs when a system call was cut short by a
// signal, before it is retried; it may throw to abandon the operation.

enum class PathKind {
    Unavailable,  // cannot be examined (missing, no permission, ...)
    Regular,
    Directory,
    Stream,  // anything else: pipe, FIFO, terminal, socket, device
};

// Symbolic links are followed.
PathKind path_kind(const char *path);

// Whether the regular file at `path` reads as gzip data (see GzipProbe). A file
// that cannot be opened or read, or is not a regular file, is not.
bool regular_file_is_gzipped(const char *path, ProgressHook &interrupt);

// The bytes read from a stream while deciding whether it holds gzip data.
// They are gone from the stream: whoever reads it next must be given them
// first. `ended` tells that the stream ended within them.
struct StreamPrefix {
    std::string bytes;
    bool gzip = false;
    bool ended = false;
};

// Reads on from `fd`, whose first bytes `already_read` were taken from it
// before, only as far as the decision needs (the gzip magic's two bytes). A
// read error is thrown as std::system_error.
StreamPrefix read_stream_prefix(int fd, std::string already_read, ProgressHook &interrupt);

// Reads the regular file at `path` through to its end when it holds gzip
// data, to find damage that its reader has not reached: throws the
// GzipError of the first damage, naming `path`. Plain data, anything but a
// regular file and a file that cannot be read pass.
void check_gzip_file(const char *path, ProgressHook &interrupt);

// The content size of the file at `path`: for gzip data the size recorded in
// the trailer of its last member (the uncompressed size modulo 2^32), else
// its size in bytes; -1 when it cannot be told (missing, a directory, not
// seekable, gzip data shorter than the smallest member, which has no
// trailer).
std::int64_t content_size(const char *path, ProgressHook &interrupt);

}  // namespace korvo::io
