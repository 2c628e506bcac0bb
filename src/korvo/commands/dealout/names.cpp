// korvo-dealout's output files: their names, the refusal of names that are
// one file, the opener of a part file and room for the files open at once.
#include <algorithm>

#include "dealout/module.hpp"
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
    nb::object os = nb::module_::import_("os");
    nb::object realpath = os.attr("path").attr("realpath");
    auto identity = [&](nb::handle path) -> nb::object {
        try {
            nb::object st = os.attr("stat")(path);
            return nb::make_tuple(st.attr("st_dev"), st.attr("st_ino"));
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_OSError))
                throw;
            return nb::none();
        }
    };
    struct Seen {
        nb::object name, real, id;
    };
    std::vector<Seen> inputs_seen, outputs_seen;
    for (nb::handle path : inputs)
        inputs_seen.push_back({nb::borrow(path), realpath(path), identity(path)});
    auto same = [](const Seen &a, const Seen &b) {
        return a.real.equal(b.real) || (!a.id.is_none() && a.id.equal(b.id));
    };
    for (const nb::object &name : outputs) {
        Seen current{name, realpath(name), identity(name)};
        for (const Seen &input : inputs_seen) {
            if (same(current, input)) {
                refuse(percent("output file '%s' is the input file '%s'", name, input.name));
                return false;
            }
        }
        for (const Seen &earlier : outputs_seen) {
            if (same(current, earlier)) {
                refuse(percent("output files '%s' and '%s' are the same file", earlier.name, name));
                return false;
            }
        }
        outputs_seen.push_back(std::move(current));
    }
    return true;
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
