/*
 * Joins piece files into one output and checks the bytes, the line count, the waiting on a hold
 * file and the errors that come back. Pieces may be announced with ready in any order while the
 * output follows the path list, and finish completes the join on the caller's side, reporting
 * through a progress hook. The output descriptor is opened by the test and outlives each join that
 * writes to it.
 */
#include "check.hpp"
#include "corpus/fan_files.hpp"
#include "corpus/ordered_join.hpp"
#include "temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace korvo::corpus;
using namespace korvo::io;

namespace {

using Dir = korvo_test::TempDir;

struct LastReport : korvo::io::ProgressHook {
    std::uint64_t lines = 0;
    // Assigns instead of adding, because the hook is given the running total.
    void advance(std::uint64_t done) override { lines = done; }
};

struct Stopping : korvo::io::ProgressHook {
    void advance(std::uint64_t) override { throw std::runtime_error("stop"); }
};

}  // namespace

TEST(files_are_joined_in_order_whatever_order_they_are_ready_in) {
    Dir dir;
    // Covers a piece without a final line end, an empty one, a byte that is not valid UTF-8, and
    // one of more than 40 MiB.
    std::vector<std::string> contents{"a\r\nb", "", "c\n\xff\n", std::string(40 << 20, 'x') + "\nend"};
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < contents.size(); ++i)
        paths.push_back(dir.put("piece" + std::to_string(i), contents[i]));
    std::string out_path = dir.put("out", "");
    Descriptor out(::open(out_path.c_str(), O_WRONLY | O_CLOEXEC));
    std::uint64_t bytes = 0, lines = 0;
    {
        OrderedJoin join(out.get(), out_path, paths, dir.path + "/hold", true);
        join.ready(3);
        // Pieces 1 and 2 are never announced, so finish has to join them as well.
        join.ready(0);
        LastReport progress;
        join.finish(progress);
        bytes = join.bytes_joined();
        // Lines are counted per piece: the "b" that ends the first piece counts by itself,
        // although in the output it runs into the "c" of the third.
        lines = progress.lines;
    }
    out.close();
    std::string whole = contents[0] + contents[1] + contents[2] + contents[3];
    CHECK(read_whole(out_path) == whole);
    CHECK_EQ(bytes, static_cast<std::uint64_t>(whole.size()));
    // "a\r\n", "b" (no line end), "c\n", "\xff\n", the x line, "end".
    CHECK_EQ(lines, 6u);
}

TEST(an_existing_hold_file_keeps_the_join_waiting_until_claimed) {
    Dir dir;
    std::vector<std::string> paths{dir.put("p0", "one\n"), dir.put("p1", "two\n")};
    std::string hold = dir.put("hold", "someone else");
    std::string out_path = dir.put("out", "");
    Descriptor out(::open(out_path.c_str(), O_WRONLY | O_CLOEXEC));
    {
        OrderedJoin join(out.get(), out_path, paths, hold, false);
        join.ready(0);
        join.ready(1);
        // Leaves time for a join that ignores the hold file to write something, which the next
        // check would see.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        CHECK(read_whole(out_path).empty());
    }
    // Destroying a join that was neither claimed nor finished must not write the pieces after all.
    CHECK(read_whole(out_path).empty());
    {
        OrderedJoin join(out.get(), out_path, paths, hold, false);
        join.claim();
        join.finish(korvo::io::no_progress());
    }
    CHECK(read_whole(out_path) == "one\ntwo\n");
}

TEST(errors_of_the_join_and_of_the_progress_reach_finish) {
    Dir dir;
    std::string out_path = dir.put("out", "");
    Descriptor out(::open(out_path.c_str(), O_WRONLY | O_CLOEXEC));
    bool missing = false;
    try {
        OrderedJoin join(out.get(), out_path, {dir.put("p0", "x\n"), dir.path + "/absent"}, dir.path + "/hold", false);
        join.finish(korvo::io::no_progress());
    } catch (const std::system_error &e) {
        // The message has to name the missing piece, so an error about another file does not pass.
        missing = std::string(e.what()).find("absent") != std::string::npos;
    }
    CHECK(missing);
    bool stopped = false;
    try {
        OrderedJoin join(out.get(), out_path, {dir.put("p1", std::string(1 << 20, 'y'))}, dir.path + "/hold", false);
        Stopping progress;
        join.finish(progress);
    } catch (const std::runtime_error &e) {
        // The text is compared because a system_error is a runtime_error too and would be caught
        // here as well.
        stopped = std::string(e.what()) == "stop";
    }
    CHECK(stopped);
}
