// The one check that a command's outputs name files of their own: not one
// of its inputs (by any spelling, symlink or hard link), and, where asked,
// not the file of another output. Each command words its own refusal.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "host/api.hpp"
#include "io/file_identity.hpp"

namespace korvo::host {

namespace nb = nanobind;

// The file that `path` (str, bytes or os.PathLike) names; none for what is
// no path (None, a stream).
KORVO_API std::optional<io::FileIdentity> identity_of(nb::handle path);
// The same, none also for a path that names no file yet.
KORVO_API std::optional<io::FileIdentity> existing_identity_of(nb::handle path);

// The first output, in order, that names the file of an input (`input`) or
// of an earlier output (`earlier`, when `outputs_apart`).
struct SharedFile {
    std::size_t output = 0;
    std::optional<std::size_t> input;
    std::size_t earlier = 0;
};
KORVO_API std::optional<SharedFile> shared_file(const std::vector<std::optional<io::FileIdentity>> &inputs,
                                                const std::vector<std::optional<io::FileIdentity>> &outputs,
                                                bool outputs_apart);

}  // namespace korvo::host
