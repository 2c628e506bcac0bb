// How a long piece of work tells its caller how far it has got, so that the
// caller can move a status line and stop the work on an interrupt.
#pragma once
#include <cstdint>

namespace korvo::io {

// `begin` is told the total once (0 when it is not known); `advance` the
// amount done so far, every few thousand items or once a block and at the
// end. Either may throw (an interrupt): the work then ends by that
// exception, leaving nothing half done that its caller would take for done.
// `check` is the same interrupt check where there is nothing to count: a
// wait on a pipe, a system call cut short by a signal.
struct ProgressHook {
    virtual ~ProgressHook() = default;
    virtual void begin(std::uint64_t total) { (void)total; }
    virtual void advance(std::uint64_t done) { (void)done; }
    // advance(), with the position the work has reached in its raw input
    // (bytes of a compressed file, say), for a status line that shows it.
    virtual void advance_at(std::uint64_t done, std::uint64_t position) {
        (void)position;
        advance(done);
    }
    virtual void check() {}
};

// A hook that does nothing, for work that nobody watches.
inline ProgressHook &no_progress() {
    static ProgressHook none;
    return none;
}

}  // namespace korvo::io
