// korvo-langsniff: the language code of each path, guessed from its
// dot-separated fields, all on one line.
#include <nanobind/nanobind.h>

#include "host/command.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"

namespace nb = nanobind;
namespace host = korvo::host;

namespace {

// The last dot-separated field of exactly two characters, lower-cased;
// "UNK" when there is none. Directory separators are ordinary characters.
nb::object langsniff_from_file_name(nb::handle filepath) {
    // Splitting keeps empty fields, and a path without a dot comes back as one field: the path
    // "ab" therefore gives "ab", not "UNK".
    nb::object fields = filepath.attr("split")(".");
    // The index is tested before it is decremented, so the body sees size - 1 down to 0, and an
    // empty list would skip it. For "train.JA.txt", "txt" has three characters and is passed over,
    // then "JA" matches and "ja" is returned.
    for (Py_ssize_t i = PyList_GET_SIZE(fields.ptr()); i-- > 0;) {
        nb::handle field = PyList_GET_ITEM(fields.ptr(), i);
        // For a text the size counts code points, not bytes, so two non-ASCII characters match as
        // well. A failed call returns -1, which is not 2 and so reaches the error check below.
        if (PyObject_Size(field.ptr()) == 2)
            return field.attr("lower")();
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    return nb::str("UNK");
}

// The function named here is also registered on its own below, so a change to its result shows
// both in the command's output and for callers of langsniffFromFileName.
constexpr host::PathListCommand LANGSNIFF{"Guess the language codes from given files",
                                         "path of file to guess the language code", langsniff_from_file_name};
using Langsniff = host::PathList<LANGSNIFF>;

constexpr std::tuple LANGSNIFF_FUNCTIONS{
    host::def<langsniff_from_file_name>(
        host::signature("langsniffFromFileName", {"filepath"},
                        "The last field of `filepath` between dots that is two characters long, in\n"
                        "lower case, or 'UNK'.\n\n"
                        ">>> langsniffFromFileName('train.JA.txt')\n'ja'")),
    host::def<Langsniff::print>(
        host::signature("printLangCodeList", {"filepaths"}, "Prints the language codes of `filepaths` on one line.")),
    host::def<Langsniff::run>(
        host::signature("cmdLangsniff", {"args"}, "Runs the command on the argument list `args`.")),
    host::def<Langsniff::main>(host::signature("main", "Runs the command on the process arguments.")),
};

}  // namespace

KORVO_MODULE(langsniff, m) {
    m.doc() = "korvo-langsniff: the language code of each path, guessed from its dot-separated fields";
    m.attr("argparse") = nb::module_::import_("argparse");
    m.attr("sys") = nb::module_::import_("sys");
    host::add_functions<LANGSNIFF_FUNCTIONS>(m);
}
