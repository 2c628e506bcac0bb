#include "records/module.hpp"

namespace korvo::records_module {

// ---------------------------------------------------------------------------
// Small host helpers

nb::str new_text(std::string_view utf8, bool surrogates) {
    PyObject *text = surrogates
                         ? PyUnicode_DecodeUTF8(utf8.data(), (Py_ssize_t)utf8.size(), "surrogatepass")
                         : PyUnicode_FromStringAndSize(utf8.data(), (Py_ssize_t)utf8.size());
    return nb::steal<nb::str>(checked(text).release());
}



nb::object host_number(const rec::Number &n) {
    if (n.integral)
        return checked(PyLong_FromDouble(n.value));
    return checked(PyFloat_FromDouble(n.value));
}

// A parsed number as the value of a host float field: the interpreter's
// float conversion of the number, no text parsing.
double to_double(nb::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return result;
}



nb::object type_name_of(nb::handle value) { return nb::str(Py_TYPE(value.ptr())->tp_name); }

// Feature names come back as one shared text object per distinct name.
nb::object feature_name(std::string_view name, bool surrogates) {
    static std::unordered_map<std::string, PyObject *> names;
    if (!surrogates) {
        auto found = names.find(std::string(name));
        if (found != names.end())
            return nb::borrow(found->second);
    }
    nb::str text = new_text(name, surrogates);
    PyObject *interned = text.release().ptr();
    PyUnicode_InternInPlace(&interned);
    if (!surrogates && names.size() < 4096) {
        Py_INCREF(interned);
        names.emplace(std::string(name), interned);
    }
    return nb::steal(interned);
}

}  // namespace korvo::records_module
