#include "check.hpp"
#include "corpus/input_split.hpp"
#include "corpus/piece_concat.hpp"
#include "corpus/sha256.hpp"
#include "temp_dir.hpp"

#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace korvo::corpus;
using namespace korvo::io;

namespace {

using Dir = korvo_test::TempDir;

// The log lines and status lines a phase shows.
struct Recorded : PhaseObserver {
    std::vector<std::string> lines, statuses;
    std::uint64_t finished = 0;
    void info(const std::string &text) override { lines.push_back(text); }
    korvo::io::ProgressHook &status(const std::string &header) override {
        statuses.push_back(header);
        return korvo::io::no_progress();
    }
    void piece_finished() override { ++finished; }
    bool said(const std::string &text) const {
        for (const std::string &line : lines)
            if (line == text)
                return true;
        return false;
    }
};

std::string joined_pieces(const std::string &prefix, std::uint64_t pieces, const char *suffix) {
    std::string all;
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

const std::string DATA = "a\r\nb\n\xff\nc\nd\ne\nf\ng\nh\ni\nj\nlast";

}  // namespace

TEST(a_regular_file_is_cut_in_place_and_a_stream_through_a_buffer_alike) {
    Dir dir;
    std::string file = dir.put("input", DATA);
    Recorded in_place;
    SplitOptions options = options_in(dir, file, 3);
    SplitResult cut = split_input(options, in_place, start_counting(options));
    CHECK_EQ(cut.lines, 12u);
    CHECK_EQ(cut.division.split_size, 4u);
    CHECK_EQ(cut.division.pieces, 3u);
    CHECK(cut.digest.empty());
    CHECK(joined_pieces(options.prefix, 3, "in") == DATA);
    CHECK(read_whole(piece_path(options.prefix, 2, 3, "in")) == "d\ne\nf\ng\n");
    CHECK(in_place.said("Lines: 12") && in_place.said("Split size: 4"));
    CHECK(in_place.statuses == (std::vector<std::string>{"buffering", "splitting"}));

    // The same bytes through a pipe: buffered, named by their digest, and the
    // buffer gone once the pieces are written.
    Dir other;
    std::string fifo = other.path + "/fifo";
    CHECK(::mkfifo(fifo.c_str(), 0600) == 0);
    std::thread writer([&] { Descriptor out = create_nofollow(fifo); write_all(out.get(), DATA.data(), DATA.size(), fifo); });
    Recorded streamed;
    SplitOptions piped = options_in(other, fifo, 3);
    SplitResult buffered = split_input(piped, streamed);
    writer.join();
    Sha256 hash;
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
    CHECK_EQ(cut.division.pieces, 1u);
    CHECK(read_whole(piece_path(options.prefix, 1, 1, "in")).empty());
    // A regular file is known by its size and time, not by a digest.
    CHECK(cut.digest.empty());
    bool refused = false;
    try {
        split_input(options_in(dir, dir.put("some", "x\n"), 0), observer);
    } catch (const std::invalid_argument &) {
        refused = true;
    }
    CHECK(refused);
    CHECK(!path_exists(options.buffer_path));
}

TEST(the_concatenation_joins_finished_pieces_and_refuses_a_failed_one) {
    Dir dir;
    Recorded observer;
    Claims claims(dir.path, observer);
    ConcatOptions options;
    options.out_path = dir.path + "/out";
    options.prefix = dir.path + "/split";
    options.pieces = 2;
    options.count_lines = true;
    dir.put("split.1.out", "one\r\n");
    dir.put("split.2.out", "two");
    for (const char *phase : {"cmd.1", "cmd.2"})
        CHECK(claims.mark_done(phase));
    CHECK(claims.claim("concat"));
    concat_pieces(options, claims, observer, nullptr);
    CHECK(read_whole(options.out_path) == "one\r\ntwo");
    CHECK_EQ(observer.finished, 2u);
    CHECK(claims.state("concat") == "finished");

    Dir failing;
    Claims failed(failing.path, observer);
    options.prefix = failing.path + "/split";
    failing.put("split.1.out", "one\n");
    CHECK(failed.mark_done("cmd.1") && failed.mark_done("cmd.2"));
    CHECK(create_exclusive(failed.failed_path("cmd.2"), "w exit status 1"));
    CHECK(failed.claim("concat"));
    bool refused = false;
    try {
        concat_pieces(options, failed, observer, nullptr);
    } catch (const std::runtime_error &e) {
        refused = std::string(e.what()).find("piece 2 failed: w exit status 1") != std::string::npos;
    }
    CHECK(refused);
    CHECK(read_whole(options.out_path) == "one\r\ntwo");
    CHECK(path_exists(failed.failed_path("concat")));
}
