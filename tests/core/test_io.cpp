/*
 * Exercises the input layer from the bottom up: the gzip probe, line reading over inflated data,
 * newline counting, descriptor reads and whole files read by line. Real pipes, signals and
 * temporary files provoke the conditions that matter, such as interrupted reads, empty
 * non-blocking pipes and files that shrink or grow under the reader. SignalledPipe ties the signal
 * and pipe tests together: it starts a thread that signals the constructing thread and then
 * writes, so the read has to happen on that same thread.
 */
#include "check.hpp"
#include "gzip_member.hpp"
#include "io/descriptor.hpp"
#include "io/gzip_probe.hpp"
#include "io/gzip_stream.hpp"
#include "io/line_source.hpp"
#include "io/newlines.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using korvo::io::GzipProbe;
using Verdict = GzipProbe::Verdict;
using korvo_test::error_of;
using korvo_test::gzip_member;

namespace {

// A feed may end undecided when the data is too short, and finish then settles the verdict from
// what was seen.
Verdict probe_whole(const std::string &data) {
    GzipProbe probe;
    Verdict v = probe.feed(reinterpret_cast<const unsigned char *>(data.data()), data.size());
    return v == Verdict::Undecided ? probe.finish() : v;
}

// Stops at the first verdict, so the bytes behind the deciding one are never fed.
Verdict probe_bytewise(const std::string &data) {
    GzipProbe probe;
    for (unsigned char c : data)
        if (Verdict v = probe.feed(&c, 1); v != Verdict::Undecided)
            return v;
    return probe.finish();
}

}  // namespace

TEST(empty_input_is_gzip_without_members) { CHECK(probe_whole("") == Verdict::Gzip); }

TEST(plain_text_is_not_gzip) {
    CHECK(probe_whole("hello\nworld\n") == Verdict::NotGzip);
    // The first byte fits the magic, so this verdict comes from finish; in the next case the
    // second byte already rules gzip out.
    CHECK(probe_whole("\x1f") == Verdict::NotGzip);
    CHECK(probe_whole("\x1f\x8a") == Verdict::NotGzip);
}

TEST(a_member_is_gzip_however_it_is_fed) {
    std::string data = gzip_member("first line\nsecond\n");
    CHECK(probe_whole(data) == Verdict::Gzip);
    CHECK(probe_bytewise(data) == Verdict::Gzip);
}

TEST(the_magic_decides_whatever_follows) {
    // Cut inside the header, damaged deflate data: gzip data all the same,
    // to fail where it is read.
    CHECK(probe_whole(gzip_member("a line\n").substr(0, 2)) == Verdict::Gzip);
    CHECK(probe_whole(gzip_member("a line\n").substr(0, 9)) == Verdict::Gzip);
    // Keeps 10 bytes, the length of the fixed gzip header, and puts filler where the deflate data
    // should start.
    std::string damaged = gzip_member("first line\n").substr(0, 10) + std::string(16, '\xff');
    CHECK(probe_whole(damaged) == Verdict::Gzip);
    GzipProbe probe;
    // The count wanted falls with each byte fed, 2, 1, 0, and reaches 0 together with the verdict.
    CHECK_EQ(probe.wanted(), std::size_t(2));
    const unsigned char magic[2] = {0x1f, 0x8b};
    CHECK(probe.feed(magic, 1) == Verdict::Undecided);
    CHECK_EQ(probe.wanted(), std::size_t(1));
    CHECK(probe.feed(magic + 1, 1) == Verdict::Gzip);
    CHECK_EQ(probe.wanted(), std::size_t(0));
}

TEST(line_source_delivers_the_lines_before_damaged_gzip_data) {
    // Two members, the second cut short: every line of the first comes out
    // before the fault, however small the blocks.
    std::string first;
    for (int i = 0; i < 2000; ++i)
        first += "line " + std::to_string(i) + "\n";
    const std::string second = gzip_member("more\n");
    // Cutting 6 of the 8 trailer bytes leaves the deflate data of the second member whole, so its
    // line can still be inflated before the missing trailer is noticed.
    const std::string raw = gzip_member(first) + second.substr(0, second.size() - 6);
    for (std::size_t block : {std::size_t(16), std::size_t(1) << 20}) {
        std::size_t at = 0;
        // Declared outside the try block so that the lines collected before the exception can
        // still be checked after it.
        std::vector<std::string> lines;
        bool truncated = false;
        try {
            korvo::io::GzipStream inflated(
                [&](char *into, std::size_t capacity) {
                    const std::size_t n = std::min({capacity, std::size_t(100), raw.size() - at});
                    std::copy_n(raw.data() + at, n, into);
                    at += n;
                    return n;
                },
                block);
            // Pulls its bytes through the inflating stream, which it refers to and which therefore
            // has to outlive it.
            korvo::io::LineSource source(
                [&](char *into, std::size_t capacity) { return inflated.read(into, capacity); }, block);
            std::string_view line;
            while (source.next(line))
                lines.emplace_back(line);
        } catch (const korvo::io::GzipError &e) {
            truncated = e.kind == korvo::io::GzipError::Kind::EOFError;
        }
        CHECK(truncated);
        // The 2000 lines of the first member and the one of the cut member.
        CHECK_EQ(lines.size(), std::size_t(2001));
        CHECK_EQ(lines[1999], std::string("line 1999\n"));
        CHECK_EQ(lines[2000], std::string("more\n"));
    }
}

namespace {

using korvo::io::Descriptor;

// Counts the interrupt checks of a read; throws from the `stop_at`-th.
struct CountedChecks : korvo::io::ProgressHook {
    // The counter is raised before it is compared, so a stop_at of 0 never matches and the hook
    // only counts.
    int checks = 0, stop_at = 0;
    void check() override {
        if (++checks == stop_at)
            throw std::runtime_error("stopped");
    }
};

// Has to exist although it does nothing: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt a read.
void on_alarm(int) {}

// A pipe whose reader is sent SIGUSR1 (whose handler lets system calls fail
// with EINTR) `signals` times before `text` is written into it.
struct SignalledPipe {
    int ends[2];
    std::thread writer;
    SignalledPipe(int signals, std::string text) {
        // Zeroed flags leave SA_RESTART off; with it the kernel would resume the read itself and
        // EINTR would not be seen.
        struct sigaction action = {};
        action.sa_handler = on_alarm;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, nullptr);
        CHECK_EQ(::pipe(ends), 0);
        // Taken before the thread starts, since inside the lambda it would name the writer.
        pthread_t reader = ::pthread_self();
        writer = std::thread([this, reader, signals, text] {
            for (int i = 0; i < signals; ++i) {
                // Gives the reader time to block in its read; a signal that arrives earlier
                // interrupts nothing and would not be counted.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ::pthread_kill(reader, SIGUSR1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            korvo::io::write_all(ends[1], text.data(), text.size(), "pipe");
            ::close(ends[1]);
        });
    }
    // Joins before closing the read end: a write into a pipe without a reader would raise SIGPIPE,
    // and a thread still joinable at its destruction ends the program.
    ~SignalledPipe() {
        writer.join();
        ::close(ends[0]);
    }
};

}  // namespace

TEST(newline_count_matches_a_plain_count) {
    std::string text;
    // 7919 leaves 4 when divided by 5, so the product is a multiple of 5 just when i is, and every
    // fifth character is a line end.
    for (int i = 0; i < 20000; ++i)
        text += static_cast<char>(i * 7919 % 5 == 0 ? '\n' : 'a' + i % 26);
    // The starts shift the data against any alignment, and the sizes step across 32 and across
    // 8160, which is 255 times 32. The furthest end, 31 + 19000, stays inside the text.
    for (std::size_t from : {0u, 1u, 31u})
        for (std::size_t size : {0u, 1u, 31u, 32u, 33u, 8160u, 8161u, 19000u}) {
            std::uint64_t plain = 0;
            for (std::size_t i = from; i < from + size; ++i)
                plain += text[i] == '\n';
            CHECK_EQ(korvo::io::count_newlines(text.data() + from, size), plain);
        }
}

TEST(a_read_cut_short_by_signals_is_checked_and_retried) {
    CountedChecks checks;
    SignalledPipe pipe(2, "data");
    char buffer[16];
    ssize_t got = korvo::io::read_some(pipe.ends[0], buffer, sizeof buffer, checks);
    CHECK_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), std::string("data"));
    // One check for each of the two signals, and none for the read that succeeds.
    CHECK_EQ(checks.checks, 2);
}

TEST(a_check_that_throws_abandons_the_read) {
    CountedChecks checks;
    checks.stop_at = 1;
    SignalledPipe pipe(1, "late");
    char buffer[16];
    // The exception leaves the read before the data is written, yet the pipe stays open until its
    // destructor has joined the writer, so that write still succeeds.
    CHECK_EQ(error_of([&] { korvo::io::read_some(pipe.ends[0], buffer, sizeof buffer, checks); }),
             std::string("stopped"));
}

TEST(an_empty_non_blocking_descriptor_is_waited_on) {
    // No signals here: the pipe is simply empty for about 50 ms, during which a non-blocking read
    // fails with EAGAIN instead of waiting.
    SignalledPipe pipe(0, "later");
    ::fcntl(pipe.ends[0], F_SETFL, O_NONBLOCK);
    char buffer[16];
    ssize_t got = korvo::io::read_some(pipe.ends[0], buffer, sizeof buffer);
    CHECK_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), std::string("later"));
}

TEST(pread_reads_at_its_offset_and_leaves_the_position) {
    char name[] = "/tmp/korvo-core-XXXXXX";
    Descriptor file(::mkstemp(name), name);
    korvo::io::write_all(file.get(), "0123456789", 10, name);
    ::lseek(file.get(), 2, SEEK_SET);
    char buffer[4];
    // Offset 5 gives the bytes 5678, while the file position stays at the 2 set by the seek above.
    CHECK_EQ(korvo::io::pread_some(file.get(), buffer, sizeof buffer, 5), ssize_t(4));
    CHECK_EQ(std::string(buffer, 4), std::string("5678"));
    CHECK_EQ(::lseek(file.get(), 0, SEEK_CUR), off_t(2));
    CHECK_EQ(korvo::io::read_whole(name), std::string("0123456789"));
    ::unlink(name);
}

TEST(a_descriptor_closes_once_and_names_its_file) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        Descriptor held(raw, "/dev/null");
        Descriptor moved = std::move(held);
        // The moved-from object holds -1, so the number is closed by one owner only.
        CHECK_EQ(held.get(), -1);
        CHECK_EQ(moved.get(), raw);
        CHECK_EQ(moved.name(), std::string("/dev/null"));
    }
    // The number no longer names an open file, which is also what makes the close below fail.
    CHECK(::fcntl(raw, F_GETFD) < 0);
    // A close that fails is reported, naming the file.
    Descriptor gone(raw, "gone");
    std::string error;
    try {
        gone.close();
    } catch (const std::system_error &e) {
        error = e.what();
    }
    CHECK(error.starts_with("gone: "));
    // The number is given up even when closing fails, so the destructor does not try it again.
    CHECK_EQ(gone.get(), -1);
    CHECK(error_of([] { korvo::io::read_whole("/nonexistent/korvo"); }).starts_with("/nonexistent/korvo: "));
}

namespace {

// Every line `source` gives from here on.
std::vector<std::string> rest_of(korvo::io::LineSource &source) {
    // Lines are copied into strings, so the result does not depend on the view staying valid after
    // the next call.
    std::vector<std::string> lines;
    std::string_view line;
    while (source.next(line))
        lines.emplace_back(line);
    return lines;
}

std::string numbered_lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "line " + std::to_string(i) + "\n";
    return text;
}

}  // namespace

TEST(a_file_cut_while_it_is_read_fails_naming_it) {
    // Plain and gzip data, read in small blocks: one line, the file cut
    // behind what was read, then the rest.
    const std::string text = numbered_lines(2000);
    for (const std::string &content : {text, gzip_member(text)}) {
        korvo_test::TempDir dir;
        const std::string path = dir.put("input", content);
        korvo::io::LineSource source(path, 64);
        std::string_view line;
        CHECK(source.next(line));
        CHECK_EQ(std::string(line), std::string("line 0\n"));
        // The plain text has 18890 bytes and is cut to 9445, well behind the first small blocks,
        // so the reader meets the new end before the size it expects.
        CHECK_EQ(::truncate(path.c_str(), static_cast<off_t>(content.size() / 2)), 0);
        std::string changed;
        try {
            rest_of(source);
        } catch (const korvo::io::FileChanged &e) {
            changed = e.path;
            CHECK_EQ(std::string(e.what()), std::string("file changed as we read it"));
        }
        // The path stays empty if nothing was thrown, so this also fails when the cut goes
        // unnoticed.
        CHECK_EQ(changed, path);
    }
}

TEST(a_file_that_grows_gives_the_lines_it_had_when_opened) {
    // The second content has no final line end: reading on into the appended text would turn its
    // last line "b" into "bc\n".
    for (const std::string &first : {std::string("a\nb\n"), std::string("a\nb")}) {
        korvo_test::TempDir dir;
        const std::string path = dir.put("input", first);
        korvo::io::LineSource source(path, 64);
        korvo::io::Descriptor more(::open(path.c_str(), O_WRONLY | O_APPEND), path);
        korvo::io::write_all(more.get(), "c\nd\n", 4, path);
        const std::vector<std::string> lines = rest_of(source);
        CHECK_EQ(lines.size(), std::size_t(2));
        CHECK_EQ(lines.back(), first.substr(2));
        // Reading stops at the size the file had at opening, 4 or 3 bytes, and not at its present
        // end.
        CHECK_EQ(source.raw_position(), first.size());
    }
}

TEST(a_regular_file_of_size_0_at_open_is_read_to_its_end) {
    // Files of /proc report a size of 0 and hold lines all the same.
    korvo::io::LineSource source("/proc/self/status");
    // A reported size of 0 must not be taken as the limit for reading, or no line would come out.
    CHECK_EQ(source.raw_size(), std::int64_t(0));
    const std::vector<std::string> lines = rest_of(source);
    CHECK(lines.size() > 1);
    CHECK(lines.back().back() == '\n');
}
