/*
 * Checks the phase that cuts an input into numbered piece files and the one that joins output
 * pieces again, each in temporary directories with observers that record what is reported.
 * split_input returns counts, division and digest, while its pieces are read back from disk.
 * run_concat_phase is steered by marker files reached through Claims: a begin file names who has
 * charge, and a done or failed file tells how the work ended. Tests write such markers by hand to
 * play another invocation, so these must be in place before the phase is called or appear while it
 * waits.
 */
#include "check.hpp"
#include "corpus/input_split.hpp"
#include "corpus/piece_concat.hpp"
#include "corpus/sha256.hpp"
#include "temp_dir.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace korvo::corpus;
using namespace korvo::io;
using korvo_test::error_of;

namespace {

using Dir = korvo_test::TempDir;

// The log lines and status lines a phase shows.
template <class Base>
struct RecordedBy : Base {
    // The base is a template parameter so that one recorder serves both the plain phase observer
    // and the concatenation's, which has more to override.
    std::vector<std::string> lines, statuses;
    std::uint64_t finished = 0;
    void info(const std::string &text) override { lines.push_back(text); }
    korvo::io::ProgressHook &status(const std::string &header) override {
        statuses.push_back(header);
        // Only the header is kept; the progress itself goes to a hook that ignores it.
        return korvo::io::no_progress();
    }
    void piece_finished() override { ++finished; }
    // Compares whole lines, so a message that merely contains the text does not count.
    bool said(const std::string &text) const {
        for (const std::string &line : lines)
            if (line == text)
                return true;
        return false;
    }
};
using Recorded = RecordedBy<PhaseObserver>;

// The concatenation's host: the pieces of the phase it owns, and what
// happens at each wait (`on_wait`, given how many came before).
struct ConcatHost : RecordedBy<ConcatPhaseObserver> {
    // Stays 0 unless the phase calls `owned`, which lets a test tell a phase run here from one
    // left to another invocation.
    std::uint64_t owned_pieces = 0;
    bool refuse = false;
    int waits = 0;
    // The default does nothing, because calling an empty std::function would throw.
    std::function<void(int)> on_wait = [](int) {};
    void owned(const ConcatOptions &options) override {
        if (refuse)
            throw std::runtime_error("no room for the counts");
        owned_pieces = options.pieces;
    }
    void check() override { on_wait(waits++); }
};

std::string joined_pieces(const std::string &prefix, std::uint64_t pieces, const char *suffix) {
    std::string all;
    // Pieces are numbered from 1, so the loop includes `pieces` itself. Joined in this order they
    // equal the input only if the cuts neither drop nor repeat a byte.
    for (std::uint64_t n = 1; n <= pieces; ++n)
        all += read_whole(piece_path(prefix, n, pieces, suffix));
    return all;
}

SplitOptions options_in(const Dir &dir, const std::string &in, std::uint64_t chunks) {
    SplitOptions options;
    options.in_path = in;
    options.buffer_path = dir.path + "/tmp.buffer";
    options.prefix = dir.path + "/split";
    options.chunks = chunks;
    options.threads = 2;
    return options;
}

// Twelve lines with a CRLF, an undecodable byte and no final line feed, so a cut that decoded or
// tidied the text would show. Three pieces take four lines each.
const std::string DATA = "a\r\nb\n\xff\nc\nd\ne\nf\ng\nh\ni\nj\nlast";

}  // namespace

TEST(a_regular_file_is_cut_in_place_and_a_stream_through_a_buffer_alike) {
    Dir dir;
    std::string file = dir.put("input", DATA);
    Recorded in_place;
    SplitOptions options = options_in(dir, file, 3);
    // Counting is started beforehand and handed in here, while the streamed case below leaves that
    // argument out; both must reach the same result.
    SplitResult cut = split_input(options, in_place, start_counting(options));
    CHECK_EQ(cut.lines, 12u);
    CHECK_EQ(cut.division.split_size, 4u);
    CHECK_EQ(cut.division.pieces, 3u);
    CHECK(cut.digest.empty());
    CHECK(joined_pieces(options.prefix, 3, "in") == DATA);
    CHECK(read_whole(piece_path(options.prefix, 2, 3, "in")) == "d\ne\nf\ng\n");
    CHECK(in_place.said("Lines: 12") && in_place.said("Split size: 4"));
    // The buffering status is shown even for a file cut in place, so both ways report the same two
    // steps.
    CHECK(in_place.statuses == (std::vector<std::string>{"buffering", "splitting"}));

    // The same bytes through a pipe: buffered, named by their digest, and the
    // buffer gone once the pieces are written.
    Dir other;
    std::string fifo = other.path + "/fifo";
    CHECK(::mkfifo(fifo.c_str(), 0600) == 0);
    // Opening a fifo waits for its other end, so writing and reading from one thread would block
    // for good. The descriptor closes when the lambda returns, which gives the reader its end of
    // input.
    std::thread writer([&] { Descriptor out = create_nofollow(fifo); write_all(out.get(), DATA.data(), DATA.size(), fifo); });
    Recorded streamed;
    SplitOptions piped = options_in(other, fifo, 3);
    SplitResult buffered = split_input(piped, streamed);
    writer.join();
    Sha256 hash;
    // The digest is taken over the raw bytes, carriage return and undecodable byte included.
    hash.update(DATA.data(), DATA.size());
    CHECK(buffered.digest == "sha256:" + hash.hexdigest());
    CHECK_EQ(buffered.lines, 12u);
    CHECK(joined_pieces(piped.prefix, 3, "in") == DATA);
    CHECK(!path_exists(piped.buffer_path));
    CHECK(streamed.said("Removing file: " + piped.buffer_path));
}

TEST(an_empty_input_makes_one_empty_piece_and_no_count_refuses) {
    Dir dir;
    std::string empty = dir.put("empty", "");
    Recorded observer;
    SplitOptions options = options_in(dir, empty, 4);
    SplitResult cut = split_input(options, observer);
    // Four chunks were asked for, but without lines there is just one piece, so a later step still
    // has something to run on.
    CHECK_EQ(cut.division.pieces, 1u);
    CHECK(read_whole(piece_path(options.prefix, 1, 1, "in")).empty());
    // A regular file is known by its size and time, not by a digest.
    CHECK(cut.digest.empty());
    bool refused = false;
    try {
        // options_in sets no split size, so zero chunks leave nothing to divide by, and the call
        // must refuse.
        split_input(options_in(dir, dir.put("some", "x\n"), 0), observer);
    } catch (const std::invalid_argument &) {
        refused = true;
    }
    CHECK(refused);
    CHECK(!path_exists(options.buffer_path));
}

namespace {

// Two pieces, marked done, in `dir`; the first ends in CRLF, the second
// without a line end.
ConcatPhaseOptions two_pieces(Dir &dir, Claims &claims) {
    ConcatPhaseOptions options;
    options.concat.out_path = dir.path + "/out";
    options.concat.prefix = dir.path + "/split";
    options.concat.pieces = 2;
    options.concat.count_lines = true;
    dir.put("split.1.out", "one\r\n");
    dir.put("split.2.out", "two");
    // The marks go through the same Claims that the phase is given later, so both look in one
    // directory.
    for (const char *phase : {"cmd.1", "cmd.2"})
        CHECK(claims.mark_done(phase));
    return options;
}

}  // namespace

TEST(the_concatenation_phase_owned_joins_the_pieces_or_refuses_a_failed_one) {
    Dir dir;
    ConcatHost host;
    Claims claims(dir.path, host);
    ConcatPhaseOptions options = two_pieces(dir, claims);
    // No begin marker exists yet, so this call takes charge and does the joining itself.
    CHECK(run_concat_phase(options, claims, host, nullptr) == ConcatPhaseEnd::owned);
    CHECK(read_whole(options.concat.out_path) == "one\r\ntwo");
    CHECK_EQ(host.owned_pieces, 2u);
    CHECK_EQ(host.finished, 2u);
    CHECK(claims.charge("concat") == worker_id() && claims.state("concat") == "finished");
    CHECK(host.said("Concatenating: \"" + dir.path + "/split.*\" -> \"" + dir.path + "/out\""));
    CHECK(host.statuses == std::vector<std::string>{"concat"});

    // A failed piece: the output untouched, the failure recorded.
    Dir failing;
    ConcatHost refused;
    Claims failed(failing.path, refused);
    options = two_pieces(failing, failed);
    failing.put("out", "kept");
    // Piece 2 now has a done marker as well as a failed one, and the failure must win. The text
    // stored in the marker comes back in the error message.
    CHECK(create_exclusive(failed.failed_path("cmd.2"), "w exit status 1"));
    CHECK(error_of([&] { run_concat_phase(options, failed, refused, nullptr); })
              .find("piece 2 failed: w exit status 1") != std::string::npos);
    CHECK(read_whole(options.concat.out_path) == "kept");
    // After a failure the begin marker stays beside the failed one, so the record still shows that
    // the phase was taken up.
    CHECK(path_exists(failed.failed_path("concat")) && path_exists(failed.begin_path("concat")));

    // A host that cannot take the phase up: the claim is withdrawn.
    Dir unready;
    ConcatHost unable;
    // The refusal comes after the claim but before any joining. Unlike a failure, it must remove
    // the begin marker, leaving the phase free to be taken up again.
    unable.refuse = true;
    Claims withdrawn(unready.path, unable);
    options = two_pieces(unready, withdrawn);
    CHECK_EQ(error_of([&] { run_concat_phase(options, withdrawn, unable, nullptr); }),
             std::string("no room for the counts"));
    CHECK(!path_exists(withdrawn.begin_path("concat")) && !path_exists(options.concat.out_path));
}

TEST(the_concatenation_phase_of_another_invocation_is_awaited_and_a_lost_output_written_again) {
    struct Case {
        const char *what;
        // `run_finished` goes into the options, `output_there` puts "kept" in place beforehand,
        // `done_later` makes the ending marker appear only during the waits, and `failed` chooses
        // which marker that is.
        bool run_finished, output_there, done_later, failed;
        const char *told;  // the owner's line, or the error
        const char *output;  // afterwards; "" for none
    } cases[] = {
        {"running elsewhere", false, false, true, false,
         "Finalizing (concatenation) process is running: elsewhere:7", ""},
        {"a finished run whose output is gone", true, false, false, false,
         "Finalizing (concatenation) was finished by: elsewhere:7", "one\r\ntwo"},
        {"a finished run whose output is there", true, true, false, false,
         "Finalizing (concatenation) was finished by: elsewhere:7", "kept"},
        {"a failed concatenation", false, true, true, true, "", "kept"},
    };
    // In the first case the output stays missing even though the other side reports done: it is
    // written again only when the whole run was finished.
    for (const Case &c : cases) {
        Dir dir;
        ConcatHost host;
        Claims claims(dir.path, host, 0.01);
        ConcatPhaseOptions options = two_pieces(dir, claims);
        options.run_finished = c.run_finished;
        if (c.output_there)
            dir.put("out", "kept");
        // With another's begin marker present, the call cannot take charge and has to go by what
        // that marker's owner leaves behind.
        dir.put("report.concat.begin", "elsewhere:7");
        // The hook gets the number of earlier waits, so the marker appears during the fourth one.
        // The phase must then notice it without waiting again, which makes 4 in total.
        host.on_wait = [&](int waits) {
            if (waits == 3)
                dir.put(c.failed ? "report.concat.failed" : "report.concat.done", "elsewhere:7");
        };
        if (!c.done_later)
            dir.put("report.concat.done", "elsewhere:7");
        // When the phase throws, the inner comparison is never reached and the message lands in
        // `error`, which is how the failed case is told from the others.
        std::string error = error_of([&] {
            CHECK(run_concat_phase(options, claims, host, nullptr) == ConcatPhaseEnd::joined);
        });
        if (c.failed)
            CHECK_EQ(error, claims.concat_failure());
        else if (!host.said(c.told) || !error.empty())
            korvo_test::fail(__FILE__, __LINE__, std::string("not told as it is: ") + c.what);
        CHECK(host.waits == (c.done_later ? 4 : 0));
        // A missing output reads as "", the same value the table uses for none.
        CHECK_EQ(path_exists(options.concat.out_path) ? read_whole(options.concat.out_path) : "", std::string(c.output));
        bool again = host.said("Writing the output of the finished run in " + dir.path + " again: \"" + dir.path +
                               "/out\"");
        CHECK_EQ(again, c.run_finished && !c.output_there);
        // Even when the lost output is written again here, the phase is not taken over: `owned` is
        // not called and the first owner's name stays in the marker.
        CHECK_EQ(host.owned_pieces, 0u);
        CHECK_EQ(claims.charge("concat"), std::string("elsewhere:7"));
    }
}
