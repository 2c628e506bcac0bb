/*
 * Turns one input into numbered piece files made of whole lines. split_input drives the work: it
 * picks the source, obtains a line scan, has divide_lines settle the number and size of the
 * pieces, writes them and then drops any buffer file. A scan begun earlier by start_counting can
 * be handed to it, and the pieces are then cut through that scan's own descriptor. Other input
 * goes through buffer_input, which copies, hashes and counts in a single pass, since a pipe can be
 * read only once.
 */
#include "corpus/input_split.hpp"

#include "corpus/parallel_copy.hpp"
#include "corpus/sha256.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace korvo::corpus {

namespace {

// A status line that ends however its stage does.
class Status {
public:
    Status(PhaseObserver &observer, const std::string &header) : observer_(observer), hook_(observer.status(header)) {}
    ~Status() {
        if (!ended_)
            observer_.end_status();
    }
    io::ProgressHook &hook() { return hook_; }
    void end() {
        // Set before the call, so that if end_status() throws, the destructor does not end the
        // same line a second time.
        ended_ = true;
        observer_.end_status();
    }

private:
    PhaseObserver &observer_;
    io::ProgressHook &hook_;
    bool ended_ = false;
};

// The input's lines, counted by `counting` or by a scan of `input`, under
// a "buffering" status line for an input cut in place.
LineScan count_lines(PhaseObserver &observer, BackgroundScan *counting, const io::Descriptor &input, bool in_place) {
    // A buffered input has already shown its "buffering" line during the copy, so here the empty
    // header leaves only interrupt checks.
    Status status(observer, in_place ? "buffering" : "");
    LineScan scan = counting ? counting->result(status.hook()) : scan_lines(input.get(), input.name(), status.hook());
    status.end();
    return scan;
}

void write_pieces(const SplitOptions &options, PhaseObserver &observer, int source, const std::string &name,
                  const LineScan &scan, std::uint64_t lines, const Division &division) {
    observer.info("Splitting into: \"" + options.prefix + ".*\"");
    std::vector<std::string> paths;
    for (std::uint64_t n = 1; n <= division.pieces; ++n)
        paths.push_back(piece_path(options.prefix, n, division.pieces, "in"));
    Status status(observer, "splitting");
    status.hook().begin(lines);
    split_into_pieces(source, name, scan, division.split_size, paths, options.threads, status.hook());
    status.end();
}

}  // namespace

// Piece 7 of 120 becomes "007". A number wider than the total gets no zeros; the comparison keeps
// the unsigned subtraction from wrapping round.
std::string piece_number(std::uint64_t n, std::uint64_t pieces) {
    std::string number = std::to_string(n), width = std::to_string(pieces);
    return std::string(width.size() > number.size() ? width.size() - number.size() : 0, '0') + number;
}

std::string piece_path(const std::string &prefix, std::uint64_t n, std::uint64_t pieces, const char *suffix) {
    return prefix + "." + piece_number(n, pieces) + "." + suffix;
}

// stat follows symbolic links, so a link to a regular file counts as one. A path that cannot be
// examined counts as not regular.
bool regular_input(const std::string &in) {
    struct stat st;
    return in != "/dev/stdin" && ::stat(in.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool splits_in_place(const std::string &in) {
    struct stat st;
    return regular_input(in) && ::stat(in.c_str(), &st) == 0 && st.st_size > 0;
}

void check_readable(const std::string &in) {
    auto refuse = [&](int error) { throw std::system_error(error, std::generic_category(), in); };
    if (in == "/dev/stdin") {
        // F_GETFD only asks about the descriptor, so it detects a closed standard input without
        // consuming a byte.
        if (::fcntl(0, F_GETFD) < 0)
            refuse(errno);
        return;
    }
    struct stat st;
    if (::stat(in.c_str(), &st) != 0)
        refuse(errno);
    // A folder can be opened read-only and would fail only at the first read, so it is refused
    // here by name.
    if (S_ISDIR(st.st_mode))
        refuse(EISDIR);
    if (S_ISREG(st.st_mode))
        io::open_for_reading(in);
    else if (::faccessat(AT_FDCWD, in.c_str(), R_OK, AT_EACCESS) != 0)
        refuse(errno);
}

std::unique_ptr<BackgroundScan> start_counting(const SplitOptions &options) {
    if (!splits_in_place(options.in_path))
        return nullptr;
    // Opened directly, so that a failure gives null here instead of an exception; split_input then
    // opens the path itself.
    int raw = ::open(options.in_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0)
        return nullptr;
    return std::make_unique<BackgroundScan>(io::Descriptor(raw, options.in_path), options.threads);
}

BufferedInput buffer_input(const std::string &in, const std::string &buffer_path, PhaseObserver &observer) {
    // The default input is this process's own, never reopened by path.
    io::Descriptor input = in == "/dev/stdin" ? io::Descriptor(::dup(0), in) : io::open_for_reading(in);
    if (input.get() < 0)
        throw std::system_error(errno, std::generic_category(), in);
    // Readable as well as writable because the pieces are later cut from this same descriptor.
    // O_NOFOLLOW makes the open fail if the buffer's name is a symbolic link, and O_TRUNC drops
    // what an earlier file held.
    int fd = ::open(buffer_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), buffer_path);
    BufferedInput buffered;
    buffered.file = io::Descriptor(fd, buffer_path);
    try {
        observer.info("Buffering into file: \"" + buffer_path + "\"");
        Sha256 hash;
        Status status(observer, "buffering");
        // The callback feeds the hash with the bytes as they are copied, so digest and line count
        // describe the same single read.
        CopyResult copied = copy_counting_lines(input, buffered.file, status.hook(),
                                                [&](const char *data, std::size_t size) { hash.update(data, size); });
        status.end();
        buffered.digest = "sha256:" + hash.hexdigest();
        buffered.lines = copied.lines;
        input.close();
        observer.info("Lines: " + std::to_string(copied.lines));
        ::lseek(buffered.file.get(), 0, SEEK_SET);
    } catch (...) {
        ::unlink(buffer_path.c_str());
        throw;
    }
    return buffered;
}

void remove_buffer(BufferedInput &buffered, PhaseObserver &observer) {
    // The name is copied out first, because it is still needed for the unlink and the error after
    // the descriptor is closed.
    std::string path = buffered.file.name();
    observer.info("Removing file: " + path);
    buffered.file.close();
    if (::unlink(path.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), path);
}

SplitResult split_input(const SplitOptions &options, PhaseObserver &observer, std::unique_ptr<BackgroundScan> counting,
                        std::optional<BufferedInput> buffered) {
    // A given scan implies an input cut in place, and a given buffer rules it out; the path is
    // examined only when neither was passed.
    bool in_place = counting || (!buffered && splits_in_place(options.in_path));
    try {
        SplitResult result;
        io::Descriptor input;
        if (in_place) {
            if (!counting)
                input = io::open_for_reading(options.in_path);
        } else {
            if (!buffered)
                buffered = buffer_input(options.in_path, options.buffer_path, observer);
            // A regular file (one whose size reads 0) is known by its size and
            // time, as one cut in place is.
            if (!regular_input(options.in_path))
                result.digest = buffered->digest;
            // A duplicate, so that `buffered` keeps its own descriptor and name for remove_buffer.
            // Both share one file offset.
            input = io::Descriptor(::dup(buffered->file.get()), options.buffer_path);
        }
        LineScan scan = count_lines(observer, counting.get(), input, in_place);
        // The copy has already counted a buffer's lines; its scan is still needed, as write_pieces
        // cuts by it.
        result.lines = in_place ? scan.lines : buffered->lines;
        if (in_place)
            observer.info("Lines: " + std::to_string(result.lines));
        // No lines make one empty piece: the command runs once on the empty
        // input, and its output is the run's.
        result.division = divide_lines(result.lines, options.split_size, options.chunks);
        // Logged only when the size was derived from `chunks`; otherwise the caller chose it.
        if (options.split_size == 0)
            observer.info("Split size: " + std::to_string(result.division.split_size));
        int source = counting ? counting->fd() : input.get();
        write_pieces(options, observer, source, counting ? counting->name() : input.name(), scan, result.lines,
                     result.division);
        observer.info("Finished to split");
        if (buffered)
            remove_buffer(*buffered, observer);
        return result;
    } catch (...) {
        ::unlink(options.buffer_path.c_str());
        throw;
    }
}

}  // namespace korvo::corpus
