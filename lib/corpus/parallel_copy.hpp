// An input cut into piece files on several threads: the pieces are
// different files, so their writes do not queue on one file's lock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "corpus/fan_files.hpp"
#include "io/progress_hook.hpp"

namespace korvo::corpus {

// Work is handed out in blocks of this size, so the threads share a few
// large pieces evenly and a stop request is answered soon.
inline constexpr std::uint64_t COPY_BLOCK = 16 << 20;

// Writes the bytes [offsets[n], offsets[n + 1]) of `in` (the file
// `in_name`) into paths[n] (offsets holds one entry more than paths), on up
// to `threads` threads. Each path is created or emptied first, never
// through a symlink. `progress` is told the bytes copied so far, in the
// calling thread, each time a block of work ends and at least every tenth
// of a second; it may throw to stop the copy, the error reaching the caller
// once every thread has stopped.
void copy_pieces(int in, const std::string &in_name, const std::vector<std::uint64_t> &offsets, const std::vector<std::string> &paths,
                 unsigned threads, io::ProgressHook &progress, std::uint64_t block_size = COPY_BLOCK);

// The split of a scanned input (`scan` of the file `in`): runs of
// `lines_per_piece` lines written into paths[0], paths[1], ... on up to
// `threads` threads. `progress` is told the lines written so far (the copy
// knows bytes, which it turns into lines), the last report all of them.
void split_into_pieces(int in, const std::string &in_name, const LineScan &scan, std::uint64_t lines_per_piece,
                       const std::vector<std::string> &paths, unsigned threads, io::ProgressHook &progress);

}  // namespace korvo::corpus
