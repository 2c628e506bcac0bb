// How a long pass of the aligner tells its caller how far it has got, so
// the caller can move a status line and stop the pass on an interrupt.
#pragma once
#include <cstdint>

#include "io/progress_hook.hpp"

namespace korvo::align {

// Told how far a pass has got, every PASS_PROGRESS_EVERY items and at the
// end. An exception thrown from `advance` (an interrupt) ends the pass.
using Progress = io::ProgressHook;
inline constexpr uint64_t PASS_PROGRESS_EVERY = 4096;

}  // namespace korvo::align
