// The parts of the korvo-fanout module: the run's configuration read from
// the host's Config, the claims told to the host's loggers, and the phases
// (split, pieces, concatenation) and the command line built on them.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "corpus/claims.hpp"
#include "corpus/input_split.hpp"
#include "corpus/piece_concat.hpp"
#include "corpus/piece_pool.hpp"
#include "corpus/split_phase.hpp"
#include "host/objects.hpp"
#include "host/progress_sink.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvo::fanout {

namespace nb = nanobind;

struct ModuleRefs {
    host::ModuleRef module;
};
extern ModuleRefs refs;

inline nb::object attr(const char *name) { return refs.module.attr(name); }
void log(const char *level, const std::string &text);

// The text form of a value; a NUL inside it (which would cut a path or
// command short where the system reads it) is refused.
std::string text_of(nb::handle value);

// An entry of a Config's data.
nb::object entry(nb::handle conf, const char *name);
void set_entry(nb::handle conf, const char *name, nb::handle value);
std::string tmpdir(nb::handle conf);

// A count (None for 0); one beyond the C++ range counts as its largest
// value, which every count here treats alike.
std::int64_t as_count(nb::handle value);

// Children allowed at once (1 when flushing the pool).
long cap_of(nb::handle conf, bool flush);
// Threads for the large copies of the split and the concatenation.
unsigned copy_threads(nb::handle conf);

std::string split_prefix(nb::handle conf);
using corpus::piece_number;

// A phase's log lines go to the command's loggers, its status lines are
// SpeedCounters, its waits answer signals; with `conf`, the pieces found
// finished are counted in its "processed" entry. Its calls take the
// interpreter lock themselves. `Base` is the observer interface of the
// phase (corpus::PhaseObserver or one derived from it).
template <class Base>
class HostObserver : public Base {
public:
    HostObserver() = default;
    explicit HostObserver(nb::handle conf) : conf_(conf) {}
    void begin(std::uint64_t total) override { signals_.begin(total); }
    void advance(std::uint64_t done) override { signals_.advance(done); }
    void check() override { signals_.check(); }
    void info(const std::string &text) override;
    void warning(const std::string &text) override;
    void file_info(const char *format, const std::string &path) override;
    io::ProgressHook &status(const std::string &header) override;
    void end_status() override;
    void piece_finished() override;

protected:
    nb::handle conf_;

private:
    host::ProgressSink signals_;
    std::optional<host::ProgressSink> status_;
};

extern template class HostObserver<corpus::PhaseObserver>;
extern template class HostObserver<corpus::SplitPhaseObserver>;
extern template class HostObserver<corpus::PoolObserver>;
extern template class HostObserver<corpus::ConcatPhaseObserver>;
using HostPhaseObserver = HostObserver<corpus::PhaseObserver>;

// The claims of the working directory of `conf`, whose waits poll at its
// interval and run without the interpreter lock.
class ConfClaims {
public:
    explicit ConfClaims(nb::handle conf);
    corpus::Claims *operator->() { return &claims_; }
    corpus::Claims &get() { return claims_; }
    bool claim(const std::string &phase);
    void wait_done(const std::string &phase);

private:
    HostPhaseObserver observer_;
    corpus::Claims claims_;
};

// Raises a file of the working directory found missing as the host's
// FileNotFoundError, with the refusal's text, as the open of a file that is
// not there would.
[[noreturn]] void raise_missing(const corpus::MissingFile &missing);

// Runs `phase`, a phase's core call, without the interpreter lock; a missing
// file is raised as above.
template <class Phase>
auto unlocked_phase(Phase &&phase) -> decltype(phase()) {
    try {
        nb::gil_scoped_release unlocked;
        return phase();
    } catch (const corpus::MissingFile &missing) {
        raise_missing(missing);
    }
}

// The phases. split_phase is true when this invocation joined a run that
// had written its output already; concat_pieces then writes a lost output
// again.
bool split_phase(nb::handle conf);
nb::object split_file(nb::handle conf);
nb::object get_in_buffer(nb::handle conf);
void remove_file(nb::handle f);

// Counts one more piece ended in the configuration.
void add_processed(nb::handle conf);
void run_pieces(nb::handle conf, corpus::OrderedJoin *join);
void wait_available_worker(nb::handle conf, nb::handle workers, bool flush);
std::unique_ptr<corpus::JoinedPieces> early_join(nb::handle conf);
nb::object concat_pieces(nb::handle conf, std::unique_ptr<corpus::JoinedPieces> joined, bool finished_run = false);
void register_pieces(nb::module_ &m);

// The run and the command line.
void check_config(nb::handle conf);
void run_fanout(nb::handle conf_arg, nb::dict others);
void cmd_fanout(nb::handle args);

}  // namespace korvo::fanout
