// Long computations call a Tick now and then (about every million steps of
// work); it may throw to stop them, which is how an interrupt gets through.
#pragma once
#include <functional>

namespace korvo::trees {

using Tick = std::function<void()>;

}  // namespace korvo::trees
