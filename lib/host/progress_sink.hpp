// The one bridge from a core's progress hook to the host: each report takes
// the interpreter lock back (the core runs with it released), runs the
// handlers of signals that arrived (Ctrl-C raises KeyboardInterrupt out of
// the core's loop) and moves a SpeedCounter status line when there is one.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "host/api.hpp"
#include "io/progress_hook.hpp"

namespace korvo::host {

namespace nb = nanobind;

// Whether quiet mode is on (korvo.common.logging.get_quiet_status()).
KORVO_API bool quiet_status();

class KORVO_API ProgressSink : public io::ProgressHook {
public:
    // Signals only, no status line.
    ProgressSink() = default;
    // A status line SpeedCounter(header=header, max_count=total) made at
    // begin(), unless `hidden` (quiet mode, as a rule).
    ProgressSink(std::string header, bool hidden);
    // Moves `counter`, a SpeedCounter made by the caller (None: signals
    // only); begin() does not make another.
    explicit ProgressSink(nb::object counter);
    // Resets the status line, reporting rather than raising an error.
    ~ProgressSink() override;
    ProgressSink(const ProgressSink &) = delete;
    ProgressSink &operator=(const ProgressSink &) = delete;

    void begin(std::uint64_t total) override;
    void advance(std::uint64_t done) override;
    // advance(), and the counter's raw position (bytes of a compressed file,
    // say) set to `position`.
    void advance_at(std::uint64_t done, std::uint64_t position) override;
    // Signals only.
    void check() override;
    // Resets the status line now.
    void finish();

    // The status line, or None.
    nb::handle counter() const { return counter_; }

private:
    void move_to(std::uint64_t done);

    std::string header_;
    bool make_at_begin_ = false;
    nb::object counter_;
    std::uint64_t counted_ = 0;
};

// Runs the handlers of signals that arrived meanwhile; an error they raise
// (KeyboardInterrupt) is thrown. The interpreter lock must be held.
KORVO_API void check_signals();

}  // namespace korvo::host
