// One gzip member made from text compressed in blocks on several threads.
// The text is cut into blocks of a fixed size; each is deflated on its own
// (primed with the 32 KiB of text before it, so little is lost to the cut)
// and all but the last end on a full flush, so the pieces join into one
// deflate stream. The bytes written depend on the text, the header and the
// block size only, never on the number of threads. A batch of blocks is
// compressed and written out on threads of its own while the caller makes
// more text, and the next batch can start before the one before is done.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "threads/workers.hpp"

namespace korvo::io {

// What the member's header records, as the host's gzip writer records it.
struct GzipHeader {
    // The original file name (FNAME), already in the bytes to store; empty
    // leaves the field out.
    std::string name;
    std::uint32_t mtime = 0;
    // 1 to 9; 9 and 1 are marked in the header's extra flags.
    int level = 9;
};

class BlockGzipWriter {
public:
    static constexpr std::size_t DEFAULT_BLOCK = std::size_t{1} << 20;
    // Receives the compressed bytes in order, from the writer's own threads
    // as well as the caller's, one call at a time.
    using Output = std::function<void(std::string_view)>;

    // Writes the header at once.
    BlockGzipWriter(Output out, const GzipHeader &header, unsigned threads,
                    std::size_t block_size = DEFAULT_BLOCK);
    BlockGzipWriter(const BlockGzipWriter &) = delete;
    BlockGzipWriter &operator=(const BlockGzipWriter &) = delete;

    // Takes more text; whole blocks are compressed once enough of them
    // wait. An error of a batch before comes out here.
    void write(std::string_view text);
    // Compresses the rest and writes the trailer. Nothing may follow.
    void finish();
    // Waits for the batches being compressed (no more output after them).
    ~BlockGzipWriter();

private:
    struct Batch;
    // Hands the first `blocks` blocks of `pending_` to a batch of their own,
    // or all of it with `final`, the last block however short.
    void start(std::size_t blocks, bool final);
    void wait_older();
    void wait();
    void compress(Batch &batch);

    Output out_;
    unsigned threads_;
    int level_;
    std::size_t block_size_;
    std::string pending_;  // text not handed to a batch yet
    std::string window_;   // up to 32 KiB of the text before `pending_`
    // Two batches at most are compressed at once, each on threads of its
    // own; they write out in the order they were made.
    std::unique_ptr<Batch> older_, newer_;
    std::uint64_t batches_ = 0;
    std::mutex turn_lock_;
    std::condition_variable turn_ready_;
    std::uint64_t turn_ = 0;  // the batch whose output goes out next
    bool failed_ = false;     // a batch failed: none after it writes out
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
    bool finished_ = false;
};

}  // namespace korvo::io
