// korvo-scrub's output names: derived from the inputs' common prefix and
// suffix, and refused when one file would be read and written.
#include <optional>
#include <vector>

#include "host/shared_files.hpp"
#include "scrub/module.hpp"

namespace korvo::scrub {

using host::checked;
using host::truth;

namespace {

// The host's s[::-1]: the null start and stop stand for None, and the slice spans the whole text.
nb::object reversed(nb::handle s) {
    nb::object step = nb::int_(-1);
    nb::object backwards = checked(PySlice_New(nullptr, nullptr, step.ptr()));
    return checked(PyObject_GetItem(s.ptr(), backwards.ptr()));
}

nb::object format2(const char *pattern, nb::handle a, nb::handle b) { return nb::str(pattern).attr("format")(a, b); }

// The exception is set first because nb::python_error takes over the error that is pending when it
// is constructed.
[[noreturn]] void refuse(nb::handle message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

}  // namespace

// Whole fields are compared, not characters: "train.ja" and "train.jp" share "train", not
// "train.j". With no common field the join gives an empty text.
nb::object longest_common_prefix(nb::handle s1, nb::handle s2) {
    nb::object dot = nb::str(".");
    nb::list fields1 = nb::borrow<nb::list>(s1.attr("split")(dot));
    nb::list fields2 = nb::borrow<nb::list>(s2.attr("split")(dot));
    size_t index = 0;
    // The length tests come first, so neither list is indexed past its end when one name is a
    // leading part of the other.
    while (nb::len(fields1) > index && nb::len(fields2) > index && fields1[index].equal(fields2[index]))
        ++index;
    nb::list common;
    for (size_t i = 0; i < index; ++i)
        common.append(fields1[i]);
    return dot.attr("join")(common);
}


// Reversing the names turns trailing fields into leading ones, and the last reversal restores
// their spelling: "a.ja.txt" and "b.ja.txt" become "txt.aj.a" and "txt.aj.b", share "txt.aj", and
// give "ja.txt".
nb::object longest_common_suffix(nb::handle s1, nb::handle s2) {
    return reversed(longest_common_prefix(reversed(s1), reversed(s2)));
}

// Only the lengths of `prefix` and `suffix` count; their text is not checked against `s`. Dots
// next to the cut stay in the result: "corpus.ja" with prefix "corpus" and an empty suffix gives
// ".ja".
nb::object diff(nb::handle s, nb::handle prefix, nb::handle suffix) {
    Py_ssize_t start = static_cast<Py_ssize_t>(nb::len(prefix));
    Py_ssize_t size = static_cast<Py_ssize_t>(nb::len(s));
    Py_ssize_t stop = nb::len(suffix) == 0 ? size : size - static_cast<Py_ssize_t>(nb::len(suffix));
    // Prefix and suffix can overlap, as when both are the whole name. The clamp then gives an
    // empty part, and keeps a negative stop from being counted from the end of the text.
    if (stop < start)
        stop = start;
    return checked(PySequence_GetSlice(s.ptr(), start, stop));
}




// Writing an output that is an input, or that another output also names,
// would destroy data before it is read: refused before any file is opened.
void refuse_shared_files(const nb::list &in_paths, const nb::list &out_paths) {
    // Both vectors follow the order of their path lists, so the indices in the result also select
    // the paths to name in the message.
    std::vector<std::optional<io::FileIdentity>> read, written;
    for (nb::handle p : in_paths)
        read.push_back(host::identity_of(p));
    for (nb::handle p : out_paths)
        written.push_back(host::identity_of(p));
    std::optional<host::SharedFile> shared = host::shared_file(read, written, true);
    if (!shared)
        return;
    if (shared->input)
        refuse(format2("output file '{}' is the same file as input file '{}'", out_paths[shared->output],
                       in_paths[*shared->input]));
    // Each output is named after its input: one input given twice makes one
    // output twice, and the user is told of the input.
    nb::handle first = in_paths[shared->earlier], again = in_paths[shared->output];
    // Both identities are tested before they are compared, since either may be empty and an empty
    // optional must not be dereferenced.
    if (read[shared->earlier] && read[shared->output] && *read[shared->earlier] == *read[shared->output]) {
        if (first.equal(again))
            refuse(nb::str("input file '{}' is given twice").attr("format")(first));
        refuse(format2("input file '{}' is given twice (also as '{}')", first, again));
    }
    // Different inputs can still lead to one output: "x/c.ja", "y/c.ja" and "c.en" have prefix "c"
    // and no common suffix, so with the tag "clean" the first two both become "c.clean.ja".
    refuse(format2("output files '{}' and '{}' are the same file", out_paths[shared->earlier], out_paths[shared->output]));
}

nb::list derive_output_paths(const nb::list &in_paths, nb::handle tag_option, nb::handle out_dir) {
    nb::list out_paths;
    nb::handle os_path = refs.os_path;
    nb::list base_names;
    for (nb::handle p : in_paths)
        base_names.append(os_path.attr("basename")(p));
    // The names are folded pairwise, each result being compared with the next name. A single input
    // is returned as it is, so its whole name is both prefix and suffix; an empty list makes
    // reduce raise.
    nb::object prefix = refs.reduce(refs.prefix_function, base_names);
    nb::object suffix = refs.reduce(refs.suffix_function, base_names);
    log("info", format("common prefix: '{}'", prefix));
    log("info", format("common suffix: '{}'", suffix));
    nb::object tag = nb::borrow(tag_option);
    nb::object dot = nb::str(".");
    for (size_t i = 0; i < nb::len(in_paths); ++i) {
        nb::object path = in_paths[i];
        // `tag` outlives the loop pass, so the dot is added at most once: "clean" becomes ".clean"
        // for the first path and is left alone afterwards.
        if (!truth(tag.attr("startswith")(dot)))
            tag = checked(PyNumber_Add(dot.ptr(), tag.ptr()));
        nb::object name;
        if (truth(suffix)) {
            name = checked(PyNumber_Add(path.ptr(), tag.ptr()));
        } else {
            // Without a common suffix the tag goes between the shared prefix and the rest:
            // "corpus.ja" and "corpus.en" with ".clean" give "corpus.clean.ja" and
            // "corpus.clean.en".
            nb::object d = diff(os_path.attr("basename")(path), prefix, suffix);
            log("info", nb::str("suffix {}: {}").attr("format")(i + 1, d));
            name = checked(PyNumber_Add(checked(PyNumber_Add(prefix.ptr(), tag.ptr())).ptr(), d.ptr()));
        }
        out_paths.append(os_path.attr("join")(out_dir, name));
    }
    log("info", percent("writing cleaned corpora into: %s ...", nb::str(" ").attr("join")(out_paths)));
    return out_paths;
}

}  // namespace korvo::scrub
