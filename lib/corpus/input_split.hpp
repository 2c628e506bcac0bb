// The split phase of fanout: the input cut into line-aligned piece files
// (<prefix>.<NN>.in). A regular file with bytes is cut where it lies;
// anything else (a pipe, a terminal, standard input, a file of the kernel's
// whose size reads 0) is copied into a buffer file first, its bytes named by
// their SHA-256.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corpus/claims.hpp"
#include "corpus/fan_files.hpp"

namespace korvo::corpus {

// What a phase tells its host: the claims' log lines and interrupt checks,
// and the status line of each stage of its work.
struct PhaseObserver : ClaimObserver {
    // The hook of a status line headed `header` ("buffering", "splitting",
    // "concat"; empty: interrupt checks only), until end_status(). Its
    // begin() is told the total, 0 when unknown.
    virtual io::ProgressHook &status(const std::string &header) {
        (void)header;
        return io::no_progress();
    }
    virtual void end_status() {}
    // One more piece of the run found finished.
    virtual void piece_finished() {}
};

struct SplitOptions {
    std::string in_path;      // "/dev/stdin": this process's own standard input
    std::string buffer_path;  // where an input not cut in place is copied
    std::string prefix;       // the pieces' path prefix
    std::uint64_t split_size = 0;  // lines per piece; 0: from `chunks`
    std::uint64_t chunks = 0;
    unsigned threads = 1;     // for the scan and the copies
};

// "<prefix>.<n>.<suffix>", n left-filled with zeros to the width of `pieces`.
std::string piece_number(std::uint64_t n, std::uint64_t pieces);
std::string piece_path(const std::string &prefix, std::uint64_t n, std::uint64_t pieces, const char *suffix);

// Whether the input is a regular file (not this process's standard input).
bool regular_input(const std::string &in);
// Whether it is cut where it lies: a regular file with bytes.
bool splits_in_place(const std::string &in);

// Raises the error that reading the input would meet (a missing or
// unreadable file, a folder, a closed standard input), so that a run that
// cannot read its input makes nothing. A pipe or a device is not opened:
// that could block, or take bytes from it.
void check_readable(const std::string &in);

// The lines of an input cut in place, counted on threads of their own so
// that the count overlaps the claim's wait; null for any other input (or
// one that cannot be opened, whose error the split reports).
std::unique_ptr<BackgroundScan> start_counting(const SplitOptions &options);

// An input copied into a buffer file: the file, at its start, its lines,
// and "sha256:<hex>" of its bytes.
struct BufferedInput {
    io::Descriptor file;
    std::uint64_t lines = 0;
    std::string digest;
};

// Copies the input into `buffer_path` under a "buffering" status line. A
// failure leaves no buffer file behind.
BufferedInput buffer_input(const std::string &in_path, const std::string &buffer_path, PhaseObserver &observer);

// Closes the buffer file and removes it (told to the log first).
void remove_buffer(BufferedInput &buffered, PhaseObserver &observer);

struct SplitResult {
    std::uint64_t lines = 0;
    Division division{};
    std::string digest;  // of a buffered input; empty for one cut in place
};

// The owner's split: the input (counted by `counting`, or already in
// `buffered`, or buffered here) cut into the pieces under a "splitting"
// status line; the buffer file is removed once done. A failure leaves no
// buffer file behind.
SplitResult split_input(const SplitOptions &options, PhaseObserver &observer,
                        std::unique_ptr<BackgroundScan> counting = nullptr,
                        std::optional<BufferedInput> buffered = std::nullopt);

}  // namespace korvo::corpus
