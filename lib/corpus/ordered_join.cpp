/*
 * Appends a list of files to one open descriptor, in list order, from a background thread that
 * starts with the object. Callers of ready, claim and finish set flags under the mutex and wake
 * the thread, which tests them before each file and copies with the mutex released. Totals, the
 * end flag and a caught exception come back under the same mutex, and finish turns them into
 * progress reports or a throw in its own caller's thread.
 */
#include "corpus/ordered_join.hpp"

#include "corpus/fan_files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace korvo::corpus {

namespace {

// A stop is answered between blocks of this size.
constexpr std::uint64_t JOIN_BLOCK = 16 << 20;

}  // namespace

OrderedJoin::OrderedJoin(int out, std::string out_name, std::vector<std::string> paths, std::string hold_path,
                         bool count_lines)
    : out_(out), out_name_(std::move(out_name)), paths_(std::move(paths)), hold_path_(std::move(hold_path)), count_lines_(count_lines),
      ready_(paths_.size(), false) {
    thread_.emplace([this] { run(); });
}

OrderedJoin::~OrderedJoin() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.reset();
}

void OrderedJoin::ready(std::size_t index) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (index < ready_.size())
            ready_[index] = true;
    }
    changed_.notify_all();
}

void OrderedJoin::claim() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        claimed_ = true;
    }
    changed_.notify_all();
}

// Under the lock: whether the next file may be joined now.
bool OrderedJoin::may_copy_next() {
    // Once finish() has been called, neither the ready mark nor the hold file is consulted.
    if (finishing_)
        return true;
    if (!ready_[next_])
        return false;
    struct stat st;
    return claimed_ || ::lstat(hold_path_.c_str(), &st) != 0;
}

void OrderedJoin::run() {
    try {
        std::unique_lock<std::mutex> lock(mutex_);
        while (next_ < paths_.size()) {
            // Nothing new comes until ready, claim, finish or stop is
            // called, each of which wakes this wait.
            changed_.wait(lock, [this] { return stop_ || may_copy_next(); });
            if (stop_)
                break;
            // copy_file locks the same non-recursive mutex, and ready() must not have to wait for
            // a whole file's copy.
            lock.unlock();
            copy_file(paths_[next_]);
            lock.lock();
            ++next_;
        }
    } catch (...) {
        // Unwinding has already destroyed the unique_lock of the try block, so locking again here
        // cannot deadlock.
        std::lock_guard<std::mutex> hold(mutex_);
        error_ = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Set after success, stop and error alike, since finish() loops until it sees this flag.
        ended_ = true;
    }
    changed_.notify_all();
}

void OrderedJoin::copy_file(const std::string &path) {
    io::Descriptor in = io::open_for_reading(path);
    struct stat st;
    if (::fstat(in.get(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), path);
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (count_lines_) {
        std::uint64_t lines = scan_lines(in.get(), path).lines;
        std::lock_guard<std::mutex> hold(mutex_);
        lines_ += lines;
    }
    // With a size of 40 MiB the blocks are 16, 16 and 8 MiB; an empty file copies nothing.
    for (std::uint64_t at = 0; at < size;) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stop_)
                return;
        }
        std::uint64_t length = std::min(JOIN_BLOCK, size - at);
        copy_range(in.get(), path, at, length, out_, out_name_);
        at += length;
        std::lock_guard<std::mutex> hold(mutex_);
        bytes_ += length;
    }
}

std::uint64_t OrderedJoin::bytes_joined() {
    std::lock_guard<std::mutex> hold(mutex_);
    return bytes_;
}

void OrderedJoin::finish(io::ProgressHook &progress) {
    std::unique_lock<std::mutex> lock(mutex_);
    finishing_ = claimed_ = true;
    std::fill(ready_.begin(), ready_.end(), true);
    changed_.notify_all();
    while (!ended_) {
        changed_.wait_for(lock, std::chrono::milliseconds(100));
        std::uint64_t lines = lines_;
        // The hook runs without the mutex, so a slow one does not hold up the copying thread.
        lock.unlock();
        try {
            progress.advance(lines);
        } catch (...) {
            lock.lock();
            stop_ = true;
            changed_.notify_all();
            lock.unlock();
            throw;
        }
        lock.lock();
    }
    if (error_)
        std::rethrow_exception(error_);
    // Without an error, run() leaves files over only when stop_ was set.
    if (next_ < paths_.size())
        throw std::runtime_error("the join was stopped before its end");
    // Lines may have been added after the loop's last report, so the full total is told once more.
    std::uint64_t lines = lines_;
    lock.unlock();
    progress.advance(lines);
}

}  // namespace korvo::corpus
