// korvo-dealout's output files: their names, the refusal of names that are
// one file, the opener of a part file and room for the files open at once.
#include <algorithm>

#include "dealout/module.hpp"
#include "host/shared_files.hpp"
#include "io/open_files.hpp"

namespace korvo::dealout {

using host::truth;

// prefix + tag + "." + suffix, or prefix + tag for an empty suffix.
nb::object part_name(nb::handle prefix, nb::handle tag, nb::handle suffix) {
    nb::object name = nb::str(prefix) + nb::str(tag);
    return truth(suffix) ? nb::object(name + nb::str(".") + nb::str(suffix)) : name;
}

nb::object ids_name(nb::handle last_prefix, nb::handle tag, nb::handle ids) {
    nb::object name = nb::str(tag) + nb::str(".") + nb::str(ids);
    return truth(last_prefix) ? nb::object(nb::str(last_prefix) + name) : name;
}

// Refuses (one error line) output names that are one file twice, or an input.
bool distinct_outputs(nb::handle inputs, const std::vector<nb::object> &outputs) {
    std::vector<nb::handle> input_names;
    std::vector<std::optional<io::FileIdentity>> read, written;
    for (nb::handle path : inputs) {
        input_names.push_back(path);
        read.push_back(host::identity_of(path));
    }
    for (const nb::object &name : outputs)
        written.push_back(host::identity_of(name));
    std::optional<host::SharedFile> shared = host::shared_file(read, written, true);
    if (!shared)
        return true;
    const nb::object &name = outputs[shared->output];
    if (shared->input)
        refuse(percent("output file '%s' is the input file '%s'", name, input_names[*shared->input]));
    else
        refuse(percent("output files '%s' and '%s' are the same file", outputs[shared->earlier], name));
    return false;
}

// The position pass keeps every input open at once, the writing one input
// and its parts (and, for a moment, the temporary file being made): the
// process's limit on open files is raised for them when it must be, and a
// run it cannot hold is refused before anything is read or written.
bool room_for_files(Py_ssize_t inputs, Py_ssize_t tags) {
    constexpr std::uint64_t SPARE = 16;
    const std::uint64_t at_once = static_cast<std::uint64_t>(std::max(inputs, tags + 2));
    korvo::io::OpenFileRoom room = korvo::io::make_room_for_files(at_once + SPARE);
    if (room.fits)
        return true;
    refuse(percent("%d tags for %d inputs need %d open files at once, more than the limit of %d open files",
                   tags, inputs, room.needed, room.limit));
    return false;
}

}  // namespace korvo::dealout
