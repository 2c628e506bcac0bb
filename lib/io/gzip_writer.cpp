#include "io/gzip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>


namespace korvo::io {

namespace {

constexpr std::size_t WINDOW = std::size_t{1} << 15;

void put32(std::string &out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

[[noreturn]] void deflate_failed(int rc) {
    if (rc == Z_MEM_ERROR)
        throw std::bad_alloc();
    throw std::runtime_error("gzip compression failed (zlib error " + std::to_string(rc) + ")");
}

// Raw deflate of `text` after the dictionary `before`, ending on a full
// flush, or at the stream's end when `final`.
std::string deflate_block(std::string_view before, std::string_view text, int level, bool final) {
    z_stream z{};
    int rc = deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK)
        deflate_failed(rc);
    std::string out;
    try {
        if (!before.empty()) {
            rc = deflateSetDictionary(&z, reinterpret_cast<const Bytef *>(before.data()),
                                      static_cast<uInt>(before.size()));
            if (rc != Z_OK)
                deflate_failed(rc);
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
                deflate_failed(rc);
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

BlockGzipWriter::~BlockGzipWriter() { running_.reset(); }

void BlockGzipWriter::write(std::string_view text) {
    pending_ += text;
    // The last block is never compressed here, as only finish() knows it
    // is the last.
    if (pending_.size() > block_size_ * 2 * threads_)
        start((pending_.size() - 1) / block_size_);
}

void BlockGzipWriter::finish() {
    if (finished_)
        return;
    wait();
    const std::size_t blocks = pending_.empty() ? 0 : (pending_.size() - 1) / block_size_;
    compress(pending_, window_, blocks, false);
    const std::size_t used = blocks * block_size_;
    compress(std::string_view(pending_).substr(used),
             used ? std::string_view(pending_).substr(used - WINDOW, WINDOW) : std::string_view(window_), 1, true);
    std::string tail;
    put32(tail, crc_);
    put32(tail, static_cast<std::uint32_t>(size_));
    out_(tail);
    finished_ = true;
}

// Hands the first `blocks` blocks of `pending_` to a thread of their own.
void BlockGzipWriter::start(std::size_t blocks) {
    wait();
    const std::size_t used = blocks * block_size_;
    batch_before_.swap(window_);
    window_.assign(pending_, used - WINDOW, WINDOW);
    batch_.assign(pending_, 0, used);
    pending_.erase(0, used);
    running_.emplace([this, blocks] { compress(batch_, batch_before_, blocks, false); });
}

void BlockGzipWriter::wait() {
    if (!running_)
        return;
    try {
        running_->join();
    } catch (...) {
        running_.reset();
        throw;
    }
    running_.reset();
}

// Compresses the first `blocks` blocks of `text`, the first after the
// dictionary `before`, and writes them out; with `final`, the one block is
// the whole of `text`, however short.
void BlockGzipWriter::compress(std::string_view text, std::string_view before, std::size_t blocks, bool final) {
    if (blocks == 0)
        return;
    auto block_text = [&](std::size_t i) {
        return final ? text : text.substr(i * block_size_, block_size_);
    };
    std::vector<std::string> deflated(blocks);
    std::vector<std::uint32_t> crcs(blocks);
    threads::parallel_for(blocks, threads_, [&](std::size_t i) {
        const std::string_view in = block_text(i);
        std::string_view dictionary = before;
        if (i > 0) {
            const std::string_view previous = block_text(i - 1);
            dictionary = previous.substr(previous.size() - WINDOW);
        }
        deflated[i] = deflate_block(dictionary, in, level_, final);
        crcs[i] = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef *>(in.data()), static_cast<uInt>(in.size())));
    });
    for (std::size_t i = 0; i < blocks; ++i) {
        out_(deflated[i]);
        const std::size_t length = block_text(i).size();
        crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, crcs[i], static_cast<z_off_t>(length)));
        size_ += length;
    }
}

}  // namespace korvo::io
