#include "align/corpus_loader.hpp"

#include "io/line_source.hpp"
#include "memory/allocation.hpp"
#include "text/utf8_escape.hpp"
#include "threads/workers.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <exception>
#include <functional>
#include <thread>
#include <cstring>
#include <new>
#include <vector>

namespace korvo::align {

namespace {

// An array filled one item at a time in fixed blocks, then moved into one
// vector of exactly its size block by block, so loading never holds a
// doubled array as a growing vector would. The blocks are mapped from the
// system directly, so each one's memory goes back as soon as it is copied,
// whatever the allocator's thresholds.
template <class T>
class BlockArray {
public:
    static constexpr std::size_t BLOCK_BYTES = 1 << 22;
    static constexpr std::size_t BLOCK = BLOCK_BYTES / sizeof(T);

    BlockArray() = default;
    BlockArray(const BlockArray &) = delete;
    BlockArray &operator=(const BlockArray &) = delete;
    ~BlockArray() { release(); }

    void push_back(T value) {
        if (used_ == BLOCK || blocks_.empty()) {
            void *block = ::mmap(nullptr, BLOCK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED)
                throw memory::AllocationError({}, BLOCK_BYTES);
            blocks_.push_back(static_cast<T *>(block));
            used_ = 0;
        }
        blocks_.back()[used_++] = value;
    }
    std::size_t size() const { return blocks_.empty() ? 0 : (blocks_.size() - 1) * BLOCK + used_; }
    T operator[](std::size_t i) const { return blocks_[i / BLOCK][i % BLOCK]; }

    // Keeps the first `n` items.
    void truncate(std::size_t n) {
        if (n >= size())
            return;
        const std::size_t keep = (n + BLOCK - 1) / BLOCK;
        for (std::size_t b = keep; b < blocks_.size(); ++b)
            ::munmap(blocks_[b], BLOCK_BYTES);
        blocks_.resize(keep);
        used_ = keep ? n - (keep - 1) * BLOCK : 0;
    }

    std::vector<T> take() {
        std::vector<T> out;
        out.reserve(size());
        for (std::size_t b = 0; b < blocks_.size(); ++b) {
            const std::size_t n = b + 1 == blocks_.size() ? used_ : BLOCK;
            out.insert(out.end(), blocks_[b], blocks_[b] + n);
            ::munmap(blocks_[b], BLOCK_BYTES);
            blocks_[b] = nullptr;
        }
        blocks_.clear();
        used_ = 0;
        return out;
    }

private:
    void release() {
        for (T *block : blocks_)
            if (block)
                ::munmap(block, BLOCK_BYTES);
        blocks_.clear();
    }

    std::vector<T *> blocks_;
    std::size_t used_ = 0;
};

// One side of the corpus as it is built: the ids of its sentences and where
// each ends, over the side's interner.
class SideBuilder {
public:
    SideBuilder(text::Interner &words, const char *side, bool null_first, std::uint32_t null_id)
        : words_(words), side_(side), null_first_(null_first), null_id_(null_id), words_before_(words.size()),
          what_(std::string("the ") + side + " corpus") {}

    // Adds one line (its "\n" still on) as the next sentence; memory it
    // cannot have is told as the side's corpus.
    void add(std::string_view line, bool character_based, const std::string &path, std::uint64_t number) {
        memory::allocating_for(what_, [&] { add_words(line, character_based, path, number); });
    }

private:
    void add_words(std::string_view line, bool character_based, const std::string &path, std::uint64_t number) {
        // A CRLF file's "\r" goes with its line feed, so its last words
        // meet the same words of a file with plain line feeds; so does the
        // "\r" that ends a last line which has no line feed.
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (std::memchr(line.data(), '\t', line.size()))
            throw CorpusLineError("line " + std::to_string(number) + " of the " + side_ + " file '" + path +
                                  "' holds a tab character, which " +
                                  (character_based ? "in character mode would be a word"
                                                   : "in word mode would be part of a word") +
                                  " and shift the columns of the tab-separated tables; map tabs to blanks first");
        if (!text::is_utf8(line)) {
            decoded_.clear();
            text::append_utf8_escaped(decoded_, line);
            line = decoded_;
        }
        if (null_first_)
            ids_.push_back(null_id_);
        if (character_based) {
            while (!line.empty()) {
                const std::size_t len = text::utf8_sequence_length(line);
                ids_.push_back(words_.intern(line.substr(0, len)));
                line.remove_prefix(len);
            }
        } else {
            for (;;) {
                const std::size_t blank = line.find(' ');
                ids_.push_back(words_.intern(line.substr(0, blank)));
                if (blank == std::string_view::npos)
                    break;
                line.remove_prefix(blank + 1);
            }
        }
        ends_.push_back(ids_.size());
    }

public:
    std::uint64_t sentences() const { return ends_.size(); }

    // Keeps the first `n` sentences and forgets the words that only later
    // ones registered: ids are given in order, so the words to keep are
    // those up to the largest id the kept sentences hold.
    void truncate(std::uint64_t n) {
        // A line whose adding failed may have left some of its ids.
        const bool partial = ids_.size() != (ends_.size() ? ends_[ends_.size() - 1] : 0);
        if (n >= ends_.size() && !partial)
            return;
        n = std::min<std::uint64_t>(n, ends_.size());
        ends_.truncate(n);
        ids_.truncate(n ? ends_[n - 1] : 0);
        std::size_t words = words_before_;
        for (std::size_t i = 0; i < ids_.size(); ++i)
            words = std::max<std::size_t>(words, std::size_t(ids_[i]) + 1);
        words_.truncate(words);
    }

    // The longest sentence, in ids.
    std::int32_t longest() const {
        std::uint64_t longest = 0, start = 0;
        for (std::size_t k = 0; k < ends_.size(); ++k) {
            longest = std::max(longest, ends_[k] - start);
            start = ends_[k];
        }
        return static_cast<std::int32_t>(longest);
    }

    CorpusSide take() {
        return memory::allocating_for(what_, [&] { return taken(); });
    }

private:
    CorpusSide taken() {
        CorpusSide side;
        side.ids = ids_.take();
        std::vector<std::uint64_t> ends = ends_.take();
        side.offsets.reserve(ends.size() + 1);
        side.offsets.insert(side.offsets.end(), ends.begin(), ends.end());
        return side;
    }

    text::Interner &words_;
    const char *side_;
    bool null_first_;
    std::uint32_t null_id_;
    std::size_t words_before_;
    std::string what_;
    BlockArray<std::uint32_t> ids_;
    BlockArray<std::uint64_t> ends_;
    std::string decoded_;
};

// Thrown out of a wait once the load is abandoned.
struct Abandoned {};

// What both sides' line sources call while a pipe or FIFO keeps them
// waiting (for its writer, or for data). On the calling thread it reports
// progress, where the caller may look at signals; once that throws, or the
// load is abandoned, every wait ends.
class WaitChecks final : public io::ProgressHook {
public:
    WaitChecks(std::atomic<bool> &stop_flag, std::function<void()> tell)
        : stop_(stop_flag), tell_(std::move(tell)), caller_(std::this_thread::get_id()) {}

    void check() override {
        if (!stopped() && std::this_thread::get_id() == caller_) {
            try {
                tell_();
            } catch (...) {
                std::lock_guard<std::mutex> guard(lock_);
                interrupted_ = std::current_exception();
                stop_ = true;
            }
        }
        if (stopped())
            throw Abandoned{};
    }

    // What stopped the waits, if anything did.
    std::exception_ptr interrupted() const {
        std::lock_guard<std::mutex> guard(lock_);
        return interrupted_;
    }
    bool stopped() const { return stop_.load(); }

private:
    std::atomic<bool> &stop_;
    std::function<void()> tell_;
    const std::thread::id caller_;
    mutable std::mutex lock_;
    std::exception_ptr interrupted_;
};

// How one side's reading ended.
struct SideRun {
    std::uint64_t lines = 0;  // lines read
    bool ended = false;       // the file ended after `lines` lines
    bool stopped = false;     // stopped early: the outcome was settled, or the load abandoned
    std::exception_ptr read_error;  // reading line lines + 1 failed
    std::exception_ptr add_error;   // adding line add_error_line failed
    std::uint64_t add_error_line = 0;
    std::exception_ptr abandoned;   // the progress callback threw

    // Where this side's run first went wrong, in the order a pair is
    // handled: the source line read, the target line read, the source line
    // added, the target line added. `first` is 0 for the source side.
    std::uint64_t first_event(int side) const {
        if (add_error)
            return 4 * add_error_line + 2 + side;
        return 4 * (lines + 1) + side;
    }
};

// What the two sides tell each other while they read: how many lines each
// has handled, and the line where each first failed, so that neither reads
// on once the outcome cannot change.
struct Race {
    static constexpr std::uint64_t NONE = ~std::uint64_t(0);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> handled[2] = {0, 0};
    std::atomic<std::uint64_t> failed_at[2] = {NONE, NONE};
};

// Reads side `me` (0 the source, 1 the target) to its end. After a line it
// could not add, a side reads on only to count its lines, which matter when
// the other file turns out to end first.
void read_side(int me, io::LineSource &file, SideBuilder &side, bool character_based, SideRun &run, Race &race,
               const std::function<void()> &every_few_lines) {
    const int other = 1 - me;
    std::string_view line;
    for (;;) {
        if (race.stop.load(std::memory_order_relaxed)) {
            run.stopped = true;
            return;
        }
        try {
            if (!file.next(line)) {
                run.ended = true;
                return;
            }
        } catch (...) {
            run.read_error = std::current_exception();
            race.failed_at[me] = run.lines + 1;
            return;
        }
        ++run.lines;
        if (!run.add_error) {
            try {
                side.add(line, character_based, file.path(), run.lines);
            } catch (...) {
                run.add_error = std::current_exception();
                run.add_error_line = run.lines;
                race.failed_at[me] = run.lines;
            }
        }
        race.handled[me].store(run.lines, std::memory_order_relaxed);
        // Once both sides are past the first failure, no later line can
        // come before it.
        if (run.lines >= race.failed_at[other].load() ||
            (run.add_error && race.handled[other].load() >= run.add_error_line)) {
            race.stop = true;
            run.stopped = true;
            return;
        }
        if (run.lines % PROGRESS_EVERY == 0 && every_few_lines) {
            try {
                every_few_lines();
            } catch (...) {
                run.abandoned = std::current_exception();
                race.stop = true;
                return;
            }
        }
    }
}

// One load as it runs: both files, what each side built and how its
// reading ended, and the progress told on the calling thread. A pipe or FIFO
// may keep a side waiting for its writer. Meanwhile the calling thread,
// where the progress callback may look at signals, keeps calling it; once
// it throws, the waits of both sides end.
class Loading {
public:
    Loading(const LoadTarget &into, std::uint32_t null_id, io::ProgressHook &progress)
        : into_(into), progress_(progress), waits_(race_.stop, [this] { tell(); }),
          src_(into.src, "source", true, null_id), trg_(into.trg, "target", false, 0) {}

    // Opens both files and tells the hook the source file's size.
    void open(const std::string &src_path, const std::string &trg_path) {
        try {
            src_file_.emplace(src_path, io::LineSource::BLOCK, &waits_);
            trg_file_.emplace(trg_path, io::LineSource::BLOCK, &waits_);
        } catch (const Abandoned &) {
            std::rethrow_exception(waits_.interrupted());
        }
        src_file_seen_ = &*src_file_;
        progress_.begin(src_file_->raw_size() >= 0 ? static_cast<std::uint64_t>(src_file_->raw_size()) : 0);
    }

    // The two sides are read at once, the target on a thread of its own;
    // the source stays on the calling thread. What the sequential order of
    // a pair's steps decides (which error wins, how many pairs a failed load
    // leaves) is settled by finish() once both are done.
    void read(bool character_based) {
        std::mutex lock;
        std::condition_variable ended;
        bool target_done = false;
        threads::Background target([&] {
            read_side(1, *trg_file_, trg_, character_based, trg_run_, race_, nullptr);
            std::lock_guard<std::mutex> guard(lock);
            target_done = true;
            ended.notify_one();
        });
        read_side(0, *src_file_, src_, character_based, src_run_, race_, [this] { tell_lines(); });
        src_lines_ = src_run_.lines;
        std::unique_lock<std::mutex> waiting(lock);
        while (!ended.wait_for(waiting, std::chrono::milliseconds(100), [&] { return target_done; })) {
            waiting.unlock();
            try {
                waits_.check();
            } catch (const Abandoned &) {
            }
            waiting.lock();
        }
        waiting.unlock();
        target.join();
    }

    // The corpus of both sides, or the first error in a pair's order once
    // the pairs before it are kept.
    Corpus finish(LoadReport &report) {
        if (src_run_.abandoned || waits_.interrupted()) {
            const std::uint64_t pairs = std::min(src_.sentences(), trg_.sentences());
            keep(pairs, pairs);
            std::rethrow_exception(waits_.interrupted() ? waits_.interrupted() : src_run_.abandoned);
        }
        const std::uint64_t src_first = src_run_.first_event(0), trg_first = trg_run_.first_event(1);
        const SideRun &first = src_first < trg_first ? src_run_ : trg_run_;
        const std::uint64_t first_event = std::min(src_first, trg_first);
        const std::uint64_t pairs = first_event / 4 - 1;
        if (first.add_error) {
            // A target line that failed leaves its source line added.
            keep(&first == &trg_run_ ? pairs + 1 : pairs, pairs);
            check_rest(&first == &trg_run_ ? *trg_file_ : *src_file_, first);
            std::rethrow_exception(first.add_error);
        }
        if (first.read_error) {
            keep(pairs, pairs);
            std::rethrow_exception(first.read_error);
        }
        // One file ended; the other was counted to its end, and a read error
        // there still fails the load, once the pairs are in.
        keep(pairs, pairs);
        const SideRun &other = &first == &src_run_ ? trg_run_ : src_run_;
        if (other.read_error)
            std::rethrow_exception(other.read_error);
        report.source_lines = src_run_.lines;
        report.target_lines = trg_run_.lines;
        tell_lines();
        Corpus corpus;
        corpus.src = src_.take();
        corpus.trg = trg_.take();
        return corpus;
    }

    void tell_lines() {
        src_lines_ = src_run_.lines;
        tell();
    }

    // Damaged gzip data can decode to a line that does not load before its
    // reader meets the fault: the rest of the side's file tells, and its
    // damage is the side's error.
    void check_rest(io::LineSource &file, const SideRun &run) {
        if (!file.gzip())
            return;
        if (run.read_error)
            std::rethrow_exception(run.read_error);
        while (file.skip_block())
            progress_.check();
    }

private:
    void tell() { progress_.advance_at(src_lines_, src_file_seen_ ? src_file_seen_->raw_position() : 0); }

    void keep(std::uint64_t src_lines, std::uint64_t trg_lines) {
        src_.truncate(src_lines);
        trg_.truncate(trg_lines);
        into_.max_len_src = std::max(into_.max_len_src, src_.longest());
        into_.max_len_trg = std::max(into_.max_len_trg, trg_.longest());
    }

    const LoadTarget &into_;
    io::ProgressHook &progress_;
    Race race_;  // before waits_, which holds its stop flag
    std::uint64_t src_lines_ = 0;
    io::LineSource *src_file_seen_ = nullptr;
    WaitChecks waits_;
    std::optional<io::LineSource> src_file_, trg_file_;
    SideBuilder src_, trg_;
    SideRun src_run_, trg_run_;
};

}  // namespace

Corpus load_corpus(const std::string &src_path, const std::string &trg_path, bool character_based,
                   std::uint32_t null_id, const LoadTarget &into, LoadReport &report,
                   io::ProgressHook &progress) {
    // What the sides do not name is the reading of the files.
    return memory::allocating_for("memory to read the corpus", [&] {
        Loading load(into, null_id, progress);
        load.open(src_path, trg_path);
        report = {};
        load.tell_lines();
        load.read(character_based);
        return load.finish(report);
    });
}

}  // namespace korvo::align
