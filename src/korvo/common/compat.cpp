// One vocabulary for turning values into text or bytes, and the host
// functions whose names differ between host major versions. Each conversion
// has a version-2 and a version-3 form; both are published in the C-level
// table, and the host-visible names are bound to the forms of the running
// host when the module loads.
#include <nanobind/nanobind.h>

#include "host/args.hpp"
#include "host/capi.hpp"
#include "host/entry.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"
#include "host/version.hpp"
#include "capi/compat.hpp"

namespace nb = nanobind;
namespace capi = korvo::capi::compat;
using korvo::host::checked;
using korvo::host::raise;
using korvo::host::is_instance;
using korvo::host::raise_expected;

namespace {

// The module's namespace: the method binder and convert_struct look up
// `types` and `collections` there at every call, so replacing either
// attribute of the module takes effect.
korvo::host::ModuleRef module_namespace;

// Reads a module attribute at call time and returns an owned reference, so the object stays alive
// even if the attribute is rebound while the caller still uses it. The key is built anew from the
// C string on each call.
nb::object module_global(const char *name) {
    nb::str key(name);
    PyObject *value = PyDict_GetItemWithError(module_namespace.ptr(), key.ptr());
    if (!value) {
        // A null result has two meanings: with no error set the name is absent and becomes a
        // NameError, while an error raised by the lookup itself is passed on unchanged.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

// None gets the error that calling its missing decode/encode method gives.
[[noreturn]] void none_has_no(const char *method) {
    raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", method);
}

// `errors` is a host error-handler name, or nullptr for strict.
nb::object decode_utf8(nb::handle b, const char *errors) {
    // None is tested before the type check; otherwise it would get the expected-bytes error in
    // place of the AttributeError.
    if (b.is_none())
        none_has_no("decode");
    // The contents are read as a bytes buffer, so nothing else may get here.
    if (!PyBytes_Check(b.ptr()))
        raise_expected("bytes", b);
    return checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()), errors));
}

nb::object encode_utf8(nb::handle s, const char *errors) {
    if (s.is_none())
        none_has_no("encode");
    if (!PyUnicode_Check(s.ptr()))
        raise_expected("str", s);
    return checked(PyUnicode_AsEncodedString(s.ptr(), "utf-8", errors));
}

nb::object host_str(nb::handle value) { return checked(PyObject_Str(value.ptr())); }

// Calls the bytes type with a single argument, so its constructor rules apply: the integer 3 gives
// three zero bytes, not the digit, and text is refused because no encoding is passed.
nb::object host_bytes(nb::handle value) {
    return checked(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyBytes_Type), value.ptr()));
}

// Hands back the same object with a new reference and no type check; None passes through too.
nb::object py2_bytes_to_str(nb::handle b) { return nb::borrow(b); }
// Invalid input does not raise here: the two bytes 'a' and 0xFF come out as the five characters
// a\xff.
nb::object py3_bytes_to_str(nb::handle b) { return decode_utf8(b, "backslashreplace"); }
nb::object py2_bytes_to_unicode(nb::handle b) { return decode_utf8(b, nullptr); }
nb::object py3_bytes_to_unicode(nb::handle b) { return decode_utf8(b, nullptr); }
nb::object py2_str_to_bytes(nb::handle b) { return nb::borrow(b); }
nb::object py3_str_to_bytes(nb::handle s) { return encode_utf8(s, "backslashreplace"); }
nb::object py2_str_to_unicode(nb::handle b) { return decode_utf8(b, nullptr); }

// None turns into the text "None"; any other value is returned as it is, unchecked, so a number
// stays a number.
nb::object py3_str_to_unicode(nb::handle s) {
    if (s.is_none())
        return nb::str("None");
    return nb::borrow(s);
}

nb::object py2_unicode_to_bytes(nb::handle u) { return encode_utf8(u, nullptr); }
nb::object py3_unicode_to_bytes(nb::handle u) { return encode_utf8(u, nullptr); }
nb::object py2_unicode_to_str(nb::handle u) { return encode_utf8(u, nullptr); }
nb::object py3_unicode_to_str(nb::handle u) { return host_str(u); }

nb::object py2_to_bytes(nb::handle s) {
    if (!PyUnicode_Check(s.ptr()))
        return host_bytes(s);
    // Goes through the object's own encode method, so an override in a text subclass takes effect.
    // That is why the result is checked afterwards: exact bytes or None may pass, nothing else.
    nb::object encoded = s.attr("encode")("utf-8");
    if (!encoded.is_none() && !PyBytes_CheckExact(encoded.ptr()))
        raise_expected("bytes", encoded);
    return encoded;
}

// Differs from py2_to_bytes for plain values: 12 goes through str() and gives the two bytes of
// "12", where host_bytes would give twelve zero bytes.
nb::object py3_to_bytes(nb::handle s) {
    if (PyUnicode_Check(s.ptr()))
        return encode_utf8(s, nullptr);
    if (PyBytes_CheckExact(s.ptr()))
        return nb::borrow(s);
    // A bytes subclass is refused here; falling through to host_str would normally encode its
    // printed form, with the b prefix and quotes.
    if (PyBytes_Check(s.ptr()))
        raise_expected("bytes", s);
    return encode_utf8(host_str(s), nullptr);
}

nb::object py2_to_str(nb::handle data) { return host_bytes(data); }

// The tests are for exact types, so a subclass of text or bytes falls through to str() and is not
// decoded.
nb::object py3_to_str(nb::handle data) {
    if (PyUnicode_CheckExact(data.ptr()))
        return nb::borrow(data);
    if (PyBytes_CheckExact(data.ptr()))
        return py3_bytes_to_str(data);
    return host_str(data);
}

nb::object py2_to_unicode(nb::handle data) {
    if (PyUnicode_CheckExact(data.ptr()))
        return nb::borrow(data);
    if (PyBytes_CheckExact(data.ptr()))
        return decode_utf8(data, nullptr);
    return host_str(data);
}

// Unlike py3_to_str this also decodes bytes subclasses, and it is strict, so invalid UTF-8 raises.
nb::object py3_to_unicode(nb::handle s) {
    if (PyBytes_Check(s.ptr()))
        return decode_utf8(s, nullptr);
    return host_str(s);
}

nb::object method_binder(nb::handle function, nb::handle instance) {
    return module_global("types").attr("MethodType")(function, instance);
}

// Converts one level of a container and rebuilds it; nested containers are converted only if
// converter_func does so itself. With a doubling converter the list [1, 2] becomes list(map(...)),
// that is [2, 4].
nb::object convert_struct(nb::handle data, nb::handle converter_func, nb::handle fallback_func) {
    // Text and bytes are iterable, but rebuilding them from converted items
    // gives no sensible value: they are single values.
    if (PyUnicode_Check(data.ptr()) || PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr()))
        return fallback_func(data);
    nb::object abc = module_global("collections").attr("abc");
    // The result is made by calling the value's own type with one iterator, so a list subclass
    // keeps its type. A type that cannot be built that way, such as a generator, raises.
    nb::handle type(reinterpret_cast<PyObject *>(Py_TYPE(data.ptr())));
    nb::handle map(reinterpret_cast<PyObject *>(&PyMap_Type));
    // Mapping is tested first because a mapping is also iterable, and iterating it would yield
    // keys alone. The converter receives each (key, value) pair as one argument and must return a
    // pair for a dict to be rebuilt.
    if (is_instance(data, abc.attr("Mapping")))
        return type(map(converter_func, data.attr("items")()));
    if (is_instance(data, abc.attr("Iterable")))
        return type(map(converter_func, data));
    return fallback_func(data);
}

// One plain function per conversion, so its address fits the C-level table. Host errors travel as
// C++ exceptions inside Body, and none may leave a noexcept function, so the call runs within
// entry_result.
template <nb::object (*Body)(nb::handle)>
PyObject *conversion_entry(PyObject *arg) noexcept {
    return korvo::host::entry_result([arg] { return Body(arg); });
}

// The unnamed third argument is the ignored `cls`, kept so that callers can pass the same three
// arguments as to the host-visible function.
PyObject *method_binder_entry(PyObject *function, PyObject *instance, PyObject *) noexcept {
    return korvo::host::entry_result([=] { return method_binder(function, instance); });
}

PyObject *convert_struct_entry(PyObject *data, PyObject *converter_func, PyObject *fallback_func) noexcept {
    return korvo::host::entry_result([=] { return convert_struct(data, converter_func, fallback_func); });
}

// Host-visible functions: vectorcall entry points that bind their arguments
// as host-language functions do, with the host's messages for calls that do
// not fit.

namespace host = korvo::host;

nb::object method_type(nb::handle function, nb::handle instance, nb::handle) {
    return method_binder(function, instance);
}

// The type check belongs to the host-visible function only: the C-level entry calls
// py3_bytes_to_str directly and relies on the checks in decode_utf8.
nb::object bytes_to_str(nb::handle b) {
    host::require_exact(b, &PyBytes_Type, "b");
    return py3_bytes_to_str(b);
}

nb::object unicode_to_str(nb::handle u) {
    host::require_exact(u, &PyUnicode_Type, "u");
    return py3_unicode_to_str(u);
}

constexpr auto METHOD_TYPE = host::signature(
    "__py3__MethodType", {"function", "instance", {"cls", "None"}},
    "Binds `function` to `instance` as a method; `cls` is accepted and ignored.");
constexpr std::tuple PY3_FUNCTIONS{
    host::def<py3_to_bytes>(host::signature(
        "to_bytes", {"o"}, "Text encoded as UTF-8; bytes as they are; anything else encoded from its str().")),
    host::def<py3_to_str>(host::signature(
        "to_str", {"o"},
        "Text as it is; bytes decoded as UTF-8, invalid bytes as backslash escapes; anything else as its str().")),
    host::def<py3_to_unicode>(host::signature(
        "to_unicode", {"o"}, "Bytes decoded as UTF-8 (invalid bytes raise); anything else as its str().")),
    host::def<bytes_to_str>(host::signature(
        "bytes_to_str", {"b"}, "The bytes `b` decoded as UTF-8, invalid bytes as backslash escapes.")),
    host::def<unicode_to_str>(host::signature("unicode_to_str", {"u"}, "The text `u` as a str.")),
};

// The conversions bound on a version-3 host.
void register_py3_functions(nb::module_ &m) {
    host::add_functions<PY3_FUNCTIONS>(m);
}

// Every conversion takes one object and returns one, so a single loop can publish the whole table
// under the same signature, capi::CONVERSION.
struct NamedConversion {
    const char *name;
    capi::Conversion *entry;
};

// In the order of the C-level table.
const NamedConversion CONVERSIONS[] = {
    {"py2_bytes_to_str", conversion_entry<py2_bytes_to_str>},
    {"py3_bytes_to_str", conversion_entry<py3_bytes_to_str>},
    {"py2_bytes_to_unicode", conversion_entry<py2_bytes_to_unicode>},
    {"py3_bytes_to_unicode", conversion_entry<py3_bytes_to_unicode>},
    {"py2_str_to_bytes", conversion_entry<py2_str_to_bytes>},
    {"py3_str_to_bytes", conversion_entry<py3_str_to_bytes>},
    {"py2_str_to_unicode", conversion_entry<py2_str_to_unicode>},
    {"py3_str_to_unicode", conversion_entry<py3_str_to_unicode>},
    {"py2_unicode_to_bytes", conversion_entry<py2_unicode_to_bytes>},
    {"py3_unicode_to_bytes", conversion_entry<py3_unicode_to_bytes>},
    {"py2_unicode_to_str", conversion_entry<py2_unicode_to_str>},
    {"py3_unicode_to_str", conversion_entry<py3_unicode_to_str>},
    {"py2_to_bytes", conversion_entry<py2_to_bytes>},
    {"py3_to_bytes", conversion_entry<py3_to_bytes>},
    {"py2_to_str", conversion_entry<py2_to_str>},
    {"py3_to_str", conversion_entry<py3_to_str>},
    {"py2_to_unicode", conversion_entry<py2_to_unicode>},
    {"py3_to_unicode", conversion_entry<py3_to_unicode>},
};

}  // namespace

KORVO_MODULE(compat, m) {
    m.doc() = "Conversions of values to text and bytes, and the host functions whose names differ between host major versions";
    for (const NamedConversion &conversion : CONVERSIONS)
        korvo::host::publish(m, conversion.name, conversion.entry, capi::CONVERSION);
    korvo::host::publish(m, "__py3__MethodType", &method_binder_entry, capi::METHOD_BINDER);
    korvo::host::publish(m, "convert_struct", &convert_struct_entry, capi::STRUCT_CONVERTER);

    // Must be set before the first call of method_binder or convert_struct, which read it through
    // module_global. It is the live dict, so the attributes bound below are visible through it.
    module_namespace = m.attr("__dict__");

    // Importing the submodule is what guarantees that `collections` has the `abc` attribute
    // convert_struct reads.
    nb::module_::import_("collections.abc");
    m.attr("collections") = nb::module_::import_("collections");
    m.attr("sys") = nb::module_::import_("sys");
    m.attr("types") = nb::module_::import_("types");
    m.attr("_buildshim") = nb::module_::import_("korvo.backends.buildshim");

    host::add_function<METHOD_TYPE, method_type>(m);

    // Loading stops here on any other major version, so the names bound below are always the
    // version-3 forms; the version-2 forms are reached through the published entries.
    if (korvo::host::host_major_version() != 3)
        korvo::host::raise_unsupported_version();

    m.attr("functools") = nb::module_::import_("functools");
    register_py3_functions(m);
    nb::module_ builtins = nb::module_::import_("builtins");
    m.attr("range") = builtins.attr("range");
    m.attr("reduce") = m.attr("functools").attr("reduce");
    m.attr("zip") = builtins.attr("zip");
    // A second name for the function added above, so add_function has to run first.
    m.attr("MethodType") = m.attr("__py3__MethodType");
}
