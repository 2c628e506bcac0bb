// Where fanout's joined output goes: standard output itself, a device or
// pipe written directly, or a file written beside its place and put there
// once complete (io::ReplacedFile).
#pragma once
#include <optional>
#include <string>

#include "corpus/fan_files.hpp"
#include "io/replaced_file.hpp"

namespace korvo::corpus {

// Whether the output is a regular file that exists (standard output never
// counts as one).
bool output_file_exists(const std::string &out_path);

struct JoinedOutput {
    io::Descriptor fd;
    std::string path;

    // Whether the output is written beside and renamed into place (so it
    // may be written before the concatenation is known to be ours).
    static bool renamed_into_place(const std::string &out_path);

    explicit JoinedOutput(const std::string &out_path);
    JoinedOutput(const JoinedOutput &) = delete;
    JoinedOutput &operator=(const JoinedOutput &) = delete;
    // Puts a complete output in its place.
    void commit();

private:
    std::optional<io::ReplacedFile> replaced_;
};

}  // namespace korvo::corpus
