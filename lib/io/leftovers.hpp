// The temporary folders that outputs are written in (replaced_file.hpp), and
// what a killed run leaves of them. A folder is named
// `.korvo-<host>-<pid>-XXXXXX`; a run that puts several outputs in place
// first writes into each folder a mark listing them all, so that a run
// killed between two renames can be told: some of those outputs may then
// come from it and some from the run before.
#pragma once
#include <string>
#include <vector>

namespace korvo::io {

// A folder that a process of this host left and that was removed because
// the process has ended since it made the folder (io::ended_since).
struct Leftover {
    std::string folder;
    long pid = 0;
    // The outputs its mark names, when it held one.
    std::vector<std::string> outputs;
};

// The template for mkdtemp of a new folder in `directory` ("" or ending in
// '/').
std::string folder_template(const std::string &directory);

// Removes the folders of `directory` that processes of this host left and
// that have ended since; a folder that holds more than a temporary file, a
// mark and a saved old file is left alone.
std::vector<Leftover> clear_leftovers(const std::string &directory);

// Names inside a folder that holds the output `name`, other than it: the
// mark, and the link that keeps the old file while the set is put in place.
std::string mark_name(const std::string &name);
std::string saved_name(const std::string &name);

// Writes the mark into `folder`: its run is putting `outputs` in place.
// Throws std::system_error naming the mark on a failure.
void write_mark(const std::string &folder, const std::string &name, const std::vector<std::string> &outputs);

}  // namespace korvo::io
