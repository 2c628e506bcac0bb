#include "io/gzip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "io/zlib_memory.hpp"

namespace korvo::io {

namespace {

constexpr std::size_t WINDOW = std::size_t{1} << 15;

void put32(std::string &out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

[[noreturn]] void deflate_failed(int rc, const ZlibMemory &memory) {
    if (rc == Z_MEM_ERROR)
        memory.refused();
    throw std::runtime_error("gzip compression failed (zlib error " + std::to_string(rc) + ")");
}

// Raw deflate of `text` after the dictionary `before`, ending on a full
// flush, or at the stream's end when `final`.
std::string deflate_block(std::string_view before, std::string_view text, int level, bool final) {
    z_stream z{};
    ZlibMemory memory;
    memory.serve(z);
    int rc = deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK)
        deflate_failed(rc, memory);
    std::string out;
    try {
        if (!before.empty()) {
            rc = deflateSetDictionary(&z, reinterpret_cast<const Bytef *>(before.data()),
                                      static_cast<uInt>(before.size()));
            if (rc != Z_OK)
                deflate_failed(rc, memory);
        }
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
        z.avail_in = static_cast<uInt>(text.size());
        out.resize(deflateBound(&z, static_cast<uLong>(text.size())) + 16);
        const int flush = final ? Z_FINISH : Z_FULL_FLUSH;
        while (true) {
            if (z.total_out == out.size())
                out.resize(out.size() * 2);
            z.next_out = reinterpret_cast<Bytef *>(out.data() + z.total_out);
            z.avail_out = static_cast<uInt>(out.size() - z.total_out);
            rc = deflate(&z, flush);
            // Space left over means the flush is complete.
            if (final ? rc == Z_STREAM_END : (rc == Z_OK || rc == Z_BUF_ERROR) && z.avail_out != 0)
                break;
            if ((rc != Z_OK && rc != Z_BUF_ERROR) || z.avail_out != 0)
                deflate_failed(rc, memory);
        }
        out.resize(z.total_out);
    } catch (...) {
        deflateEnd(&z);
        throw;
    }
    deflateEnd(&z);
    return out;
}

}  // namespace

BlockGzipWriter::BlockGzipWriter(Output out, const GzipHeader &header, unsigned threads, std::size_t block_size)
    : out_(std::move(out)), threads_(std::max(threads, 1u)), level_(header.level),
      block_size_(std::max(block_size, WINDOW)) {
    if (level_ < 1 || level_ > 9)
        throw std::invalid_argument("gzip compression level must be 1 to 9");
    std::string head = "\x1f\x8b\x08";
    head += static_cast<char>(header.name.empty() ? 0 : 0x08);
    put32(head, header.mtime);
    head += static_cast<char>(level_ == 9 ? 2 : level_ == 1 ? 4 : 0);
    head += '\xff';
    if (!header.name.empty()) {
        head += header.name;
        head += '\0';
    }
    out_(head);
}

// A batch of blocks and the threads that compress it. The thread goes
// first when a batch is let go, before the text it reads.
struct BlockGzipWriter::Batch {
    std::string text;
    std::string before;  // the dictionary of the first block
    std::size_t blocks = 0;
    // The last block is the rest of the text, however short, and ends the
    // stream.
    bool final = false;
    std::uint64_t number = 0;
    std::optional<threads::Background> thread;
};

BlockGzipWriter::~BlockGzipWriter() {
    older_.reset();
    newer_.reset();
}

void BlockGzipWriter::write(std::string_view text) {
    pending_ += text;
    // The last block is never compressed here, as only finish() knows it
    // is the last.
    if (pending_.size() > block_size_ * 2 * threads_)
        start((pending_.size() - 1) / block_size_, false);
}

void BlockGzipWriter::finish() {
    if (finished_)
        return;
    const std::size_t blocks = pending_.empty() ? 0 : (pending_.size() - 1) / block_size_;
    start(blocks + 1, true);
    wait();
    std::string tail;
    put32(tail, crc_);
    put32(tail, static_cast<std::uint32_t>(size_));
    out_(tail);
    finished_ = true;
}

void BlockGzipWriter::start(std::size_t blocks, bool final) {
    wait_older();
    auto batch = std::make_unique<Batch>();
    const std::size_t used = final ? pending_.size() : blocks * block_size_;
    batch->before.swap(window_);
    if (!final)
        window_.assign(pending_, used - WINDOW, WINDOW);
    batch->text.assign(pending_, 0, used);
    pending_.erase(0, used);
    batch->blocks = blocks;
    batch->final = final;
    batch->number = batches_++;
    Batch &made = *batch;
    made.thread.emplace([this, &made] { compress(made); });
    older_ = std::move(newer_);
    newer_ = std::move(batch);
}

// Waits for the older of two batches, so that a third may start; rethrows
// what it threw.
void BlockGzipWriter::wait_older() {
    if (!older_)
        return;
    std::unique_ptr<Batch> batch = std::move(older_);
    batch->thread->join();
}

void BlockGzipWriter::wait() {
    wait_older();
    older_ = std::move(newer_);
    wait_older();
}

// Compresses the batch's blocks, the first after its dictionary, and writes
// them out once every batch made before it has; after a batch that failed,
// nothing more goes out.
void BlockGzipWriter::compress(Batch &batch) {
    const std::string_view text = batch.text;
    auto block_text = [&](std::size_t i) {
        return batch.final && i + 1 == batch.blocks ? text.substr(i * block_size_)
                                                    : text.substr(i * block_size_, block_size_);
    };
    std::exception_ptr error;
    std::vector<std::string> deflated;
    std::vector<std::uint32_t> crcs;
    try {
        deflated.resize(batch.blocks);
        crcs.resize(batch.blocks);
        threads::parallel_for(batch.blocks, threads_, [&](std::size_t i) {
            const std::string_view in = block_text(i);
            std::string_view dictionary = batch.before;
            if (i > 0) {
                const std::string_view previous = block_text(i - 1);
                dictionary = previous.substr(previous.size() - WINDOW);
            }
            deflated[i] = deflate_block(dictionary, in, level_, batch.final && i + 1 == batch.blocks);
            crcs[i] = static_cast<std::uint32_t>(
                crc32(0, reinterpret_cast<const Bytef *>(in.data()), static_cast<uInt>(in.size())));
        });
    } catch (...) {
        error = std::current_exception();
    }
    std::unique_lock<std::mutex> guard(turn_lock_);
    turn_ready_.wait(guard, [&] { return turn_ == batch.number; });
    if (!error && !failed_) {
        try {
            for (std::size_t i = 0; i < batch.blocks; ++i) {
                out_(deflated[i]);
                const std::size_t length = block_text(i).size();
                crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, crcs[i], static_cast<z_off_t>(length)));
                size_ += length;
            }
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error)
        failed_ = true;
    ++turn_;
    guard.unlock();
    turn_ready_.notify_all();
    if (error)
        std::rethrow_exception(error);
}

}  // namespace korvo::io
