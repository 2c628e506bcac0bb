// The processes of this host, as a process that finds their traces in files
// sees them: the host's name, and whether the process that made a file may
// still be at work.
#pragma once
#include <string>
#include <sys/types.h>

namespace korvo::io {

// This host's node name, as uname gives it.
std::string node_name();

// Whether the process `pid` of this host, which made or last changed the
// file `made`, has ended since: no process has the ID, its process is a
// zombie, or the process that has it started after `made` was last
// modified (the ID taken again). Where this host hides the process's details
// (another user's, or /proc mounted with hidepid), only whether the ID is
// taken tells. This process never has.
bool ended_since(pid_t pid, const std::string &made);

}  // namespace korvo::io
