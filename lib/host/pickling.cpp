/*
 * Builds and takes apart the pickled form of native instances. On the way out, with_instance_dict
 * extends the field tuple and reduce wraps it with the class and checksum; on the way in,
 * check_checksum and state_tuple vet what arrived and restore_instance_dict merges the saved
 * attributes back.
 */
#include "host/pickling.hpp"

#include "host/args.hpp"
#include "host/objects.hpp"

namespace korvo::host {

void check_checksum(nb::handle given, long expected, const char *fields) {
    int same = PyObject_RichCompareBool(given.ptr(), nb::int_(expected).ptr(), Py_EQ);
    if (same < 0)
        throw nb::python_error();
    if (same)
        return;
    nb::object error = nb::module_::import_("pickle").attr("PickleError");
    // The expected value is padded to seven hex digits, so 2748 reads 0x0000abc, while the given
    // one is printed in its own format.
    nb::str message = nb::str("Incompatible checksums ({} vs 0x{:07x} = ({}))")
                          .format(given, expected, fields);
    PyErr_SetObject(error.ptr(), message.ptr());
    throw nb::python_error();
}

nb::tuple reduce(nb::handle self, nb::handle unpickle, long checksum, nb::tuple state, bool via_setstate) {
    nb::handle cls = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
    // As the third element, the state is handed by pickle to __setstate__ after the unpickle call,
    // which gets None in its place.
    if (via_setstate)
        return nb::make_tuple(unpickle, nb::make_tuple(cls, checksum, nb::none()), state);
    return nb::make_tuple(unpickle, nb::make_tuple(cls, checksum, state));
}

nb::tuple with_instance_dict(nb::handle self, nb::tuple state, bool &had_dict) {
    // Whether the instance can have a dictionary, not whether it was made
    // already: the state, and the form of the reduce value, must not change
    // because something happened to read __dict__.
    had_dict = Py_TYPE(self.ptr())->tp_dictoffset != 0;
    if (!had_dict)
        return state;
    nb::object dict = checked(PyObject_GenericGetDict(self.ptr(), nullptr));
    nb::list items;
    for (nb::handle item : state)
        items.append(item);
    // The dictionary itself goes in, not a copy, and always last: (a, b) becomes (a, b, dict),
    // even when it is empty.
    items.append(dict);
    return nb::tuple(items);
}

nb::tuple state_tuple(nb::handle state) {
    if (!PyTuple_Check(state.ptr()))
        raise_expected("tuple", state);
    return nb::borrow<nb::tuple>(state);
}

void restore_instance_dict(nb::handle self, nb::tuple state, size_t index) {
    // With two fields the index is 2: a state of three items has a dictionary there, one of two
    // items has none and leaves the instance alone.
    if (state.size() <= index || !nb::hasattr(self, "__dict__"))
        return;
    self.attr("__dict__").attr("update")(state[index]);
}

}  // namespace korvo::host
