#include "corpus/parallel_copy.hpp"

#include "corpus/fan_files.hpp"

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
#include <thread>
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
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
    std::exception_ptr error;
    auto keep_error = [&](std::exception_ptr e) {
        std::lock_guard<std::mutex> hold(mutex);
        if (!error)
            error = e;
        stop = true;
    };
    auto worker = [&] {
        for (std::size_t i; !stop && (i = next++) < count;) {
            try {
                work(i);
            } catch (...) {
                keep_error(std::current_exception());
            }
            changed.notify_one();
        }
        std::lock_guard<std::mutex> hold(mutex);
        --running;
        changed.notify_one();
    };
    threads = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1)));
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 0; t < threads; ++t) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                ++running;
            }
            try {
                pool.emplace_back(worker);
            } catch (...) {
                std::lock_guard<std::mutex> hold(mutex);
                --running;
                throw;
            }
        }
    } catch (...) {
        keep_error(std::current_exception());
    }
    bool reporting = true;
    std::unique_lock<std::mutex> lock(mutex);
    while (running > 0) {
        changed.wait_for(lock, std::chrono::milliseconds(100));
        if (reporting && !stop) {
            lock.unlock();
            try {
                report();
            } catch (...) {
                reporting = false;
                keep_error(std::current_exception());
            }
            lock.lock();
        }
    }
    lock.unlock();
    for (std::thread &thread : pool)
        thread.join();
    if (error)
        std::rethrow_exception(error);
}

}  // namespace

void copy_pieces(int in, const std::string &in_name, const std::vector<std::uint64_t> &offsets, const std::vector<std::string> &paths,
                 unsigned threads, const CopyProgress &progress, std::uint64_t block_size) {
    if (offsets.size() != paths.size() + 1)
        throw std::invalid_argument("one offset more than pieces is needed");
    std::vector<std::uint64_t> sizes;
    for (std::size_t n = 0; n < paths.size(); ++n) {
        create_nofollow(paths[n]).close();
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
            Fd piece(raw, paths[block.file]);
            copy_range(in, in_name, offsets[block.file] + block.from, block.length, piece.get(), paths[block.file],
                       &block.from);
            piece.close();
            copied += block.length;
        },
        [&] { progress(copied); });
    progress(copied);
}

}  // namespace korvo::corpus
