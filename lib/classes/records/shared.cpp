/*
 * Builds the host exceptions of the rule-table code, opens and closes its files and logs a
 * command's failure. A codec error with a line number and a host error caught on a line take the
 * same route: the text gets its table and line in front, the exception is made from its type, and
 * it is thrown with its cause if there is one. Files opened here belong to holders that the caller
 * passes in, which must outlive the use of the returned stream.
 */
#include "classes/records/shared.hpp"

#include "host/errors.hpp"
#include "host/objects.hpp"
#include "host/shared_files.hpp"

#include <cerrno>

namespace korvo::classes::records {

namespace rec = korvo::records;
using host::checked;
using host::exception_of;

namespace {

// The name messages give the table `source`, or None.
nb::object table_name(nb::handle source) {
    nb::object path = nb::borrow(source);
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()))
        path = nb::getattr(source, "name", nb::none());
    if (PyBytes_Check(path.ptr()))
        return checked(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.ptr()), PyBytes_GET_SIZE(path.ptr())));
    // A stream's `name` need not be text: a file opened from a descriptor has an integer there,
    // and counts as unnamed.
    return PyUnicode_Check(path.ptr()) ? path : nb::none();
}

// `type(message)` at the line `at`; an error when `type` takes no one text.
nb::object error_at_line(nb::handle type, const TableLine &at, nb::handle message) {
    nb::object name = at.table.is_valid() ? table_name(at.table) : nb::none();
    nb::object text = name.is_none() ? nb::str("line {}: {}").format(at.number, message)
                                     : nb::str("{}, line {}: {}").format(name, at.number, message);
    // A type that needs more arguments, such as UnicodeDecodeError, raises TypeError here;
    // reraise_with_line relies on that.
    return type(text);
}

[[noreturn]] void raise_with_cause(nb::handle type, nb::handle raised, nb::handle cause) {
    // PyException_SetCause takes over a reference, so the borrowed cause needs one of its own.
    if (cause.is_valid())
        PyException_SetCause(raised.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetObject(type.ptr(), raised.ptr());
    throw nb::python_error();
}

}  // namespace

void raise_at_line(nb::handle type, const TableLine &at, nb::handle message, nb::handle cause) {
    raise_with_cause(type, error_at_line(type, at, message), cause);
}

void raise_line_error(const rec::LineError &error, const TableLine &at) {
    if (error.kind == rec::LineError::range) {
        errno = ERANGE;
        PyErr_SetFromErrno(PyExc_OverflowError);
        // Moves the pending error out of the interpreter, so that the calls below start with none
        // set while its text can still be read.
        nb::python_error bare;
        if (at.number == 0)
            throw bare;
        nb::object context = checked(PyUnicode_FromStringAndSize(error.context.data(), (Py_ssize_t)error.context.size()));
        raise_at_line(PyExc_OverflowError, at, nb::str(exception_of(bare)) + context);
    }
    // A range error has already left above; what is neither index nor value becomes OverflowError.
    PyObject *type = error.kind == rec::LineError::index  ? PyExc_IndexError
                     : error.kind == rec::LineError::value ? PyExc_ValueError
                                                           : PyExc_OverflowError;
    nb::object message = checked(PyUnicode_FromString(error.what()));
    // Without a number the message goes out bare, as line_step needs: it knows no line, and its
    // caller can add one with reraise_with_line.
    if (at.number != 0)
        raise_at_line(type, at, message);
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

namespace {

// The host's own refusal quotes the whole token; the codec's names its field
// and cuts a long token.
bool host_float_of_token(std::string_view token, void *, double &value) {
    // float() also reads the digits of other scripts: the Arabic-Indic digits one and two give
    // 12.0.
    nb::object text = checked(PyUnicode_DecodeUTF8(token.data(), (Py_ssize_t)token.size(), "surrogatepass"));
    PyObject *number = PyFloat_FromString(text.ptr());
    if (!number) {
        // Only a ValueError means that the token is no number; it is cleared and false is
        // returned. Others, such as MemoryError, go on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_ValueError))
            throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    value = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return true;
}

}  // namespace

const rec::NumberReader &host_numbers() {
    static const rec::NumberReader reader{host_float_of_token, nullptr};
    return reader;
}

void reraise_with_line(nb::python_error &error, const TableLine &at) {
    nb::handle original = exception_of(error);
    nb::object replaced;
    try {
        replaced = error_at_line(error.type(), at, nb::str(original));
    } catch (nb::python_error &) {
        // When the type cannot be built from one text, the original error is thrown without its
        // line, and the failure to build it is dropped.
        throw error;
    }
    raise_with_cause(error.type(), replaced, original);
}

void refuse_same_file(nb::handle source, nb::handle output) {
    // A stream on either side skips the check, since only two paths can be compared. The call has
    // to come before the output is opened.
    bool paths = (PyUnicode_Check(source.ptr()) || PyBytes_Check(source.ptr())) &&
                 (PyUnicode_Check(output.ptr()) || PyBytes_Check(output.ptr()));
    if (paths && host::shared_file({host::existing_identity_of(source)}, {host::existing_identity_of(output)}, false)) {
        PyErr_Format(PyExc_ValueError, "the output %R is the input table %R: it would be emptied before it is read",
                     output.ptr(), source.ptr());
        throw nb::python_error();
    }
}

OpenedFile::~OpenedFile() {
    // Empty when the caller supplied a stream, which is then left open for its owner.
    if (!file.is_valid())
        return;
    PyObject *type, *value, *traceback;
    // The destructor may run while a host error is pending. That error is set aside during close()
    // and restored afterwards, and a failure of close() must not escape a destructor.
    PyErr_Fetch(&type, &value, &traceback);
    try {
        file.attr("close")();
    } catch (nb::python_error &error) {
        error.discard_as_unraisable("closing a rule table");
    }
    PyErr_Restore(type, value, traceback);
}

nb::object CommandServices::open_input(nb::handle input, OpenedFile &opened) const {
    // `opened` stays empty here, so nothing closes the caller's stream.
    if (!PyUnicode_Check(input.ptr()))
        return nb::borrow(input);
    opened.file = files.attr("open")(input, "rt");
    return opened.file;
}

nb::object replaced_output(nb::handle opener, nb::handle output, std::optional<host::ReplacedOutput> &replaced) {
    // `replaced` stays empty for a stream, so there is nothing to commit.
    if (!PyUnicode_Check(output.ptr()))
        return nb::borrow(output);
    replaced.emplace(opener, output, "wt");
    return replaced->file();
}

void log_failure(const char *logger_name, nb::python_error &error) {
    nb::object logger = nb::module_::import_("korvo.common.logging").attr("getColorLogger")(logger_name);
    if (error.matches(PyExc_KeyboardInterrupt)) {
        host::log_interrupted(logger);
        return;
    }
    nb::object message = nb::str(error.value());
    // A key error shows its key quoted; one whose text is a sentence is
    // shown as the sentence. what() has the host normalise a bare value.
    if (error.matches(PyExc_KeyError)) {
        (void)error.what();
        nb::object args = error.value().attr("args");
        // A blank marks the key as a sentence: KeyError("no such field") is logged without quotes,
        // while KeyError("field") keeps them.
        if (nb::len(args) == 1 && PyUnicode_Check(nb::object(args[0]).ptr()) &&
            PyUnicode_Find(nb::object(args[0]).ptr(), nb::str(" ").ptr(), 0, PY_SSIZE_T_MAX, 1) >= 0)
            message = args[0];
    }
    logger.attr("error")(nb::str("{}: {}").format(nb::handle(error.type()).attr("__name__"), message));
}

}  // namespace korvo::classes::records
