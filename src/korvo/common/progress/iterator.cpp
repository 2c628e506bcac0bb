// Iterator: a counting wrapper around any iterable.
#include "progress/module.hpp"

#include "host/functions.hpp"
#include "host/pickling.hpp"

namespace korvo::progress_module {

Iterator &iterator_of(nb::handle self) { return host::payload<Iterator>(self, refs.iterator_type); }

// Closes the wrapper once. A null or None source marks it as closed, so the calls from __exit__,
// from the end of a generator and from destruction can follow one another without a second reset.
// If the reset throws, both fields stay set and the wrapper still counts as open.
void iterator_close(nb::handle self) {
    Iterator &it = iterator_of(self);
    if (is_none_or_null(it.source))
        return;
    if (!it.counter.absent()) {
        // An own reference: the reset may run an override in host code that closes this iterator
        // and empties the slot while the counter is in use.
        nb::object counter = it.counter.counter;
        counter_reset(counter);
    }
    Iterator &after = iterator_of(self);
    // Setting None also nulls the slot's plain pointer, so a generator still running over this
    // wrapper stops counting.
    after.counter.set(nb::none());
    after.source = nb::none();
}

void iterator_init(nb::handle self, nb::handle source, nb::handle header, nb::handle refresh, nb::handle force,
                   nb::handle max_count) {
    host::init_payload<Iterator>(self, refs.iterator_type);
    if (!host::is_instance(source, refs.iterable))
        host::raise(PyExc_TypeError, "Iterator() expected iterable type, but %s found", Py_TYPE(source.ptr())->tp_name);
    // Stored before the counter is made: if new_counter throws, the slot is still absent, and a
    // later close skips the reset and just lets go of the source.
    iterator_of(self).source = nb::borrow(source);
    nb::object counter = new_counter(header, max_count, refresh, force);
    iterator_of(self).counter.set(counter);
}

struct IteratorGenerator {
    nb::object wrapper;
    // Borrowed from wrapper and usable only while that reference is held, so clear() nulls it
    // first and traverse() does not visit it.
    Iterator *wrapper_data = nullptr;
    nb::object items;  // iter(source), taken at the first step
    // Kept apart from items, which is null both before the first step and after the last; without
    // it a step after the end would start over.
    bool started = false;
    bool done = false;

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(wrapper.ptr());
        Py_VISIT(items.ptr());
        return 0;
    }
    void clear() {
        done = true;
        wrapper_data = nullptr;
        host::drop(wrapper);
        host::drop(items);
    }
};

PyTypeObject *iterator_generator_type = nullptr;

// One step of an iterator generator: the next item, or null at the end.
PyObject *iterator_generator_item(IteratorGenerator &g) {
    if (!g.started) {
        // Set before iter() is called, so a failing iter() is not retried: the next step finds no
        // items and closes the wrapper.
        g.started = true;
        Iterator &it = iterator_of(g.wrapper);
        if (!is_none_or_null(it.source)) {
            // Keeps the source alive should its __iter__ close the wrapper.
            nb::object source = it.source;
            PyObject *items = PyObject_GetIter(source.ptr());
            if (!items)
                throw nb::python_error();
            g.items = nb::steal(items);
        }
    }
    // Held for the call: host code it runs may step this generator to
    // the end, which lets go of g.items while the iterator is still busy.
    nb::object items = g.items;
    PyObject *item = items.is_valid() ? Py_TYPE(items.ptr())->tp_iternext(items.ptr()) : nullptr;
    if (!item) {
        // The end may come as a bare null or with StopIteration set. Any other error passes
        // through and leaves the wrapper open.
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_StopIteration))
                throw nb::python_error();
            PyErr_Clear();
        }
        g.done = true;
        host::drop(g.items);
        iterator_close(g.wrapper);
        return nullptr;
    }
    nb::object held = nb::steal(item);
    // Read after the item is fetched, since fetching may have closed the wrapper; the item is then
    // handed out uncounted.
    const CounterSlot &slot = g.wrapper_data->counter;
    if (SpeedCounter *counter = slot.plain) {
        // Counted before the interval test, so a redraw includes this item. A plain counter skips
        // the dispatcher for each item.
        counter->tally.add(1);
        double now = 0.0;
        if (pg::view_due(counter->tally, false, now)) {
            nb::object owner = slot.counter;
            native_view(owner, false);
        }
    } else if (!slot.absent()) {
        // A counter of another type goes through the dispatcher, so that its overrides of add and
        // view are reached.
        nb::object counter = slot.counter;
        counter_add(counter, 1, true);
    }
    return held.release().ptr();
}

// ------------------------------------------------------------ the bindings

namespace {

// Destruction closes the iterator (host/native.hpp).
constexpr char CLOSE_OPERATION[] = "korvo.common.progress.Iterator.close";
using Finalizer = host::ClosingFinalizer<iterator_close, CLOSE_OPERATION>;

// Generators of one wrapper share its counter. With a list of 3 and two generators both past their
// first step, the one that ends first closes the wrapper, and the other still gives its remaining
// items, uncounted. One not yet started would give none.
nb::object iter(nb::handle self) {
    iterator_of(self);
    nb::object generator = host::new_instance<IteratorGenerator>(iterator_generator_type);
    IteratorGenerator *g = nb::inst_ptr<IteratorGenerator>(generator);
    g->wrapper = nb::borrow(self);
    g->wrapper_data = &iterator_of(self);
    return generator;
}

Py_ssize_t len(nb::handle self) { return host::length(none_if_null(iterator_of(self).source)); }

nb::handle enter(nb::handle self) {
    iterator_of(self);
    return self;
}

void exit(nb::handle self, nb::handle, nb::handle, nb::handle) { iterator_close(self); }

// The progress of a running generator is not part of the state. The checksum is the reader's
// because both classes pickle the same two fields.
nb::tuple reduce(nb::handle self) {
    Iterator &it = iterator_of(self);
    bool had_dict = false;
    nb::tuple state = host::with_instance_dict(self, pair_state(it.counter.counter, it.source), had_dict);
    return host::reduce(self, unpickle_function("_unpickle_Iterator"), READER_CHECKSUM, state, had_dict);
}

void setstate(nb::handle self, nb::handle state) { set_pair_state(self, state, refs.iterator_type); }

constexpr std::tuple ITERATOR_METHODS{
    host::def<iterator_init>(host::signature(
        "Iterator.__init__",
        {"self", "source", {"header", "''"}, {"refresh", "0.5"}, {"force", "False"}, {"max_count", "-1"}},
        "A wrapper of the iterable `source` that counts its items on a status line headed by `header`; "
        "`max_count` (-1: unknown) gives the percentage.")),
    host::def<iter>(host::signature("Iterator.__iter__", {"self"},
                                    "A generator of the items of the source; closes the wrapper at the end.")),
    host::def<len>(host::signature("Iterator.__len__", {"self"}, "The length of the source.")),
    host::def<enter>(host::signature("Iterator.__enter__", {"self"}, "Returns the wrapper.")),
    host::def<exit>(host::signature("Iterator.__exit__", {"self", "exception_type", "exception_value", "traceback"},
                                    "Ends the status line and lets go of the source.")),
    host::def<reduce>(
        host::signature("Iterator.__reduce__", {"self"}, "Pickles the wrapper as its counter and its source.")),
    host::def<setstate>(host::signature("Iterator.__setstate__", {"self", "state"}, "Restores a pickled wrapper.")),
};

}  // namespace

void register_iterator(nb::module_ &m) {
    auto cls = nb::class_<Iterator>(
        m, "Iterator", nb::type_slots(host::closing_slots<Iterator, iterator_close, CLOSE_OPERATION>),
        "Iterates over an iterable and shows how many items have passed on a status line.");
    // Must be set before a method runs, as iterator_of and iterator_init depend on it.
    refs.iterator_type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    Finalizer::install(refs.iterator_type);
    iterator_generator_type =
        host::hidden_generator_type<IteratorGenerator, iterator_generator_item>(m, "_IteratorGenerator");
    host::add_methods<ITERATOR_METHODS>(m, cls);
}

}  // namespace korvo::progress_module
