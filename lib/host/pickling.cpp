#include "host/pickling.hpp"

#include "host/args.hpp"

namespace korvo::host {

void check_checksum(nb::handle given, long expected, const char *fields) {
    int same = PyObject_RichCompareBool(given.ptr(), nb::int_(expected).ptr(), Py_EQ);
    if (same < 0)
        throw nb::python_error();
    if (same)
        return;
    nb::object error = nb::module_::import_("pickle").attr("PickleError");
    nb::str message = nb::str("Incompatible checksums ({} vs 0x{:x} = ({}))")
                          .format(given, expected, fields);
    PyErr_SetObject(error.ptr(), message.ptr());
    throw nb::python_error();
}

nb::tuple reduce(nb::handle self, nb::handle unpickle, long checksum, nb::tuple state, bool via_setstate) {
    nb::handle cls = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
    if (via_setstate)
        return nb::make_tuple(unpickle, nb::make_tuple(cls, checksum, nb::none()), state);
    return nb::make_tuple(unpickle, nb::make_tuple(cls, checksum, state));
}

static PyObject *instance_dict(nb::handle self) {
    PyObject **slot = _PyObject_GetDictPtr(self.ptr());
    return slot ? *slot : nullptr;
}

nb::tuple with_instance_dict(nb::handle self, nb::tuple state, bool &had_dict) {
    PyObject *dict = instance_dict(self);
    had_dict = dict != nullptr;
    if (!had_dict)
        return state;
    nb::list items;
    for (nb::handle item : state)
        items.append(item);
    items.append(nb::handle(dict));
    return nb::tuple(items);
}

nb::tuple state_tuple(nb::handle state) {
    if (!PyTuple_Check(state.ptr()))
        raise_expected("tuple", state);
    return nb::borrow<nb::tuple>(state);
}

void restore_instance_dict(nb::handle self, nb::tuple state, size_t index) {
    if (state.size() <= index || !nb::hasattr(self, "__dict__"))
        return;
    self.attr("__dict__").attr("update")(state[index]);
}

}  // namespace korvo::host
