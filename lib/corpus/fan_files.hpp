// File work of the fanout command: claim files created exclusively, and the
// buffering, splitting and joining of line-aligned data in large blocks,
// byte for byte. A line ends at "\n" only; a "\r", invalid UTF-8 and a last
// line without "\n" pass through unchanged, so pieces joined again give the
// input's exact bytes.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/descriptor.hpp"
#include "io/progress_hook.hpp"

namespace korvo::corpus {

inline constexpr std::size_t FAN_BLOCK_SIZE = 1 << 20;

// Creates `path` holding `content` only when nothing is there (never
// through a symlink); a file made there is never seen empty or cut short.
// False when the path was taken. Errors name `path`.
bool create_exclusive(const std::string &path, const std::string &content);

// Puts the file at `from` in the place of `to` in one step. A regular file
// at `to` is swapped out and then removed rather than renamed over: ext4
// allocates and starts writing out the whole new file when it replaces
// another by rename, which the swap does not ask.
void replace_file(const std::string &from, const std::string &to);

// Told of each block of a copy once it is written, in order.
using BlockSeen = std::function<void(const char *data, std::size_t size)>;

struct CopyResult {
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
};

// Copies `in` to `out` to its end. The lines counted include a last line
// without "\n"; `progress` is told them between blocks (it may throw to
// stop the copy, after which every descriptor opened here is closed). A
// read cut short by a signal tells `progress` before it is retried, so an
// idle input cannot hold off an interrupt. Errors name the
// file they concern: a write's (a full disk) `out`, a read's `in`.
CopyResult copy_counting_lines(const io::Descriptor &in, const io::Descriptor &out, io::ProgressHook &progress,
                               const BlockSeen &seen = {});

// Lines of a regular file, with a mark about every LINE_MARK_SPACING bytes
// (an offset and the lines before it), so that any line's start is found
// again with a short scan. The file is read SCAN_BLOCK_SIZE bytes at a time
// (small enough to stay in cache while counted): memory stays small
// whatever its size.
inline constexpr std::size_t SCAN_BLOCK_SIZE = 128 << 10;
inline constexpr std::uint64_t LINE_MARK_SPACING = 1 << 20;

struct LineMark {
    std::uint64_t offset;
    std::uint64_t lines_before;  // "\n" bytes before `offset`
};

struct LineScan {
    std::uint64_t lines = 0;  // a last line without "\n" included
    std::uint64_t size = 0;
    std::vector<LineMark> marks;
};

// `progress` is told the lines seen between blocks.
LineScan scan_lines(int fd, const std::string &name, io::ProgressHook &progress = io::no_progress());

// scan_lines over ranges of the file on up to `threads` threads; `added`
// is called from them (at once) with the "\n" count of each block read,
// and may throw to stop the scan.
LineScan scan_lines_parallel(int fd, const std::string &name, unsigned threads,
                             const std::function<void(std::uint64_t)> &added);

// scan_lines_parallel on threads of its own, so the scan can overlap a
// wait of the caller's. Destroying it before `result` stops the scan.
class BackgroundScan {
public:
    BackgroundScan(io::Descriptor fd, unsigned threads);
    ~BackgroundScan();
    BackgroundScan(const BackgroundScan &) = delete;
    BackgroundScan &operator=(const BackgroundScan &) = delete;

    int fd() const { return fd_.get(); }
    const std::string &name() const { return fd_.name(); }
    // Waits for the scan, calling `progress` with the lines so far at least
    // every tenth of a second (it may throw to stop the scan), and returns
    // it; the scan's error, if any, is raised here.
    LineScan result(io::ProgressHook &progress);

private:
    struct State;
    io::Descriptor fd_;
    std::unique_ptr<State> state_;
};

// Byte offsets where each of `pieces` runs of `lines_per_piece` lines
// starts, and the data's end: pieces + 1 numbers.
std::vector<std::uint64_t> piece_offsets(int fd, const std::string &name, const LineScan &scan,
                                         std::uint64_t lines_per_piece, std::uint64_t pieces);

// Copies `length` bytes of `in` from `offset` on to `out`, in the kernel
// where it can: at `out_offset` when one is given, else at the output's
// position (its end, for a file being appended to). An error names the
// file it concerns: running out of room or a closed pipe `out_name`,
// anything else `in_name`.
void copy_range(int in, const std::string &in_name, std::uint64_t offset, std::uint64_t length, int out,
                const std::string &out_name, const std::uint64_t *out_offset = nullptr);

// Lines per piece and piece count for `lines` lines: with no split size the
// count `chunks` decides it; the count then always follows from the size.
// No lines make one empty piece, so that the command still runs once.
struct Division {
    std::uint64_t split_size;
    std::uint64_t pieces;
};
Division divide_lines(std::uint64_t lines, std::uint64_t split_size, std::uint64_t chunks);

// "cat -- 'in' | { command\n} > 'out'": the command runs as one group, so a
// list, a background "&" or a trailing comment stays inside the redirection.
std::string piece_command_line(const std::string &command, const std::string &in, const std::string &out);
// What the shell of that line runs: "{ command\n}".
std::string piece_command_group(const std::string &command);

// A text that the shell reads as exactly `text`.
std::string shell_quote(const std::string &text);

}  // namespace korvo::corpus
