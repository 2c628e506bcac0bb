// How a long piece of work tells its caller how far it has got, so that the
// caller can move a status line and stop the work on an interrupt.
#pragma once
#include <cstdint>

namespace korvo::io {

// `begin` is told the total once (0 when it is not known); `advance` the
// amount done so far, every few thousand items or once a block and at the
// end. Either may throw (an interrupt): the work then ends by that
// exception, leaving nothing half done that its caller would take for done.
// Work with nothing to count calls `advance` with 0 as an interrupt check.
struct ProgressHook {
    virtual ~ProgressHook() = default;
    virtual void begin(std::uint64_t total) { (void)total; }
    virtual void advance(std::uint64_t done) { (void)done; }
};

// A hook that does nothing, for work that nobody watches.
inline ProgressHook &no_progress() {
    static ProgressHook none;
    return none;
}

}  // namespace korvo::io
