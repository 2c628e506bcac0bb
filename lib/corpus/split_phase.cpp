#include "corpus/split_phase.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace korvo::corpus {

namespace {

void save_configuration(const std::string &config_path, SplitPhaseObserver &observer) {
    observer.info("Saving configuration into: " + config_path);
    std::string text = observer.configuration();
    io::Descriptor out = io::create_nofollow(config_path);
    io::write_all(out.get(), text.data(), text.size(), config_path);
    out.close();
}

// The owner's part: the pieces written (see split_input), then the counts
// recorded and saved for the other invocations.
void own_split(const SplitPhaseOptions &options, Claims &claims, SplitPhaseObserver &observer,
               std::unique_ptr<BackgroundScan> counting, std::optional<BufferedInput> buffered) {
    try {
        OwnedSplit owned;
        owned.buffered = !counting && (buffered || !splits_in_place(options.split.in_path));
        owned.sized_here = options.split.split_size == 0;
        owned.split = split_input(options.split, observer, std::move(counting), std::move(buffered));
        observer.record_split(owned);
        save_configuration(options.config_path, observer);
        claims.mark_done("split");
    } catch (...) {
        claims.withdraw("split");
        throw;
    }
}

// What `read` makes of the text of the configuration saved at
// `config_path`. A file that is missing (MissingFile), empty or not UTF-8,
// or whose text `read` finds wrong (DamagedFile), is refused: the file, what
// is wrong with it and the way out.
template <class Read>
auto read_saved(const std::string &config_path, const Claims &claims, Read &&read) {
    std::string text;
    try {
        text = io::read_whole(config_path);
    } catch (const std::system_error &e) {
        if (e.code() != std::errc::no_such_file_or_directory)
            throw;
        throw MissingFile(claims.damaged(config_path, "is missing"));
    }
    std::string fault = text_fault(text);
    if (!fault.empty())
        throw DamagedFile(claims.damaged(config_path, fault));
    try {
        return read(text);
    } catch (const ConfigurationFault &e) {
        throw DamagedFile(claims.damaged(config_path, e.what()));
    }
}

std::int64_t integer(const std::optional<std::int64_t> &value, const char *name) {
    if (!value)
        throw ConfigurationFault(std::string("has no integer ") + name);
    return *value;
}

// The owner's counts, checked.
void check_counts(const SavedCounts &saved) {
    std::int64_t lines = integer(saved.line_count, "lineCount");
    if (lines < 0)
        throw ConfigurationFault("has a negative lineCount");
    std::int64_t size = integer(saved.split_size, "splitSize");
    std::int64_t pieces = integer(saved.pieces, "numChunks");
    std::int64_t digits = integer(saved.digits, "digits");
    if (size < 1 || pieces != std::max<std::int64_t>(1, lines / size + (lines % size != 0)) ||
        digits != static_cast<std::int64_t>(std::to_string(pieces).size()))
        throw ConfigurationFault("has lineCount, splitSize, numChunks and digits that disagree");
}

// The losers' view of the run: the owner's counts, checked, and nothing
// else.
void join_run(const std::string &config_path, const Claims &claims, SplitPhaseObserver &observer) {
    std::optional<SavedCounts> saved;
    read_saved(config_path, claims, [&](const std::string &text) {
        saved = observer.saved_counts(config_path, text);
        if (saved->same_run)
            check_counts(*saved);
    });
    if (!saved->same_run)
        throw std::runtime_error("the working directory " + claims.dir() + " belongs to another run (" +
                                 describe_run(saved->identity) + "); choose another --tmpdir or remove it (rm -r " +
                                 shell_quote(claims.dir()) + ")");
    observer.adopt(*saved);
}

Meeting meet(Claims &claims, const RunIdentity &ours, const std::string &config_path, SplitPhaseObserver &observer) {
    return meet_run(
        claims, ours,
        [&] {
            return read_saved(config_path, claims,
                              [&](const std::string &text) { return observer.saved_identity(text); });
        },
        observer);
}

SplitPhaseEnd joined(Meeting met) {
    return met == Meeting::joined_finished ? SplitPhaseEnd::joined_finished : SplitPhaseEnd::joined;
}

// A stream that lost the split. Its own bytes, buffered beside the run's,
// decide: the same bytes join the run (or find it finished); other bytes
// replace a finished run, and stop at once at an unfinished one.
SplitPhaseEnd split_as_stream_loser(const SplitPhaseOptions &options, Claims &claims, SplitPhaseObserver &observer) {
    const std::string &buffer_path = options.split.buffer_path;
    std::string own_path = buffer_path + "." + worker_id();
    BufferedInput own = buffer_input(options.split.in_path, own_path, observer);
    observer.buffered(own.lines);
    try {
        Meeting met = meet(claims, observer.identity(own.digest), options.config_path, observer);
        if (met != Meeting::claimed) {
            remove_buffer(own, observer);
            join_run(options.config_path, claims, observer);
            return joined(met);
        }
        if (::rename(own_path.c_str(), buffer_path.c_str()) != 0) {
            claims.withdraw("split");
            throw std::system_error(errno, std::generic_category(), buffer_path);
        }
        own.file = io::Descriptor(own.file.release(), buffer_path);
        own_path = buffer_path;
        own_split(options, claims, observer, nullptr, std::move(own));
        return SplitPhaseEnd::owned;
    } catch (...) {
        own.file = io::Descriptor();
        ::unlink(own_path.c_str());
        throw;
    }
}

}  // namespace

SplitPhaseEnd run_split_phase(const SplitPhaseOptions &options, Claims &claims, SplitPhaseObserver &observer) {
    // The lines of an input cut in place are counted from before the claim:
    // reading it changes nothing, and the count is dropped if the claim is
    // lost.
    std::unique_ptr<BackgroundScan> counting = start_counting(options.split);
    // A split once done is met, never claimed again, also where its claim
    // has been removed: its run may be finished.
    if (!path_exists(claims.done_path("split")) && claims.claim("split")) {
        // Nothing but the split's claim is there before the split is done:
        // other phases' claims and marks tell of a run whose split is no
        // longer recorded, and no output could be told from them.
        if (claims.holds_other_phases()) {
            claims.withdraw("split");
            throw std::runtime_error("the working directory " + claims.dir() +
                                     " holds a run whose split is no longer recorded; " + claims.start_afresh());
        }
        own_split(options, claims, observer, std::move(counting), std::nullopt);
        return SplitPhaseEnd::owned;
    }
    counting.reset();
    if (!regular_input(options.split.in_path))
        return split_as_stream_loser(options, claims, observer);
    Meeting met = meet(claims, observer.identity({}), options.config_path, observer);
    if (met == Meeting::claimed) {
        own_split(options, claims, observer, start_counting(options.split), std::nullopt);
        return SplitPhaseEnd::owned;
    }
    join_run(options.config_path, claims, observer);
    return joined(met);
}

}  // namespace korvo::corpus
