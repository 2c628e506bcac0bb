// What the records module and the rule-table commands share at the host
// level: the host errors of lib/records' line codecs, the interpreter's
// float() for number tokens outside ASCII, errors that name their table and
// line, the refusal of an output that is the input, and the command entry's
// exit statuses.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"
#include "host/command.hpp"
#include "host/objects.hpp"
#include "host/replaced_output.hpp"
#include "host/whole_read.hpp"
#include "records/rule_line.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace korvo::classes::records {

namespace nb = nanobind;

// A line of a table, for messages: the table as the caller gave it and the
// line's number, from 1 (0: no line).
struct TableLine {
    nb::handle table;
    std::size_t number = 0;
};

// Raises `type(message)`, the message preceded by where it stands,
// "<table>, line <number>: ". The table is named by the path the caller
// gave (bytes decoded as file names are), else by the `name` of the file
// object given when that is a path; a table of no name (a list of lines)
// gives "line <number>: ". `cause`, when given, becomes its cause.
[[noreturn]] KORVO_API void raise_at_line(nb::handle type, const TableLine &at, nb::handle message,
                                          nb::handle cause = nb::handle());

// Raises the host error of a codec error (IndexError, ValueError,
// OverflowError; a power out of range as the host's errno form), at the
// line `at` when it has a number (raise_at_line), a power out of range then
// followed by where in the line it stands.
[[noreturn]] KORVO_API void raise_line_error(const korvo::records::LineError &error, const TableLine &at = {});

// Runs a codec step, turning its LineError into the host error.
template <class Step>
auto line_step(Step &&step) -> decltype(step()) {
    try {
        return step();
    } catch (const korvo::records::LineError &error) {
        raise_line_error(error);
    }
}

// Reads number tokens, those outside ASCII through the host's float().
KORVO_API const korvo::records::NumberReader &host_numbers();

// Raises the caught error again at the line `at` (raise_at_line): the same
// type, its message, the original as its cause.
[[noreturn]] KORVO_API void reraise_with_line(nb::python_error &error, const TableLine &at);

// Raises ValueError when the paths `source` and `output` name one existing
// file (the same path, a hard link or a symbolic link): opening the output
// would empty the input before it is read.
KORVO_API void refuse_same_file(nb::handle source, nb::handle output);

// A file a function opened itself from a path: closed when the function
// leaves, by an error too (an error of the close is reported, not raised).
struct KORVO_API OpenedFile {
    nb::object file;
    OpenedFile() = default;
    OpenedFile(const OpenedFile &) = delete;
    OpenedFile &operator=(const OpenedFile &) = delete;
    ~OpenedFile();
};

// Logs a command's failure, "<error type>: <message>", or its interrupt,
// "interrupted", through the logger `logger_name`.
KORVO_API void log_failure(const char *logger_name, nb::python_error &error);

// The body of a rule-table command's entry: None after a good run,
// SystemExit(1) after a failure, SystemExit(130, 143 or 129) after an
// interrupt (both logged).
template <class Body>
nb::object run_command(const char *logger_name, Body &&body) {
    return host::command_exit([&] {
        try {
            body();
        } catch (nb::python_error &error) {
            if (error.matches(PyExc_KeyboardInterrupt)) {
                log_failure(logger_name, error);
                throw;
            }
            if (!error.matches(PyExc_Exception))
                throw;
            log_failure(logger_name, error);
            return false;
        }
        return true;
    });
}

// A rule-table command's entry: the process's arguments read by `parser`
// (an argparse parser), then run_command with `body(arguments)`.
template <class Body>
nb::object run_parsed_command(const char *logger_name, nb::handle parser, Body &&body) {
    nb::object args = parser.attr("parse_args")(host::process_arguments());
    return run_command(logger_name, [&] { body(args); });
}

// The module of a rule-table command and the modules it binds when it
// loads, kept here and as its attributes `files`, `view` and `records`.
struct CommandServices {
    host::ModuleRef module, files, view, records;

    // Binds them to `m`, whose doc text is `doc`.
    void bind(nb::module_ &m, const char *doc) {
        m.doc() = doc;
        module = m;
        files = nb::module_::import_("korvo.common.files");
        view = nb::module_::import_("korvo.common.progress").attr("view");
        records = nb::module_::import_("korvo.smt.trans_models.records");
        m.attr("files") = files;
        m.attr("view") = view;
        m.attr("records") = records;
    }

    // A table given by its path opened as text (held by `opened`, closed
    // when the command leaves); a stream as it is.
    KORVO_API nb::object open_input(nb::handle input, OpenedFile &opened) const;
};

// Runs `on_line(line)` for each line of the table `source`, as open_input
// gave it: a file cut while it is read fails, naming it, before its cut
// line is used (host/whole_read.hpp: `whole` of the stream; none for a
// reader that view() made, which checks its own end).
template <class OnLine>
void each_table_line(nb::handle source, const host::WholeRead &whole, OnLine &&on_line) {
    whole.reading(source, [&] {
        for (nb::handle line : source) {
            whole.line_read(source, line);
            on_line(line);
        }
        whole.ended(source);
    });
}

// An output given by its path, opened by `opener` and written to a file
// beside it that replaces it once `replaced` is committed; a stream as it
// is.
KORVO_API nb::object replaced_output(nb::handle opener, nb::handle output,
                                     std::optional<host::ReplacedOutput> &replaced);

}  // namespace korvo::classes::records
