/*
 * Turns models and trainers into tuples of plain Python values and back. On the way out, a reduce
 * function builds the state tuple, adds the instance's dict and names a restore function of the
 * module; on the way in, that function checks the checksum, makes an instance and hands the state
 * to the matching apply function. Tables travel as dense float64 arrays, whose memory is read and
 * written directly, so shape, type and layout are checked before a table is built. The order of
 * the fields in a state tuple is shared by the writing and the reading side and must change on
 * both together.
 */
#include "classes/align/pickling.hpp"

#include <limits>

#include "classes/align/passes.hpp"
#include "host/args.hpp"
#include "host/objects.hpp"
#include "host/pickling.hpp"

namespace korvo::classes::align {

namespace {

// Goes out with model_reduce and is what unpickle_model checks against; MODEL_FIELDS lists the
// fields in the order of the state tuple.
constexpr long MODEL_CHECKSUM = 0x7d370c5;
constexpr char MODEL_FIELDS[] = "align_dist, trans_dist, vocab";
constexpr long TRAINER_CHECKSUM = 0x099432f;
constexpr char TRAINER_FIELDS[] =
    "character_based, count_align_trg2src, count_cooc_src2trg, model, sent_pairs, src_path, trg_path";

// Tables as the NumPy arrays of their dense shapes, and back.
nb::object new_array(std::initializer_list<int64_t> shape) {
    nb::list dims;
    for (int64_t d : shape) dims.append(d);
    return module_attr("numpy", "zeros")(nb::tuple(dims), "float64");
}

// The pointer is borrowed from the array and is valid only while the array lives. Callers index it
// as packed row-major doubles, which holds for the arrays of new_array and checked_array.
double *array_data(nb::handle array) {
    nb::object address = array.attr("__array_interface__")["data"][0];
    return reinterpret_cast<double *>(PyLong_AsVoidPtr(address.ptr()));
}

nb::object trans_array(const std::optional<TransTable> &t) {
    if (!t) return nb::none();
    // The dense form has a cell for every word pair, however few the table holds: 1,000 source by
    // 2,000 target words take 16,000,000 bytes.
    nb::object a = new_array({t->rows(), t->cols()});
    t->to_dense(array_data(a));
    return a;
}

nb::object align_array(const std::optional<AlignTable> &t) {
    if (!t) return nb::none();
    int64_t ms = t->max_len_src(), mt = t->max_len_trg();
    // With a longest source of 4 and a longest target of 3 the shape is (3, 3, 3, 4), which is 108
    // doubles.
    nb::object a = new_array({ms - 1, mt, mt, ms});
    t->to_dense(array_data(a));
    return a;
}

// A table field restored from a pickle: a NumPy array or None.
nb::object checked_array(nb::handle value, int ndim) {
    if (value.is_none()) return nb::none();
    nb::object ndarray = module_attr("numpy", "ndarray");
    if (!PyObject_IsInstance(value.ptr(), ndarray.ptr()))
        host::raise(PyExc_TypeError, "Cannot convert %.200s to numpy.ndarray", Py_TYPE(value.ptr())->tp_name);
    // Converts other element types and strided views to packed float64, which array_data relies
    // on. The result may be a new array, so the callers keep it in a local until from_dense has
    // read it.
    nb::object a = module_attr("numpy", "ascontiguousarray")(value, "float64");
    if (nb::cast<int>(a.attr("ndim")) != ndim)
        host::raise(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", ndim,
                    nb::cast<int>(a.attr("ndim")));
    return a;
}

std::optional<TransTable> trans_from(nb::handle value) {
    nb::object a = checked_array(value, 2);
    if (a.is_none()) return std::nullopt;
    nb::tuple shape = a.attr("shape");
    // The number of dimensions was checked to be 2, so both shape entries exist.
    return TransTable::from_dense(array_data(a), nb::cast<uint32_t>(shape[0]), nb::cast<uint32_t>(shape[1]));
}

std::optional<AlignTable> align_from(nb::handle value) {
    nb::object a = checked_array(value, 4);
    if (a.is_none()) return std::nullopt;
    nb::tuple shape = a.attr("shape");
    int64_t d0 = nb::cast<int64_t>(shape[0]), d1 = nb::cast<int64_t>(shape[1]);
    int64_t d2 = nb::cast<int64_t>(shape[2]), d3 = nb::cast<int64_t>(shape[3]);
    // The shape states each length twice, and both statements must agree. (3, 3, 3, 4) passes, as
    // 3 == 3 and 4 == 3 + 1; (3, 3, 3, 3) is refused, as its last entry should be 4.
    if (d2 != d1 || d3 != d0 + 1)
        host::raise(PyExc_ValueError, "an alignment table has the shape (Ms - 1, Mt, Mt, Ms), not (%lld, %lld, %lld, %lld)",
                    static_cast<long long>(d0), static_cast<long long>(d1), static_cast<long long>(d2),
                    static_cast<long long>(d3));
    // The longest source comes first here although it is the last dimension of the array: (3, 3,
    // 3, 4) gives 4 and 3, the order align_array read them in.
    return AlignTable::from_dense(array_data(a), static_cast<uint32_t>(d3), static_cast<uint32_t>(d1));
}

nb::object pairs_list(const std::optional<Corpus> &c) {
    if (!c) return nb::none();
    nb::list pairs;
    auto side = [](std::span<const uint32_t> ids) {
        nb::list out;
        for (uint32_t id : ids) out.append(id);
        return out;
    };
    for (std::size_t k = 0; k < c->size(); ++k)
        pairs.append(nb::make_tuple(side(c->src.sentence(k)), side(c->trg.sentence(k))));
    return pairs;
}

// Rebuilds the flat corpus from nested lists. The outer value must be exactly a list, while a pair
// and its two sides may be other iterables. Both sides grow by one sentence per pair, which keeps
// sentence k of the source beside sentence k of the target.
std::optional<Corpus> pairs_from(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    if (!PyList_CheckExact(value.ptr())) host::raise_expected("list", value);
    Corpus c;
    auto side = [](nb::handle ids, korvo::align::CorpusSide &out) {
        for (nb::handle id : ids) {
            long v = host::as_long(id);
            // Checked before the narrowing cast, which would turn -1 into 4294967295.
            if (v < 0 || v > static_cast<long>(std::numeric_limits<uint32_t>::max()))
                host::raise(PyExc_ValueError, "word id %ld out of range", v);
            out.ids.push_back(static_cast<uint32_t>(v));
        }
        // Records where the sentence ends in the flat ids: sentences of 2 and 3 words add 2 and
        // then 5. An empty sentence repeats the previous end.
        out.offsets.push_back(out.ids.size());
    };
    for (nb::handle pair : value) {
        // Held in a local because the two items taken from it below are borrowed references.
        nb::object items = host::checked(PySequence_Fast(pair.ptr(), "cannot unpack non-iterable object"));
        if (PySequence_Fast_GET_SIZE(items.ptr()) != 2)
            host::raise(PyExc_ValueError, "expected 2 values to unpack, got %zd",
                        PySequence_Fast_GET_SIZE(items.ptr()));
        side(PySequence_Fast_GET_ITEM(items.ptr(), 0), c.src);
        side(PySequence_Fast_GET_ITEM(items.ptr(), 1), c.trg);
    }
    return c;
}

constexpr auto RESTORE_MODEL1 = host::signature("_unpickle_Model1", {"cls", "checksum", "state"}, RESTORE_SUMMARY);
constexpr auto RESTORE_MODEL1_TRAINER =
    host::signature("_unpickle_Model1Trainer", {"cls", "checksum", "state"}, RESTORE_SUMMARY);
constexpr auto RESTORE_MODEL2 = host::signature("_unpickle_Model2", {"cls", "checksum", "state"}, RESTORE_SUMMARY);
constexpr auto RESTORE_MODEL2_TRAINER =
    host::signature("_unpickle_Model2Trainer", {"cls", "checksum", "state"}, RESTORE_SUMMARY);

nb::object restore_function(const char *module, const char *name) { return module_attr(module, name); }

nb::tuple model_state(Model &m) {
    // A model that holds a vocabulary refuses as the vocabulary does, before
    // any table is converted.
    if (!m.vocab.is_none()) refuse_pickling();
    // The vocabulary slot is None by this point; it stays in the tuple so that the reader finds
    // its three fields.
    return nb::make_tuple(align_array(m.align_dist), trans_array(m.trans_dist), m.vocab);
}

// Tests the nested model first, so that a refusal comes before the count tables and the corpus are
// expanded. The model itself goes into the tuple as an object, to be pickled in its own right.
nb::tuple trainer_state(Trainer &t) {
    if (!t.model.is_none()) {
        Model &m = *nb::inst_ptr<Model>(t.model);
        if (!m.kind() || !m.vocab.is_none()) refuse_pickling();
    }
    return nb::make_tuple(t.character_based, align_array(t.count_align_trg2src), trans_array(t.count_cooc_src2trg),
                          t.model, pairs_list(t.sent_pairs), t.src_path, t.trg_path);
}

// A trainer of class `cls` made without its constructor: every field none.
nb::object allocate_trainer(nb::handle cls) {
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.ptr()),
                                                      reinterpret_cast<PyTypeObject *>(nb::type<Trainer>().ptr())))
        host::raise(PyExc_TypeError, "%.200s is not a subtype of Trainer", Py_TYPE(cls.ptr())->tp_name);
    // Allocates the Python object without running a C++ constructor; the storage stays raw until
    // one of the placement news below.
    nb::object self = nb::type<Trainer>().attr("__new__")(cls);
    auto is = [&](nb::handle base) {
        return PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.ptr()), reinterpret_cast<PyTypeObject *>(base.ptr()));
    };
    void *at = nb::inst_ptr<void>(self);
    // The most derived class is tested first: a Model2Trainer is also a subtype of Model1Trainer
    // and would otherwise be built as the wrong C++ type.
    if (is(nb::type<Model2Trainer>()))
        new (at) Model2Trainer();
    else if (is(nb::type<Model1Trainer>()))
        new (at) Model1Trainer();
    else
        new (at) Trainer();
    // Until this mark trainer_of refuses the instance, and nanobind would not run the destructor
    // on it.
    nb::inst_mark_ready(self);
    return self;
}

}  // namespace

Model &model_of(nb::handle self) {
    if (!nb::inst_ready(self))
        host::raise(PyExc_TypeError, "%.100s object is not initialized", Py_TYPE(self.ptr())->tp_name);
    return *nb::inst_ptr<Model>(self);
}

Trainer &trainer_of(nb::handle self) {
    if (!nb::inst_ready(self))
        host::raise(PyExc_TypeError, "%.100s object is not initialized", Py_TYPE(self.ptr())->tp_name);
    return *nb::inst_ptr<Trainer>(self);
}

void apply_model_state(nb::handle self, nb::handle state) {
    nb::tuple fields = host::state_tuple(state);
    if (fields.size() < 3) host::raise(PyExc_IndexError, "tuple index out of range");
    Model &m = model_of(self);
    // The tables are converted into locals and the vocabulary's type is checked before any member
    // is assigned, so a malformed field raises with the model unchanged.
    std::optional<AlignTable> align = align_from(fields[0]);
    std::optional<TransTable> trans = trans_from(fields[1]);
    nb::handle vocab = fields[2];
    if (!vocab.is_none() && !nb::isinstance<Vocab>(vocab))
        host::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(vocab.ptr())->tp_name,
                    reinterpret_cast<PyTypeObject *>(nb::type<Vocab>().ptr())->tp_name);
    m.align_dist = std::move(align);
    m.trans_dist = std::move(trans);
    m.vocab = nb::borrow(vocab);
    host::restore_instance_dict(self, fields, 3);
}

nb::object model_reduce(nb::handle self, const char *module, const char *restore) {
    Model &m = model_of(self);
    nb::tuple state = model_state(m);
    bool had_dict = false;
    state = host::with_instance_dict(self, state, had_dict);
    // True as soon as there is an instance dict or a table to restore.
    bool via_setstate = had_dict || m.align_dist || m.trans_dist;
    return host::reduce(self, restore_function(module, restore), MODEL_CHECKSUM, state, via_setstate);
}

nb::object unpickle_model(nb::handle cls, nb::handle checksum, nb::handle state) {
    host::check_checksum(checksum, MODEL_CHECKSUM, MODEL_FIELDS);
    // Runs the ordinary constructor. A state then replaces the tables and the vocabulary it made;
    // with a state of None the model stays as constructed.
    nb::object model = cls();
    if (!state.is_none()) apply_model_state(model, state);
    return model;
}

void apply_trainer_state(nb::handle self, nb::handle state) {
    nb::tuple fields = host::state_tuple(state);
    if (fields.size() < 7) host::raise(PyExc_IndexError, "tuple index out of range");
    Trainer &t = trainer_of(self);
    // As for a model, all seven fields are read and checked first and assigned together further
    // down, so that a bad corpus cannot leave new tables beside old pairs.
    bool character = host::truth(fields[0]);
    std::optional<AlignTable> align_counts = align_from(fields[1]);
    std::optional<TransTable> counts = trans_from(fields[2]);
    nb::handle model = fields[3];
    if (!model.is_none() && !nb::isinstance<Model>(model))
        host::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(model.ptr())->tp_name,
                    reinterpret_cast<PyTypeObject *>(nb::type<Model>().ptr())->tp_name);
    std::optional<Corpus> pairs = pairs_from(fields[4]);
    nb::object src = text_or_none(fields[5]);
    nb::object trg = text_or_none(fields[6]);
    t.character_based = character;
    t.count_align_trg2src = std::move(align_counts);
    t.count_cooc_src2trg = std::move(counts);
    t.model = nb::borrow(model);
    t.sent_pairs = std::move(pairs);
    t.src_path = src;
    t.trg_path = trg;
    host::restore_instance_dict(self, fields, 7);
}

nb::object trainer_reduce(nb::handle self, const char *module, const char *restore) {
    Trainer &t = trainer_of(self);
    nb::tuple state = trainer_state(t);
    bool had_dict = false;
    state = host::with_instance_dict(self, state, had_dict);
    // The flag character_based does not count here, though the state tuple carries it.
    bool via_setstate = had_dict || !t.model.is_none() || !t.src_path.is_none() || !t.trg_path.is_none() ||
                        t.sent_pairs || t.count_cooc_src2trg || t.count_align_trg2src;
    return host::reduce(self, restore_function(module, restore), TRAINER_CHECKSUM, state, via_setstate);
}

nb::object unpickle_trainer(nb::handle cls, nb::handle checksum, nb::handle state) {
    host::check_checksum(checksum, TRAINER_CHECKSUM, TRAINER_FIELDS);
    // Avoids the constructor, which wants a configuration and calls init, and init raises
    // NotImplementedError on a plain Trainer.
    nb::object trainer = allocate_trainer(cls);
    if (!state.is_none()) apply_trainer_state(trainer, state);
    return trainer;
}


void register_model1_classes(nb::module_ &m) {
    m.attr("Model1") = nb::type<Model1>();
    m.attr("Model1Trainer") = nb::type<Model1Trainer>();
    // The Model 2 module registers the same C++ function under another name; the class to build
    // comes from the `cls` argument.
    host::add_function<RESTORE_MODEL1, unpickle_model>(m);
    host::add_function<RESTORE_MODEL1_TRAINER, unpickle_trainer>(m);
}

void register_model2_classes(nb::module_ &m) {
    m.attr("Model2") = nb::type<Model2>();
    m.attr("Model2Trainer") = nb::type<Model2Trainer>();
    host::add_function<RESTORE_MODEL2, unpickle_model>(m);
    host::add_function<RESTORE_MODEL2_TRAINER, unpickle_trainer>(m);
}

}  // namespace korvo::classes::align
