/*
 * Turns a path into byte lines, pulling data only as lines are asked for. The constructor opens
 * the file and probes its first bytes, which stay in raw_ as the first input. next_line then cuts
 * lines from lines_ and calls fill when no whole line is held; fill draws on inflate_into, the
 * probed bytes or read_raw. A count of zero means the end at each of these layers, so none may
 * return it for a mere pause.
 */
#include "io/line_file.hpp"

#include "io/gzip_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace korvo::io {

namespace {

constexpr std::size_t BLOCK = 1 << 20;

}  // namespace

struct LineFile::Inflater {
    z_stream stream{};
    // Kept between calls, as a member may span many blocks; it also tells a clean end of input
    // from a truncated one.
    bool in_member = false;

    Inflater() {
        // 16 + MAX_WBITS: gzip members only, their CRC and size checked.
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
            throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&stream); }
};

LineFile::LineFile(std::string path, WaitCheck wait_check)
    : path_(std::move(path)), wait_check_(std::move(wait_check)), lines_(BLOCK) {
    // Opening a FIFO waits for its writer: a signal ends the wait with
    // EINTR, and the check decides whether to go on.
    for (;;) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0 || errno != EINTR)
            break;
        if (wait_check_)
            wait_check_();
    }
    if (fd_ < 0)
        throw FileError(errno, path_);
    struct stat st;
    if (::fstat(fd_, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            ::close(fd_);
            // Opening a directory for reading succeeds, so it is refused here. The destructor does
            // not run for a constructor that throws, hence the close before it.
            throw FileError(EISDIR, path_);
        }
        // Other kinds of file keep -1, which is also what makes await_input poll them.
        if (S_ISREG(st.st_mode))
            raw_size_ = st.st_size;
    }
    // Decide gzip or not on the first bytes; they stay as the first input.
    GzipProbe probe;
    raw_.resize(GZIP_PROBE_LIMIT);
    std::size_t have = 0;
    while (probe.verdict() == GzipProbe::Verdict::Undecided) {
        const std::size_t n = read_raw(raw_.data() + have, raw_.size() - have);
        if (!n) {
            probe.finish();
            break;
        }
        probe.feed(reinterpret_cast<const unsigned char *>(raw_.data() + have), n);
        have += n;
        // A full buffer must grow before the next read: a read of size 0 would return 0 and pass
        // for the end of the file.
        if (have == raw_.size())
            raw_.resize(have + GZIP_PROBE_LIMIT);
    }
    // Cuts off the unused room, whose zero bytes would otherwise be taken for content.
    raw_.resize(have);
    gzip_ = probe.verdict() == GzipProbe::Verdict::Gzip;
    if (gzip_)
        inflater_ = std::make_unique<Inflater>();
}

LineFile::~LineFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

void LineFile::await_input() {
    if (!wait_check_ || raw_size_ >= 0)
        return;
    for (;;) {
        pollfd ready{fd_, POLLIN, 0};
        // A timeout gives 0 and a signal gives EINTR; both lead to the check and another round.
        // Without a check there is no polling, and the read itself blocks.
        const int n = ::poll(&ready, 1, 100);
        if (n > 0 || (n < 0 && errno != EINTR))
            return;  // the read tells what there is
        wait_check_();
    }
}

std::size_t LineFile::read_raw(char *into, std::size_t size) {
    // The end is remembered, so a pipe or terminal is not read again after it has reported its
    // end.
    if (raw_end_)
        return 0;
    ssize_t n;
    for (;;) {
        await_input();
        n = ::read(fd_, into, size);
        if (n >= 0 || errno != EINTR)
            break;
    }
    if (n < 0)
        throw FileError(errno, path_);
    if (n == 0)
        raw_end_ = true;
    // Counts bytes as stored, so for gzip data this is the compressed position.
    raw_position_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
}

// Loops until at least one byte comes out, because input such as a header or an empty member
// yields none and a 0 would end the content.
std::size_t LineFile::inflate_into(char *into, std::size_t size) {
    z_stream &zs = inflater_->stream;
    for (;;) {
        if (raw_begin_ == raw_.size()) {
            raw_.resize(BLOCK);
            raw_.resize(read_raw(raw_.data(), raw_.size()));
            raw_begin_ = 0;
            if (raw_.empty()) {
                // Input that runs out between members is a normal end; inside one it is
                // truncation.
                if (inflater_->in_member)
                    throw GzipDataError("Compressed file ended before the end-of-stream marker was reached", true);
                return 0;
            }
        }
        if (!inflater_->in_member) {
            // Between members: zero padding is skipped, anything else must
            // start a new member.
            while (raw_begin_ < raw_.size() && raw_[raw_begin_] == '\0')
                ++raw_begin_;
            if (raw_begin_ == raw_.size())
                continue;
            if (inflateReset(&zs) != Z_OK)
                throw GzipDataError("cannot restart decompression", false);
            inflater_->in_member = true;
        }
        // Set anew on each pass, since raw_ may have been refilled and the caller's room may have
        // moved.
        zs.next_in = reinterpret_cast<Bytef *>(raw_.data() + raw_begin_);
        zs.avail_in = static_cast<uInt>(raw_.size() - raw_begin_);
        zs.next_out = reinterpret_cast<Bytef *>(into);
        zs.avail_out = static_cast<uInt>(size);
        const int rc = ::inflate(&zs, Z_NO_FLUSH);
        // What zlib left unread stays for the next pass: if a member ends with 400 of 1000 bytes
        // unread, raw_begin_ becomes 600 and the next member is looked for there.
        raw_begin_ = raw_.size() - zs.avail_in;
        const std::size_t produced = size - zs.avail_out;
        if (rc == Z_STREAM_END)
            inflater_->in_member = false;
        else if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw GzipDataError(std::string("invalid gzip data: ") + (zs.msg ? zs.msg : "decompression failed"),
                                false);
        if (produced)
            return produced;
    }
}

bool LineFile::fill() {
    if (content_end_)
        return false;
    std::size_t size;
    char *room = lines_.room(size);
    std::size_t n;
    if (gzip_) {
        n = inflate_into(room, size);
    } else if (raw_begin_ < raw_.size()) {
        // Plain content starts with the probed bytes. Once they are used up raw_ is freed, and
        // later calls read straight into the room without a copy.
        n = std::min(size, raw_.size() - raw_begin_);
        std::memcpy(room, raw_.data() + raw_begin_, n);
        raw_begin_ += n;
        if (raw_begin_ == raw_.size())
            std::string().swap(raw_), raw_begin_ = 0;
    } else {
        n = read_raw(room, size);
    }
    lines_.filled(n);
    if (!n)
        content_end_ = true;
    return n != 0;
}

bool LineFile::next_line(std::string_view &line) {
    while (!lines_.next_line(line)) {
        if (!fill()) {
            // Content that ends without a line end still gives its rest as a line: "a\nb" yields
            // "a\n", then "b", then false.
            if (!lines_.held())
                return false;
            line = lines_.take(lines_.held());
            return true;
        }
    }
    return true;
}

}  // namespace korvo::io
