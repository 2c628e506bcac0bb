#include "corpus/parallel_copy.hpp"

#include "corpus/fan_files.hpp"
#include "threads/workers.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace korvo::corpus {

namespace {

[[noreturn]] void fail(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// One block of work: `length` bytes of piece `file` from `from`.
struct Block {
    std::size_t file;
    std::uint64_t from, length;
};

// The blocks of pieces of the given sizes, in the order the threads take
// them: the first block of every piece, then the second of every piece, and
// so on, so that threads starting together write to different files.
std::vector<Block> blocks_of(const std::vector<std::uint64_t> &sizes, std::uint64_t block_size) {
    std::vector<Block> blocks;
    std::uint64_t most = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
    for (std::uint64_t from = 0; from < most; from += block_size)
        for (std::size_t file = 0; file < sizes.size(); ++file)
            if (from < sizes[file])
                blocks.push_back({file, from, std::min(block_size, sizes[file] - from)});
    return blocks;
}

// Runs work(i) for i in [0, count) on up to `threads` threads while the
// calling thread reports progress. The first error (of a block or of the
// progress call) stops the blocks not yet begun and is rethrown here once
// every thread has ended.
template <class Work, class Report>
void run_blocks(std::size_t count, unsigned threads, Work &&work, Report &&report) {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    threads::Background blocks([&] {
        struct Ended {
            std::mutex &mutex;
            std::condition_variable &changed;
            bool &ended;
            ~Ended() {
                {
                    std::lock_guard<std::mutex> hold(mutex);
                    ended = true;
                }
                changed.notify_one();
            }
        } ending{mutex, changed, ended};
        threads::parallel_for(count, threads, [&](std::size_t i) {
            if (stop)
                return;
            work(i);
            changed.notify_one();
        });
    });
    std::exception_ptr reported;
    std::unique_lock<std::mutex> lock(mutex);
    while (!ended) {
        changed.wait_for(lock, std::chrono::milliseconds(100));
        if (ended || reported)
            continue;
        lock.unlock();
        try {
            report();
        } catch (...) {
            reported = std::current_exception();
            stop = true;
        }
        lock.lock();
    }
    lock.unlock();
    if (reported) {
        try {
            blocks.join();
        } catch (...) {
        }
        std::rethrow_exception(reported);
    }
    blocks.join();
}

}  // namespace

void copy_pieces(int in, const std::string &in_name, const std::vector<std::uint64_t> &offsets, const std::vector<std::string> &paths,
                 unsigned threads, io::ProgressHook &progress, std::uint64_t block_size) {
    if (offsets.size() != paths.size() + 1)
        throw std::invalid_argument("one offset more than pieces is needed");
    std::vector<std::uint64_t> sizes;
    for (std::size_t n = 0; n < paths.size(); ++n) {
        io::create_nofollow(paths[n]).close();
        sizes.push_back(offsets[n + 1] - offsets[n]);
    }
    std::vector<Block> blocks = blocks_of(sizes, std::max<std::uint64_t>(block_size, 1));
    std::atomic<std::uint64_t> copied{0};
    run_blocks(
        blocks.size(), threads,
        [&](std::size_t i) {
            const Block &block = blocks[i];
            int raw = ::open(paths[block.file].c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            if (raw < 0)
                fail(paths[block.file]);
            io::Descriptor piece(raw, paths[block.file]);
            copy_range(in, in_name, offsets[block.file] + block.from, block.length, piece.get(), paths[block.file],
                       &block.from);
            piece.close();
            copied += block.length;
        },
        [&] { progress.advance(copied); });
    progress.advance(copied);
}

void split_into_pieces(int in, const std::string &in_name, const LineScan &scan, std::uint64_t lines_per_piece,
                       const std::vector<std::string> &paths, unsigned threads, io::ProgressHook &progress) {
    // The copy knows bytes; the status line counts lines.
    struct BytesAsLines : io::ProgressHook {
        io::ProgressHook &lines_told;
        std::uint64_t lines;
        double lines_per_byte;
        BytesAsLines(io::ProgressHook &told, const LineScan &scan)
            : lines_told(told), lines(scan.lines),
              lines_per_byte(scan.size ? static_cast<double>(scan.lines) / static_cast<double>(scan.size) : 0) {}
        void advance(std::uint64_t bytes) override {
            lines_told.advance(std::min(lines, static_cast<std::uint64_t>(static_cast<double>(bytes) * lines_per_byte)));
        }
    } copied(progress, scan);
    std::vector<std::uint64_t> offsets = piece_offsets(in, in_name, scan, lines_per_piece, paths.size());
    copy_pieces(in, in_name, offsets, paths, threads, copied);
    progress.advance(scan.lines);
}

}  // namespace korvo::corpus
