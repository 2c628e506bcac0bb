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
    nb::object fields = filepath.attr("split")(".");
    for (Py_ssize_t i = PyList_GET_SIZE(fields.ptr()); i-- > 0;) {
        nb::handle field = PyList_GET_ITEM(fields.ptr(), i);
        if (PyObject_Size(field.ptr()) == 2)
            return field.attr("lower")();
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    return nb::str("UNK");
}

void print_lang_code_list(nb::handle filepaths) {
    nb::list codes;
    for (nb::handle path : filepaths)
        codes.append(langsniff_from_file_name(path));
    host::print_joined(codes);
}

void cmd_langsniff(nb::handle args) {
    nb::object parser = host::path_parser("Guess the language codes from given files",
                                          "path of file to guess the language code");
    print_lang_code_list(parser.attr("parse_args")(args).attr("filepaths"));
}

const char *const FILEPATH_NAMES[] = {"filepath"};
const host::Parameters LANGSNIFF_PARAMETERS{"langsniffFromFileName", FILEPATH_NAMES, 1, 1};
const char *const FILEPATHS_NAMES[] = {"filepaths"};
const host::Parameters PRINT_PARAMETERS{"printLangCodeList", FILEPATHS_NAMES, 1, 1};
const char *const ARGS_NAMES[] = {"args"};
const host::Parameters CMD_PARAMETERS{"cmdLangsniff", ARGS_NAMES, 1, 1};

PyObject *langsniff_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    PyObject *bound[1];
    if (!host::bind_arguments(LANGSNIFF_PARAMETERS, args, nargsf, kwnames, bound))
        return nullptr;
    return host::entry_result([&] { return langsniff_from_file_name(bound[0]); });
}

PyObject *print_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    PyObject *bound[1];
    if (!host::bind_arguments(PRINT_PARAMETERS, args, nargsf, kwnames, bound))
        return nullptr;
    return host::entry_result([&] { print_lang_code_list(bound[0]); return nb::none(); });
}

PyObject *cmd_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    PyObject *bound[1];
    if (!host::bind_arguments(CMD_PARAMETERS, args, nargsf, kwnames, bound))
        return nullptr;
    return host::entry_result([&] { cmd_langsniff(bound[0]); return nb::none(); });
}

PyObject *main_call(PyObject *, PyObject *) {
    return host::entry_result([&] {
        return host::command_exit([] {
            cmd_langsniff(host::process_arguments());
            return true;
        });
    });
}

PyMethodDef LANGSNIFF_DEF = {
    "langsniffFromFileName", host::fastcall(langsniff_call), METH_FASTCALL | METH_KEYWORDS,
    "langsniffFromFileName(filepath)\n--\n\n"
    "The last field of `filepath` between dots that is two characters long, in\n"
    "lower case, or 'UNK'.\n\n"
    ">>> langsniffFromFileName('train.JA.txt')\n'ja'",
};
PyMethodDef PRINT_DEF = {
    "printLangCodeList", host::fastcall(print_call), METH_FASTCALL | METH_KEYWORDS,
    "printLangCodeList(filepaths)\n--\n\nPrints the language codes of `filepaths` on one line.",
};
PyMethodDef CMD_DEF = {
    "cmdLangsniff", host::fastcall(cmd_call), METH_FASTCALL | METH_KEYWORDS,
    "cmdLangsniff(args)\n--\n\nRuns the command on the argument list `args`.",
};
PyMethodDef MAIN_DEF = {
    "main", main_call, METH_NOARGS, "main()\n--\n\nRuns the command on the process arguments.",
};

}  // namespace

KORVO_MODULE(langsniff, m) {
    m.attr("argparse") = nb::module_::import_("argparse");
    m.attr("sys") = nb::module_::import_("sys");
    host::add_function(m, &LANGSNIFF_DEF);
    host::add_function(m, &PRINT_DEF);
    host::add_function(m, &CMD_DEF);
    host::add_function(m, &MAIN_DEF);
}
