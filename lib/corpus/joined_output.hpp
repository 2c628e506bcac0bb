// Where fanout's joined output goes: standard output itself, a device or
// pipe written directly, or a temporary file beside a regular file, renamed
// into place once complete.
#pragma once
#include <string>

#include "corpus/fan_files.hpp"

namespace korvo::corpus {

struct JoinedOutput {
    Fd fd;
    std::string path, temporary;

    // Whether the output is written beside and renamed into place (so it
    // may be written before the concatenation is known to be ours).
    static bool renamed_into_place(const std::string &out_path);

    explicit JoinedOutput(const std::string &out_path);
    JoinedOutput(const JoinedOutput &) = delete;
    JoinedOutput &operator=(const JoinedOutput &) = delete;
    // Puts a complete output in its place.
    void commit();
    // An output never committed leaves no temporary file.
    ~JoinedOutput();
};

}  // namespace korvo::corpus
