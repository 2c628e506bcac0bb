// Files joined in order into one output, on a thread of its own, each file
// as soon as it is complete: the joining of the first outputs overlaps the
// work that still makes the later ones.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "io/progress_hook.hpp"
#include "threads/workers.hpp"

namespace korvo::corpus {

class OrderedJoin {
public:
    // Appends paths[0], paths[1], ... to `out` (borrowed, open for writing;
    // `out_name` is the path its errors name),
    // each once it is marked ready and every file before it is joined. Until
    // `claim` is called it holds back while `hold_path` exists: somebody
    // else may be joining these files. With `count_lines` the lines of each
    // file are counted, a last line without "\n" included.
    OrderedJoin(int out, std::string out_name, std::vector<std::string> paths, std::string hold_path,
                bool count_lines);
    // Stops after the block being copied; the output keeps what was written.
    ~OrderedJoin();
    OrderedJoin(const OrderedJoin &) = delete;
    OrderedJoin &operator=(const OrderedJoin &) = delete;

    void ready(std::size_t index);
    void claim();
    // Marks every file ready and waits until all are joined, telling
    // `progress` the lines joined so far (0 unless counted) at least every
    // tenth of a second, in the waiting thread; it may throw to stop the
    // join. The join's error, if any, is raised here.
    void finish(io::ProgressHook &progress);
    // The bytes joined so far.
    std::uint64_t bytes_joined();

private:
    void run();
    bool may_copy_next();
    void copy_file(const std::string &path);

    int out_;
    std::string out_name_;
    std::vector<std::string> paths_;
    std::string hold_path_;
    bool count_lines_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> ready_;
    std::size_t next_ = 0;
    bool claimed_ = false, finishing_ = false, stop_ = false, ended_ = false;
    std::uint64_t bytes_ = 0, lines_ = 0;
    std::exception_ptr error_;
    std::optional<threads::Background> thread_;  // last: run() uses the rest
};

}  // namespace korvo::corpus
