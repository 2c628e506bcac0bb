// The data of an output on its way to the disk while the output is still
// being written. An output is synced before it is renamed into place
// (replaced_file.hpp); without this, that sync would write the whole file
// then, at the end of the run, and a virtual machine's disk takes about as
// long to flush what was written as to write it. One background thread
// syncs, a few dozen times a second, each registered file that has grown
// since its last sync, so that the final sync waits only for the tail.
#pragma once
#include <string>

namespace korvo::io {

// Registers the file `path`, which the caller writes from now on.
void start_writeback(const std::string &path);
// Stops looking after `path`; the file may be gone already.
void end_writeback(const std::string &path);

}  // namespace korvo::io
