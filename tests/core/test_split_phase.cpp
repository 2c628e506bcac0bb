/*
 * Drives run_split_phase() to its different ends in temporary directories: owning the split,
 * joining another's run, replacing a finished one, or refusing with an error. Host plays the
 * observer and keeps what it is told, so a test can see which path was taken: recorded is set when
 * it owned the split, adopted when it took over saved counts. Marks on disk decide the path:
 * report.split.begin claims the split, report.split.done ends it and report.concat.done shows the
 * run finished. Tests lay these marks and a config.json in advance to stand for another worker.
 */
#include "check.hpp"
#include "corpus/claims.hpp"
#include "corpus/fan_files.hpp"
#include "corpus/sha256.hpp"
#include "corpus/split_phase.hpp"
#include "temp_dir.hpp"

#include <atomic>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace korvo::corpus;
using namespace korvo::io;
using korvo_test::error_of;

namespace {

using Dir = korvo_test::TempDir;

// A host whose configuration is a few lines of text: the owner saves its
// identity and counts, a loser reads them back.
struct Host : SplitPhaseObserver {
    RunIdentity own;  // this invocation's, but for a stream's digest
    // What identity() last handed out: own with the digest filled in. saved_counts() and
    // configuration() use it, so identity() has to run before either.
    RunIdentity given;
    std::optional<OwnedSplit> recorded;
    std::optional<SavedCounts> adopted;
    std::optional<std::uint64_t> buffered_lines;
    std::vector<std::string> lines;
    std::atomic<bool> waiting{false};

    void info(const std::string &text) override { lines.push_back(text); }
    void file_info(const char *format, const std::string &path) override {
        // Lets a test know that the loser has got as far as waiting; it depends on the format
        // beginning with this word.
        if (std::string(format).starts_with("waiting"))
            waiting = true;
        (void)path;
    }
    RunIdentity identity(const std::string &digest) override {
        given = own;
        given.input_digest = digest;
        return given;
    }
    RunIdentity saved_identity(const std::string &config_text) override { return read(config_text).first; }
    void buffered(std::uint64_t lines) override { buffered_lines = lines; }
    // Keeps the split and refreshes given with its digest. configuration() reads both, so this
    // call has to come first.
    void record_split(const OwnedSplit &owned) override {
        recorded = owned;
        identity(owned.split.digest);
    }
    std::string configuration() override {
        const Division &division = recorded->split.division;
        return text_of(given, recorded->split.lines, division.split_size, division.pieces);
    }
    SavedCounts saved_counts(const std::string &config_path, const std::string &config_text) override {
        (void)config_path;
        auto [saved, counts] = read(config_text);
        // A run counts as the same only if command, digest, size and modification time all match.
        // Two absent values are equal as well, so a stream, with no size or time, is told apart by
        // its command and digest alone.
        counts.same_run = saved.command == given.command && saved.input_digest == given.input_digest &&
                          saved.input_size == given.input_size && saved.input_mtime_ns == given.input_mtime_ns;
        counts.identity = saved;
        return counts;
    }
    void adopt(const SavedCounts &counts) override { adopted = counts; }

    bool said(const std::string &text) const {
        for (const std::string &line : lines)
            if (line == text)
                return true;
        return false;
    }

    // The saved form: command, digest, size, modification time, then the
    // counts ("-" and -1: none). A text without a command holds none.
    static std::string text_of(const RunIdentity &run, std::int64_t lines, std::int64_t size, std::int64_t pieces,
                               std::int64_t digits = -1) {
        // Without an explicit width this is the decimal length of pieces: 2 pieces give 1, 12
        // would give 2. A test can pass another value to make the counts disagree.
        if (digits < 0)
            digits = static_cast<std::int64_t>(std::to_string(pieces).size());
        // An empty digest is written as "-" because read() takes tokens split at whitespace: an
        // empty line would be skipped and the size taken for the digest. For the same reason a
        // command must be a single word.
        return run.command + "\n" + (run.input_digest.empty() ? "-" : run.input_digest) + "\n" +
               std::to_string(run.input_size.value_or(-1)) + " " + std::to_string(run.input_mtime_ns.value_or(-1)) +
               "\n" + std::to_string(lines) + " " +
               std::to_string(size) + " " + std::to_string(pieces) + " " + std::to_string(digits) + "\n";
    }
    static std::pair<RunIdentity, SavedCounts> read(const std::string &config_text) {
        std::istringstream in(config_text);
        RunIdentity run;
        std::string digest;
        std::int64_t size, mtime;
        // Fewer than four readable tokens hold no identity. The fault names only the trouble; the
        // errors expected below show the file's path and the advice put around it.
        if (!(in >> run.command >> digest >> size >> mtime))
            throw ConfigurationFault("holds no run identity");
        run.input_digest = digest == "-" ? "" : digest;
        // -1 stands for an absent value, so a negative number leaves the field unset, while 0 is a
        // real size.
        if (size >= 0)
            run.input_size = size;
        if (mtime >= 0)
            run.input_mtime_ns = mtime;
        SavedCounts counts;
        std::int64_t value;
        // Once an extraction fails the stream stays failed, so that count and those after it
        // remain unset rather than zero.
        for (std::optional<std::int64_t> *count : {&counts.line_count, &counts.split_size, &counts.pieces, &counts.digits})
            if (in >> value)
                *count = value;
        return {run, counts};
    }
};

SplitPhaseOptions options_in(const Dir &dir, const std::string &in) {
    SplitPhaseOptions options;
    options.split.in_path = in;
    options.split.buffer_path = dir.path + "/tmp.buffer";
    options.split.prefix = dir.path + "/split";
    // With two chunks the split size is half the line count, rounded up: 5 lines are cut into 3
    // and 2, 4 lines into 2 and 2.
    options.split.chunks = 2;
    options.config_path = dir.path + "/config.json";
    return options;
}

RunIdentity file_run(std::int64_t size) {
    RunIdentity run;
    run.command = "cat";
    run.input_size = size;
    // One second after the epoch, in nanoseconds, which is the 1970-01-01 00:00:01 that the
    // messages below print.
    run.input_mtime_ns = 1000000000;
    return run;
}

// A stream of `bytes`: a pipe that holds them, read by its path.
struct Stream {
    int fd = -1;
    std::string path;
    explicit Stream(const std::string &bytes) {
        int ends[2];
        if (::pipe(ends) != 0)
            throw std::runtime_error("pipe");
        // The pipe is filled before anybody reads, so the bytes must fit its buffer or this would
        // block. Closing the write end afterwards lets the reader reach end of file.
        write_all(ends[1], bytes.data(), bytes.size(), "pipe");
        ::close(ends[1]);
        fd = ends[0];
        path = "/dev/fd/" + std::to_string(fd);
    }
    ~Stream() { ::close(fd); }
};

std::string digest_of(const std::string &bytes) {
    Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return "sha256:" + sha.hexdigest();
}

// A run of `run` and `lines` lines in `dir`, split by somebody else.
void put_run(Dir &dir, const RunIdentity &run, std::int64_t lines, bool finished) {
    dir.put("report.split.begin", "elsewhere:7");
    // The piece count is lines over 3 rounded up, so the saved counts agree with each other: 7
    // lines give 3 pieces, 2 give 1.
    dir.put("config.json", Host::text_of(run, lines, 3, (lines + 2) / 3));
    // Text that no cut in these tests yields, so a later look at split.1.in tells whether it was
    // overwritten.
    dir.put("split.1.in", "old\n");
    dir.put("report.split.done", "elsewhere:7");
    if (finished)
        dir.put("report.concat.done", "elsewhere:7");
}

}  // namespace

TEST(the_owner_cuts_the_input_and_saves_the_configuration_for_the_others) {
    Dir dir;
    std::string in = dir.put("in.txt", "1\n2\n3\n4\n5\n");
    Host host;
    host.own = file_run(10);
    Claims claims(dir.path, host, 0.01);
    CHECK(run_split_phase(options_in(dir, in), claims, host) == SplitPhaseEnd::owned);
    CHECK(host.recorded && !host.recorded->buffered && host.recorded->sized_here);
    CHECK_EQ(host.recorded->split.lines, 5u);
    CHECK_EQ(host.recorded->split.division.pieces, 2u);
    CHECK_EQ(read_whole(dir.path + "/split.1.in") + "|" + read_whole(dir.path + "/split.2.in"), "1\n2\n3\n|4\n5\n");
    CHECK_EQ(read_whole(dir.path + "/config.json"), Host::text_of(host.own, 5, 3, 2));
    CHECK(host.said("Saving configuration into: " + dir.path + "/config.json"));
    CHECK_EQ(claims.state("split"), "finished");
}

TEST(a_loser_waits_for_the_split_and_takes_the_owners_counts) {
    Dir dir;
    std::string in = dir.put("in.txt", "1\n2\n3\n4\n5\n");
    Host owner, loser;
    Claims claims(dir.path, owner, 0.01), loser_claims(dir.path, loser, 0.01);
    // Taken before the thread starts, so that the other side is certain to lose.
    CHECK(claims.claim("split"));
    loser.own = file_run(10);
    std::optional<SplitPhaseEnd> end;
    std::thread joining([&] { end = run_split_phase(options_in(dir, in), loser_claims, loser); });
    // The split may not be marked done until the loser waits, or it might find the work finished
    // and never take the waiting path.
    while (!loser.waiting)
        std::this_thread::yield();
    // The configuration goes before the done mark, which is the loser's sign that it can read it.
    dir.put("config.json", Host::text_of(loser.own, 5, 3, 2));
    claims.mark_done("split");
    joining.join();
    CHECK(end == SplitPhaseEnd::joined);
    CHECK(loser.adopted && loser.adopted->line_count == 5 && loser.adopted->pieces == 2 && loser.adopted->digits == 1);
    CHECK(!loser.recorded);
    // With the concat mark in place the same call reports a finished run instead of one still
    // going.
    dir.put("report.concat.done", "elsewhere:7");
    CHECK(run_split_phase(options_in(dir, in), loser_claims, loser) == SplitPhaseEnd::joined_finished);
}

TEST(a_loser_refuses_counts_that_are_not_the_runs) {
    // Five lines at 3 a piece need 2 pieces, so 3 is wrong in the first case. In the second the
    // pieces fit, but the number 2 has one digit, not two. The third has a negative line count,
    // which gets an error of its own.
    struct Case {
        RunIdentity run;
        std::int64_t lines, size, pieces, digits;
        std::string error;
    } cases[] = {
        {file_run(10), 5, 3, 3, 1, "has lineCount, splitSize, numChunks and digits that disagree"},
        {file_run(10), 5, 3, 2, 2, "has lineCount, splitSize, numChunks and digits that disagree"},
        {file_run(10), -1, 3, 1, 1, "has a negative lineCount"},
    };
    for (const Case &c : cases) {
        Dir dir;
        std::string in = dir.put("in.txt", "1\n2\n3\n4\n5\n");
        dir.put("report.split.begin", "elsewhere:7");
        dir.put("config.json", Host::text_of(c.run, c.lines, c.size, c.pieces, c.digits));
        dir.put("report.split.done", "elsewhere:7");
        Host loser;
        loser.own = file_run(10);
        Claims claims(dir.path, loser, 0.01);
        CHECK_EQ(error_of([&] { run_split_phase(options_in(dir, in), claims, loser); }),
                 dir.path + "/config.json " + c.error + "; to start afresh remove the working directory (rm -r '" +
                     dir.path + "')");
        CHECK(!loser.adopted);
    }
    // Another command's run in the directory is not joined.
    Dir dir;
    std::string in = dir.put("in.txt", "1\n");
    RunIdentity other = file_run(2);
    other.command = "tac";
    put_run(dir, other, 1, false);
    Host loser;
    loser.own = file_run(2);
    Claims claims(dir.path, loser, 0.01);
    CHECK_EQ(error_of([&] { run_split_phase(options_in(dir, in), claims, loser); }),
             "the working directory " + dir.path +
                 " belongs to another run (command 'tac', input unknown (2 bytes, modified 1970-01-01 "
                 "00:00:01.000000000 UTC), output unknown); choose another --tmpdir or remove it (rm -r '" +
                 dir.path + "')");
}

TEST(a_damaged_configuration_is_named_with_the_way_out) {
    // The text replaces the sound config.json of put_run(), and no text removes the file. The
    // stray byte sits at offset 6, after "cat", a newline, "-" and a newline; the last case ends
    // where the size should follow.
    struct Case {
        std::optional<std::string> text;
        std::string fault;
    } cases[] = {
        {std::nullopt, "is missing"},
        {"", "is empty"},
        {" \n", "is empty"},
        {"cat\n-\n\xff", "is not UTF-8 (byte 0xff at offset 6)"},
        {"cat\n-\n", "holds no run identity"},
    };
    for (const Case &c : cases) {
        Dir dir;
        std::string in = dir.put("in.txt", "1\n");
        put_run(dir, file_run(2), 1, false);
        if (c.text)
            dir.put("config.json", *c.text);
        else
            ::unlink((dir.path + "/config.json").c_str());
        Host loser;
        loser.own = file_run(2);
        Claims claims(dir.path, loser, 0.01);
        CHECK_EQ(error_of([&] { run_split_phase(options_in(dir, in), claims, loser); }),
                 dir.path + "/config.json " + c.fault + "; to start afresh remove the working directory (rm -r '" +
                     dir.path + "')");
        // A missing file, and text that holds no configuration, as a
        // reader of the file meets them.
        if (c.text)
            CHECK_THROWS(DamagedFile, run_split_phase(options_in(dir, in), claims, loser));
        else
            CHECK_THROWS(MissingFile, run_split_phase(options_in(dir, in), claims, loser));
        CHECK(!loser.adopted);
    }
}

TEST(a_finished_run_of_another_input_is_replaced) {
    Dir dir;
    std::string in = dir.put("in.txt", "1\n2\n3\n4\n");
    // The saved run had an input of 99 bytes and this one has 8, so it cannot be joined, but being
    // finished it may give way.
    put_run(dir, file_run(99), 7, true);
    Host host;
    host.own = file_run(8);
    Claims claims(dir.path, host, 0.01);
    CHECK(run_split_phase(options_in(dir, in), claims, host) == SplitPhaseEnd::owned);
    CHECK(host.said("Replacing the finished run in " + dir.path +
                    " (its input: 99 bytes, modified 1970-01-01 00:00:01.000000000 UTC; this one: 8 bytes, modified "
                    "1970-01-01 00:00:01.000000000 UTC)"));
    CHECK_EQ(read_whole(dir.path + "/split.1.in") + "|" + read_whole(dir.path + "/split.2.in"), "1\n2\n|3\n4\n");
    CHECK_EQ(read_whole(dir.path + "/config.json"), Host::text_of(host.own, 4, 2, 2));
    // Left in place, this mark would make the new split look like part of a finished run.
    CHECK(!path_exists(dir.path + "/report.concat.done"));
}

TEST(a_split_whose_claim_was_removed_is_met_not_done_again) {
    {
        // Its done mark stands: the run is met, and found finished.
        Dir dir;
        std::string in = dir.put("in.txt", "1\n2\n");
        put_run(dir, file_run(4), 2, true);
        ::unlink((dir.path + "/report.split.begin").c_str());
        Host host;
        host.own = file_run(4);
        Claims claims(dir.path, host, 0.01);
        CHECK(run_split_phase(options_in(dir, in), claims, host) == SplitPhaseEnd::joined_finished);
        CHECK(host.adopted && !host.recorded);
        // The old text shows that nothing was cut, and the attempt may not leave a begin mark
        // either.
        CHECK_EQ(read_whole(dir.path + "/split.1.in"), "old\n");
        CHECK(!path_exists(claims.begin_path("split")));
    }
    {
        // Its done mark is gone too, and the later phases' are not: nothing
        // there can be trusted.
        Dir dir;
        std::string in = dir.put("in.txt", "1\n2\n");
        put_run(dir, file_run(4), 2, true);
        for (const char *name : {"/report.split.begin", "/report.split.done"})
            ::unlink((dir.path + name).c_str());
        Host host;
        host.own = file_run(4);
        Claims claims(dir.path, host, 0.01);
        CHECK_EQ(error_of([&] { run_split_phase(options_in(dir, in), claims, host); }),
                 "the working directory " + dir.path +
                     " holds a run whose split is no longer recorded; to start afresh remove the working directory "
                     "(rm -r '" + dir.path + "')");
        CHECK(!host.recorded);
        CHECK_EQ(read_whole(dir.path + "/split.1.in"), "old\n");
        CHECK(!path_exists(claims.begin_path("split")));
    }
}

TEST(a_stream_that_loses_is_told_from_the_run_by_its_digest) {
    const std::string run_bytes = "x\ny\n", other_bytes = "z\n";
    RunIdentity run;
    run.command = "cat";
    run.input_digest = digest_of(run_bytes);
    // The loser's private buffer: the buffer path of options_in() with the worker's id added. A
    // pipe can be read only once, so its bytes are kept there in case they have to be split.
    std::string own_buffer = "/tmp.buffer." + worker_id();
    {
        // The same bytes join the run; the buffer goes.
        Dir dir;
        put_run(dir, run, 2, false);
        Host host;
        host.own.command = "cat";
        Claims claims(dir.path, host, 0.01);
        // The temporary Stream lives until the end of the full expression, so its descriptor, and
        // the /dev/fd path made from it, stay valid throughout the call.
        CHECK(run_split_phase(options_in(dir, Stream(run_bytes).path), claims, host) == SplitPhaseEnd::joined);
        CHECK(host.buffered_lines == 2u);
        CHECK_EQ(host.given.input_digest, run.input_digest);
        CHECK(host.adopted && !path_exists(dir.path + own_buffer));
    }
    {
        // Other bytes stop at an unfinished run.
        Dir dir;
        put_run(dir, run, 2, false);
        Host host;
        host.own.command = "cat";
        Claims claims(dir.path, host, 0.01);
        CHECK_EQ(error_of([&] { run_split_phase(options_in(dir, Stream(other_bytes).path), claims, host); }),
                 "the working directory " + dir.path +
                     " holds an unfinished run of other input; to start afresh remove the working directory (rm -r '" +
                     dir.path + "'), or pass -t with another working directory");
        CHECK(!path_exists(dir.path + own_buffer));
        CHECK_EQ(read_whole(dir.path + "/split.1.in"), "old\n");
    }
    {
        // Other bytes replace a finished run: their buffer is split.
        Dir dir;
        put_run(dir, run, 2, true);
        Host host;
        host.own.command = "cat";
        Claims claims(dir.path, host, 0.01);
        CHECK(run_split_phase(options_in(dir, Stream(other_bytes).path), claims, host) == SplitPhaseEnd::owned);
        CHECK(host.recorded && host.recorded->buffered);
        // The split now carries the digest of the new stream, and its one line "z" fills
        // split.1.in. Neither the private buffer nor tmp.buffer outlives the split.
        CHECK_EQ(host.recorded->split.digest, digest_of(other_bytes));
        CHECK_EQ(read_whole(dir.path + "/split.1.in"), other_bytes);
        CHECK(!path_exists(dir.path + own_buffer) && !path_exists(dir.path + "/tmp.buffer"));
        CHECK_EQ(claims.state("split"), "finished");
    }
}
