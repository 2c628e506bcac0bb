// Room for files that must be open at the same time: the process's own
// limit on open descriptors, raised up to the system's hard limit when it
// is too low.
#pragma once
#include <cstdint>

namespace korvo::io {

struct OpenFileRoom {
    bool fits = true;
    // Descriptors open now plus those asked for, and the most the process
    // may open (its hard limit).
    std::uint64_t needed = 0, limit = 0;
};

// Makes room for `more` descriptors beside those open now, raising the soft
// limit as far as needed when it is below; `fits` is false, and nothing is
// changed, when even the hard limit is too low.
OpenFileRoom make_room_for_files(std::uint64_t more);

}  // namespace korvo::io
