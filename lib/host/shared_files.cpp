/*
 * Turns host paths into file identities and searches them for an output that shares its file with
 * an input or another output.
 */
#include "host/shared_files.hpp"

#include "host/objects.hpp"

namespace korvo::host {

std::optional<io::FileIdentity> identity_of(nb::handle path) {
    // Tested before fs_path, so that None or a stream gives no identity rather than an error.
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) && !PyObject_HasAttrString(path.ptr(), "__fspath__"))
        return std::nullopt;
    return io::file_identity(fs_path(path));
}

std::optional<io::FileIdentity> existing_identity_of(nb::handle path) {
    std::optional<io::FileIdentity> identity = identity_of(path);
    return identity && identity->exists ? identity : std::nullopt;
}

std::optional<SharedFile> shared_file(const std::vector<std::optional<io::FileIdentity>> &inputs,
                                      const std::vector<std::optional<io::FileIdentity>> &outputs,
                                      bool outputs_apart) {
    // Inputs are tried before earlier outputs. With inputs {A, B} and outputs {C, B} the result is
    // output 1, input 1; with outputs {C, C} kept apart it is output 1, earlier 0, no input.
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        if (!outputs[o])
            continue;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (inputs[i] && *inputs[i] == *outputs[o])
                return SharedFile{o, i, 0};
        if (outputs_apart)
            for (std::size_t e = 0; e < o; ++e)
                if (outputs[e] && *outputs[e] == *outputs[o])
                    return SharedFile{o, std::nullopt, e};
    }
    return std::nullopt;
}

}  // namespace korvo::host
