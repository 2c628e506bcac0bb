// korvo-dealout's shuffle: the host's module-level random generator,
// continued natively when it is the host's own.
#include <array>

#include "corpus/host_random.hpp"
#include "dealout/module.hpp"

namespace korvo::dealout {

namespace corpus = korvo::corpus;
using host::checked;

// random.shuffle(positions) of the host's module-level generator. When that
// is the host's own Mersenne Twister, its state is read, continued here and
// written back; any other generator is asked through a host list.
void shuffle_positions(std::span<std::uint32_t> positions) {
    // The caller must hold the interpreter lock, as HostDivision::shuffle does through with_lock;
    // the native shuffle below gives it up while it runs.
    nb::handle random = refs.random;
    nb::object shuffle = random.attr("shuffle");
    nb::object random_type = random.attr("Random");
    // The module's shuffle is normally a method bound to a hidden Random instance, found in
    // __self__. A plain function put in its place has none, gives None here and goes to the list
    // path.
    nb::object owner = nb::getattr(shuffle, "__self__", nb::none());
    // The type must be Random exactly: a subclass such as SystemRandom need not draw from the
    // twister.
    bool own_generator = !owner.is_none() && owner.type().is(random_type) &&
                         owner.type().attr("shuffle").is(random_type.attr("shuffle"));
    nb::object state = own_generator ? random.attr("getstate")() : nb::object();
    nb::object internal = state.is_valid() && PyTuple_Check(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 3
                              ? nb::borrow(PyTuple_GET_ITEM(state.ptr(), 1))
                              : nb::object();
    // The inner tuple must hold the words followed by the index, WORDS + 1 entries; another
    // version or layout falls through to the list path instead of failing.
    if (internal.is_valid() && nb::borrow(PyTuple_GET_ITEM(state.ptr(), 0)).equal(nb::int_(3)) &&
        PyTuple_Check(internal.ptr()) && PyTuple_GET_SIZE(internal.ptr()) == corpus::HostRandom::WORDS + 1) {
        std::array<std::uint32_t, corpus::HostRandom::WORDS> words;
        for (std::size_t i = 0; i < words.size(); ++i)
            words[i] = static_cast<std::uint32_t>(PyLong_AsUnsignedLong(PyTuple_GET_ITEM(internal.ptr(), i)));
        std::size_t index = PyLong_AsSize_t(PyTuple_GET_ITEM(internal.ptr(), corpus::HostRandom::WORDS));
        if (PyErr_Occurred())
            throw nb::python_error();
        corpus::HostRandom generator(words, index);
        without_lock([&] {
            generator.shuffle(positions);
            return 0;
        });
        // PyTuple_SET_ITEM takes over the reference it is given, hence the release() on each new
        // number.
        nb::object after = checked(PyTuple_New(corpus::HostRandom::WORDS + 1));
        for (std::size_t i = 0; i < words.size(); ++i)
            PyTuple_SET_ITEM(after.ptr(), i, checked(PyLong_FromUnsignedLong(generator.state()[i])).release().ptr());
        PyTuple_SET_ITEM(after.ptr(), corpus::HostRandom::WORDS,
                         checked(PyLong_FromSize_t(generator.index())).release().ptr());
        // Later draws of the host continue where this shuffle stopped. The version and the third
        // item, the saved gauss value, go back unchanged.
        random.attr("setstate")(
            nb::make_tuple(nb::borrow(PyTuple_GET_ITEM(state.ptr(), 0)), after, nb::borrow(PyTuple_GET_ITEM(state.ptr(), 2))));
        return;
    }
    nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(positions.size())));
    for (std::size_t i = 0; i < positions.size(); ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), checked(PyLong_FromUnsignedLong(positions[i])).release().ptr());
    shuffle(list);
    // An item that is no int raises here, with the positions before it already overwritten.
    for (std::size_t i = 0; i < positions.size(); ++i) {
        unsigned long value = PyLong_AsUnsignedLong(PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i)));
        if (PyErr_Occurred())
            throw nb::python_error();
        positions[i] = static_cast<std::uint32_t>(value);
    }
}

}  // namespace korvo::dealout
