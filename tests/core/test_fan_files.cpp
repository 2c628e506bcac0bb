/*
 * Checks the file work behind cutting a text by lines: counting lines, finding where pieces start,
 * copying byte ranges singly or on threads, and creating or replacing files. Results from real
 * temporary files are compared with plain definitions computed in memory. A scan comes first, its
 * marks then help piece_offsets to find the cuts, and copy_pieces writes one file between each two
 * neighbouring offsets. Other tests provoke errors with a truncated file, a full device, a
 * directory or a size limit, and look at which path the error names.
 */
#include "check.hpp"
#include "corpus/fan_files.hpp"
#include "corpus/parallel_copy.hpp"
#include "io/opened_size.hpp"
#include "temp_dir.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <stdexcept>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

using namespace korvo::corpus;
using namespace korvo::io;

namespace {

// Owns a file on disk for the length of a scope. The result of the final unlink is ignored, so a
// test may rename the file away in the meantime.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &content) {
        // mkstemp writes the chosen name into this array, so it has to be writable and not a
        // string literal.
        char name[] = "/tmp/korvo-core-XXXXXX";
        int fd = ::mkstemp(name);
        path = name;
        write_all(fd, content.data(), content.size(), path);
        ::close(fd);
    }
    ~TempFile() { ::unlink(path.c_str()); }
};

// Lines of varying length; the last one may lack its "\n".
std::string make_lines(int count, bool final_newline) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += std::string(i % 7, 'x') + "\r" + std::to_string(i);
        if (i + 1 < count || final_newline)
            text += '\n';
    }
    return text;
}

// Offsets by the plain definition: piece n starts after n * size lines.
std::vector<std::uint64_t> expected_offsets(const std::string &text, std::uint64_t size, std::uint64_t pieces) {
    // The result has one entry more than there are pieces, so piece n runs from entry n to entry n
    // + 1. For "a\nb\nc" with size 2 and two pieces it is 0, 4, 5.
    std::vector<std::uint64_t> offsets{0};
    std::uint64_t line = 0;
    for (std::size_t i = 0; i < text.size() && offsets.size() < pieces; ++i)
        if (text[i] == '\n' && ++line % size == 0)
            offsets.push_back(i + 1);
    // Pieces that the text does not reach start at its end and are therefore empty.
    while (offsets.size() < pieces)
        offsets.push_back(text.size());
    offsets.push_back(text.size());
    return offsets;
}

}  // namespace

TEST(scan_counts_lines_and_finds_piece_starts) {
    // Small enough for one block, and large enough for several marks.
    for (int count : {5000, 400000})
        for (bool final_newline : {true, false}) {
            std::string text = make_lines(count, final_newline);
            TempFile file(text);
            Descriptor fd = open_for_reading(file.path);
            LineScan scan = scan_lines(fd.get(), file.path);
            CHECK_EQ(scan.lines, static_cast<std::uint64_t>(count));
            // There is one mark for each started stretch of LINE_MARK_SPACING bytes, hence the
            // rounding up.
            CHECK_EQ(scan.marks.size(), (text.size() + LINE_MARK_SPACING - 1) / LINE_MARK_SPACING);
            // Ranges scanned on threads give the same scan.
            for (unsigned threads : {2u, 3u, 8u}) {
                // Atomic because the callback may run on several scanning threads at once.
                std::atomic<std::uint64_t> told{0};
                LineScan parallel = scan_lines_parallel(fd.get(), file.path, threads, [&](std::uint64_t n) { told += n; });
                CHECK_EQ(parallel.lines, scan.lines);
                CHECK_EQ(parallel.size, scan.size);
                // Progress adds up line feeds, while the scan also counts a last line without one,
                // so the two differ by 1 in that case.
                CHECK_EQ(told.load(), scan.lines - (final_newline ? 0 : 1));
                CHECK_EQ(parallel.marks.size(), scan.marks.size());
                for (std::size_t i = 0; i < scan.marks.size(); ++i) {
                    CHECK_EQ(parallel.marks[i].offset, scan.marks[i].offset);
                    // The count before a mark runs from the start of the file, so it must match
                    // even where a thread's range began further in.
                    CHECK_EQ(parallel.marks[i].lines_before, scan.marks[i].lines_before);
                }
            }
            for (std::uint64_t size : {1u, 3u, 1000u, 1024u, 1025u, 2047u, 4999u, 130000u, 399999u}) {
                if (size >= scan.lines)
                    continue;
                // Rounded up so that a short last piece counts: 5000 lines at 4999 a piece make 2.
                std::uint64_t pieces = (scan.lines + size - 1) / size;
                // Bounds the work: 5000 lines at size 1 just pass, while 400000 lines at size 1 or
                // 3 are left out.
                if (pieces > 5000)
                    continue;
                CHECK(piece_offsets(fd.get(), file.path, scan, size, pieces) == expected_offsets(text, size, pieces));
            }
        }
}

TEST(empty_file_has_no_lines) {
    TempFile file("");
    Descriptor fd = open_for_reading(file.path);
    CHECK_EQ(scan_lines(fd.get(), file.path).lines, 0u);
}

TEST(copy_range_copies_the_exact_bytes) {
    std::string text = make_lines(3000, false);
    TempFile in(text), out("");
    Descriptor source = open_for_reading(in.path);
    Descriptor target = create_nofollow(out.path);
    // The tail is copied first and the opening ten bytes after it. The source range thus comes
    // from the arguments alone, while the target goes on from where the previous copy stopped.
    copy_range(source.get(), in.path, 10, text.size() - 10, target.get(), out.path);
    copy_range(source.get(), in.path, 0, 10, target.get(), out.path);
    target.close();
    CHECK(read_whole(out.path) == text.substr(10) + text.substr(0, 10));
}

namespace {

// Cuts the file `path` to nothing at the first count a scan reports.
struct CutAtFirstCount : korvo::io::ProgressHook {
    std::string path;
    void advance(std::uint64_t) override {
        // An empty path means that the cut was already made, so later counts leave the file alone.
        if (!path.empty())
            ::truncate(path.c_str(), 0);
        path.clear();
    }
};

// The path of the FileChanged `work` throws, or "".
std::string changed_file(const std::function<void()> &work) {
    try {
        work();
    } catch (const FileChanged &e) {
        return e.path;
    }
    return "";
}

}  // namespace

TEST(a_file_cut_while_it_is_scanned_or_copied_fails_naming_it) {
    // The text runs to about three megabytes so that the first count is reported while bytes are
    // still unread; the cut has to fall in the middle of the scan.
    std::string text = make_lines(300000, true);
    TempFile in(text), out("");
    Descriptor source = open_for_reading(in.path);
    CutAtFirstCount cut;
    cut.path = in.path;
    CHECK_EQ(changed_file([&] { scan_lines(source.get(), in.path, cut); }), in.path);
    Descriptor target = create_nofollow(out.path);
    // The file is empty by now, so ten bytes cannot be had from it, and the error must name the
    // source and not the target.
    CHECK_EQ(changed_file([&] { copy_range(source.get(), in.path, 0, 10, target.get(), out.path); }), in.path);
}

TEST(division_follows_the_split_size) {
    // Without a given size, lines are divided by the wanted number and rounded up: 10 over 4 gives
    // 3 a piece and 4 pieces. Rounding can also yield fewer than wanted, as 5 over 4 gives 2 a
    // piece and only 3 pieces. A given size takes precedence over the number.
    CHECK_EQ(divide_lines(10, 0, 4).split_size, 3u);
    CHECK_EQ(divide_lines(10, 0, 4).pieces, 4u);
    CHECK_EQ(divide_lines(5, 0, 4).pieces, 3u);
    CHECK_EQ(divide_lines(10, 4, 1).pieces, 3u);
    CHECK_EQ(divide_lines(100, 0, 12).pieces, 12u);
    // No lines: one empty piece, on which the command still runs.
    CHECK_EQ(divide_lines(0, 0, 4).pieces, 1u);
    CHECK_EQ(divide_lines(0, 5, 1).pieces, 1u);
}

// The message of the system error that `work` raises; empty for none.
template <class Work>
std::string system_error_of(Work &&work) {
    try {
        work();
    } catch (const std::system_error &e) {
        return e.what();
    }
    return {};
}

TEST(errors_name_the_file_they_concern) {
    TempFile in(make_lines(100, true));
    Descriptor source = open_for_reading(in.path);
    // This device opens normally and then refuses writes for lack of space, so the failure arises
    // during the copy.
    Descriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC), "/dev/full");
    // A full disk is the output's error, on every way of copying.
    CHECK(system_error_of([&] { copy_counting_lines(source, full, korvo::io::no_progress()); }).starts_with("/dev/full: "));
    CHECK(system_error_of([&] { copy_range(source.get(), in.path, 0, 100, full.get(), "/dev/full"); })
              .starts_with("/dev/full: "));
    // Reading a directory is the input's.
    char dir[] = "/tmp/korvo-core-dir-XXXXXX";
    std::string folder = ::mkdtemp(dir);
    {
        // A directory can be opened for reading and fails only when it is read, so the descriptor
        // must remember its name for the message.
        Descriptor directory = open_for_reading(folder);
        Descriptor out = create_nofollow(folder + ".out");
        CHECK_EQ(directory.name(), folder);
        CHECK(system_error_of([&] { copy_counting_lines(directory, out, korvo::io::no_progress()); }).starts_with(folder + ": "));
        CHECK(system_error_of([&] { write_all(-1, "x", 1, "named"); }).starts_with("named: "));
    }
    ::unlink((folder + ".out").c_str());
    ::rmdir(folder.c_str());
}

TEST(a_copy_shows_each_block_it_wrote) {
    std::string text = make_lines(300000, false);
    TempFile in(text), out("");
    Descriptor source = open_for_reading(in.path), target = create_nofollow(out.path);
    std::string seen;
    CopyResult copied = copy_counting_lines(source, target, korvo::io::no_progress(), [&](const char *data, std::size_t size) {
        seen.append(data, size);
    });
    // The unfinished last line counts as a line here too, and the blocks shown must join up to the
    // whole text in order.
    CHECK_EQ(copied.lines, 300000u);
    CHECK(seen == text);
}

TEST(shell_quoting_keeps_every_character) {
    // A single quote cannot appear within single quotes, so it closes the string, adds an escaped
    // quote and opens the string again; "$" and the double quote need nothing more.
    CHECK_EQ(shell_quote("a b'$\"c"), std::string("'a b'\\''$\"c'"));
    // The line feed before the closing brace matters: without it, a command ending in a "#"
    // comment would swallow the brace and the redirection.
    CHECK_EQ(piece_command_line("wc -l # x", "/w/i", "/w/o"), std::string("cat -- '/w/i' | { wc -l # x\n} > '/w/o'"));
    CHECK_EQ(piece_command_group("wc -l # x"), std::string("{ wc -l # x\n}"));
}

TEST(exclusive_create_loses_to_an_existing_file) {
    TempFile file("first");
    // Losing is an ordinary result, reported as false and not thrown, and the earlier content
    // stays.
    CHECK(!create_exclusive(file.path, "second"));
    CHECK(read_whole(file.path) == "first");
}

TEST(an_exclusive_create_that_cannot_write_leaves_nothing) {
    korvo_test::TempDir dir;
    std::string path = dir.path + "/report.split.begin";
    // A child whose files can hold no byte, as on a full disk: its error
    // names the file asked for.
    pid_t pid = ::fork();
    // The size limit holds for a whole process, so it is set in a child to spare the other tests.
    // Ignoring the signal turns the refused write into an EFBIG error, where the default action
    // would end the child.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit nothing = {0, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &nothing);
        try {
            // The exit code tells the outcomes apart: 0 for the expected error, 2 for another
            // system error, 1 for no system error at all. _exit runs no destructors, so the child
            // does not touch the parent's directory object.
            create_exclusive(path, "host:1");
        } catch (const std::system_error &e) {
            ::_exit(e.code().value() == EFBIG && std::string(e.what()).starts_with(path + ":") ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Counting entries, and not just looking for `path`, also finds a leftover under some
    // temporary name.
    int entries = 0;
    if (DIR *listing = ::opendir(dir.path.c_str())) {
        while (::readdir(listing))
            ++entries;
        ::closedir(listing);
    }
    CHECK_EQ(entries, 2);  // "." and ".." alone
    CHECK(create_exclusive(path, "host:1"));
    CHECK_EQ(read_whole(path), "host:1");
}

TEST(pieces_copied_on_threads_hold_their_exact_ranges) {
    std::string text = make_lines(200000, false);
    TempFile in(text);
    Descriptor source = open_for_reading(in.path);
    LineScan scan = scan_lines(source.get(), in.path);
    for (unsigned threads : {1u, 3u, 8u}) {
        // 200000 lines at 30000 a piece make six full pieces and one of 20000.
        std::vector<std::uint64_t> offsets = piece_offsets(source.get(), in.path, scan, 30000, 7);
        std::vector<std::string> paths;
        for (int n = 0; n < 7; ++n)
            paths.push_back(in.path + ".piece" + std::to_string(n));
        // A piece path taken by a stale file is emptied first.
        TempFile stale(std::string(100, 'z'));
        ::rename(stale.path.c_str(), paths[6].c_str());
        struct Last : korvo::io::ProgressHook {
            std::uint64_t bytes = 0;
            // This hook receives the running total and not an increment, so keeping the latest
            // value is enough to compare with the size of the text.
            void advance(std::uint64_t done) override { bytes = done; }
        } last;
        copy_pieces(source.get(), in.path, offsets, paths, threads, last, 4096 * 5);
        CHECK_EQ(last.bytes, static_cast<std::uint64_t>(text.size()));
        std::string joined;
        for (int n = 0; n < 7; ++n) {
            std::string piece = read_whole(paths[n]);
            CHECK(piece == text.substr(offsets[n], offsets[n + 1] - offsets[n]));
            joined += piece;
            ::unlink(paths[n].c_str());
        }
        CHECK(joined == text);
    }
}

TEST(a_stop_from_the_progress_ends_the_piece_copy) {
    std::string text = make_lines(50000, true);
    TempFile in(text);
    Descriptor source = open_for_reading(in.path);
    std::vector<std::string> paths{in.path + ".a", in.path + ".b"};
    struct Stop : korvo::io::ProgressHook {
        void advance(std::uint64_t) override { throw std::runtime_error("stop"); }
    } stop;
    bool stopped = false;
    try {
        // The exception thrown by the hook must reach this caller even with two copying threads.
        // The cut at half the size need not fall on a line start, since copying goes by bytes
        // alone.
        copy_pieces(source.get(), in.path, {0, text.size() / 2, text.size()}, paths, 2, stop, 4096);
    } catch (const std::runtime_error &e) {
        stopped = std::string(e.what()) == "stop";
    }
    CHECK(stopped);
    for (const std::string &path : paths)
        ::unlink(path.c_str());
}

TEST(replace_file_puts_the_new_file_in_place) {
    for (bool existing : {true, false}) {
        TempFile fresh("new content"), old("old");
        std::string target = old.path + ".target";
        // Renaming gives the target earlier content to be replaced; otherwise the target does not
        // exist when the call is made.
        if (existing)
            ::rename(old.path.c_str(), target.c_str());
        replace_file(fresh.path, target);
        CHECK(read_whole(target) == "new content");
        // The new file must have been moved: a copy would leave it at its old path.
        CHECK(::access(fresh.path.c_str(), F_OK) != 0);
        ::unlink(target.c_str());
    }
}
