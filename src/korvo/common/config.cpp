// Configuration records of the commands: named entries read as attributes
// of `data`, as items, or through get/has/setdefault, and carried between
// cooperating processes as JSON text.
//
// A record is two layers: `base` holds the entries of the record it was
// made from (a snapshot taken then), `data` holds what was set on this
// record since, and reads fall through from `data` to `base`. An entry
// holding None counts as absent for get, has and setdefault.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "host/args.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/native.hpp"
#include "host/objects.hpp"

namespace nb = nanobind;
using korvo::host::checked;

namespace {

// One layer of entries. Layers form a chain through base: find walks it from the newest layer
// down, flatten_into copies it from the oldest up, so both give the newest setting of a name. The
// chain must end in None or a null handle, and every base must be a ConfigData, because the walks
// use nb::inst_ptr, which does not check the type.
struct ConfigData {
    nb::dict main;
    nb::object base;  // the ConfigData below this one, or None

    // The stored entry, or a null handle when no layer holds the name.
    nb::handle find(nb::handle key) const;
    // Every entry, lower layers first so that upper ones win.
    void flatten_into(nb::dict &out) const;

    // Records hold host objects, which may hold the record again.
    int traverse(visitproc visit, void *arg) const {
        // Py_VISIT uses the parameter names visit and arg, returns early on a nonzero result, and
        // skips null handles.
        Py_VISIT(main.ptr());
        Py_VISIT(base.ptr());
        return 0;
    }
    void clear() {
        main.clear();
        // None ends the chain, so find and flatten_into still work on a cleared layer.
        base = nb::none();
    }
};

// Returns a borrowed handle, good only while the layer's dict keeps the value; callers that hand
// it on wrap it in nb::borrow. A stored None counts as found: with {'a': 1} below and {'a': None}
// above, the result is None, not 1.
nb::handle ConfigData::find(nb::handle key) const {
    for (const ConfigData *layer = this;;) {
        PyObject *value = PyDict_GetItemWithError(layer->main.ptr(), key.ptr());
        if (value)
            return value;
        // A null result means either no such key or a failed lookup, for example an unhashable
        // key; only the error flag tells them apart.
        if (PyErr_Occurred())
            throw nb::python_error();
        if (!layer->base.is_valid() || layer->base.is_none())
            return {};
        layer = nb::inst_ptr<ConfigData>(layer->base);
    }
}

void ConfigData::flatten_into(nb::dict &out) const {
    // Recursion reaches the lowest layer first. With {'a': 1, 'b': 2} below and {'b': 3} here, out
    // becomes {'a': 1, 'b': 3}. Entries holding None are copied too.
    if (base.is_valid() && !base.is_none())
        nb::inst_ptr<ConfigData>(base)->flatten_into(out);
    for (auto [key, value] : main)
        out[key] = value;
}

// A record handle over two chained layers: data's own base is the same object as base here, so an
// entry set through conf.base shows through data unless data has that name itself. Writes by the
// methods below go to data alone.
struct Config {
    nb::object base;  // ConfigData
    nb::object data;  // ConfigData

    // The reference is mutable even from a const Config, since the constness covers the handle and
    // not the object it points to.
    ConfigData &entries() const { return *nb::inst_ptr<ConfigData>(data); }

    int traverse(visitproc visit, void *arg) const {
        // The base layer is referenced twice, from here and from the data layer; each owner
        // reports its own reference to the collector.
        Py_VISIT(base.ptr());
        Py_VISIT(data.ptr());
        return 0;
    }
    // Empty layers rather than none, so a record reached after a collection
    // still works.
    void clear();
};

nb::object make_data(nb::dict main, nb::object base) {
    // inst_alloc gives raw storage, so the ConfigData must be constructed in place before
    // inst_mark_ready declares the instance usable and due for destruction.
    nb::object data = nb::inst_alloc(nb::type<ConfigData>());
    new (nb::inst_ptr<ConfigData>(data)) ConfigData{std::move(main), std::move(base)};
    nb::inst_mark_ready(data);
    return data;
}

nb::dict flat(const Config &self) {
    nb::dict out;
    self.entries().flatten_into(out);
    return out;
}

// The entries of a Config, a mapping or None, as a new dict.
nb::dict entries_of(nb::handle source) {
    // Every branch yields a fresh dict, so the caller may keep and change it without touching the
    // source. The values themselves are shared, not copied.
    if (source.is_none())
        return nb::dict();
    if (nb::isinstance<Config>(source))
        return flat(nb::cast<const Config &>(source));
    return nb::borrow<nb::dict>(checked(PyObject_CallOneArg((PyObject *) &PyDict_Type, source.ptr())));
}

bool present(const Config &self, nb::handle key) {
    nb::handle value = self.entries().find(key);
    // A None in the upper layer makes the name absent even when a lower layer holds a real value.
    return value.is_valid() && !value.is_none();
}

void construct(Config *self, nb::handle conf, nb::kwargs others) {
    // Steps that can raise come before the placement new, so a bad conf leaves no half-built
    // Config behind. Config({'a': 1}, threads=4) gives a base layer {'a': 1} and a data layer
    // {'threads': 4} chained to it.
    nb::dict snapshot = entries_of(conf);
    nb::object base = make_data(snapshot, nb::none());
    nb::dict own;
    for (auto [key, value] : others)
        own[key] = value;
    new (self) Config{base, make_data(own, base)};
}

void update(Config &self, nb::handle mapping, nb::kwargs others) {
    nb::dict &main = self.entries().main;
    if (!mapping.is_none())
        main.attr("update")(mapping);
    // Keywords go last and so win: update({'a': 1}, a=2) leaves a at 2. If the mapping raises, no
    // keyword entry is set.
    main.attr("update")(others);
}

nb::object get(const Config &self, nb::handle key, nb::handle default_) {
    nb::handle value = self.entries().find(key);
    if (!value.is_valid() || value.is_none())
        return nb::borrow(default_);
    return nb::borrow(value);
}

bool has(const Config &self, nb::handle keys) {
    // A string is itself iterable, so without this test has('ab') would ask for 'a' and 'b'. An
    // empty list gives true.
    if (PyUnicode_Check(keys.ptr()))
        return present(self, keys);
    for (nb::handle key : keys)
        if (!present(self, key))
            return false;
    return true;
}

nb::object setdefault(Config &self, nb::handle key, nb::handle value) {
    // A value found in the base layer is returned and not copied up. An entry holding None is
    // replaced, and a None passed as value is stored and returned.
    if (!present(self, key))
        self.entries().main[key] = value;
    return nb::borrow(self.entries().find(key));
}

// Unlike get, this returns an entry holding None as None and raises KeyError only when no layer
// has the name. Formatting such as '%(tmpdir)s' % conf reads through it.
nb::object getitem(const Config &self, nb::handle key) {
    nb::handle value = self.entries().find(key);
    if (!value.is_valid()) {
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw nb::python_error();
    }
    return nb::borrow(value);
}

nb::object to_json(const Config &self, nb::handle indent) {
    // Both layers are merged first, so the text does not tell which layer an entry came from.
    return nb::module_::import_("json").attr("dumps")(flat(self), nb::arg("indent") = indent);
}

void load_json(Config &self, nb::handle text, bool override_) {
    nb::object loaded = nb::module_::import_("json").attr("loads")(text);
    // Checked before the loop, so text holding a list or a number changes nothing.
    if (!PyDict_Check(loaded.ptr()))
        korvo::host::raise(PyExc_ValueError, "the JSON text of a configuration must hold an object");
    for (auto [key, value] : nb::borrow<nb::dict>(loaded))
        if (override_ || !present(self, key))
            self.entries().main[key] = value;
}

// The public methods are host-style functions, so that inspect.signature
// and help() can read their parameters.
Config &record(nb::handle self) { return nb::cast<Config &>(self); }

void update_method(nb::handle self, nb::handle mapping, nb::kwargs others) { update(record(self), mapping, others); }
nb::object get_method(nb::handle self, nb::handle key, nb::handle default_) { return get(record(self), key, default_); }
bool has_method(nb::handle self, nb::handle keys) { return has(record(self), keys); }
nb::object setdefault_method(nb::handle self, nb::handle key, nb::handle value) {
    return setdefault(record(self), key, value);
}
nb::object to_json_method(nb::handle self, nb::handle indent) { return to_json(record(self), indent); }
void load_json_method(nb::handle self, nb::handle text, bool override_) { load_json(record(self), text, override_); }

namespace host = korvo::host;

constexpr std::tuple CONFIG_METHODS{
    host::def<update_method>(host::signature("Config.update", {"self", {"mapping", "None"}, "**others"},
                                             "Sets every entry of `mapping`, then every keyword entry.")),
    host::def<get_method>(host::signature("Config.get", {"self", "key", {"default", "None"}},
                                          "The entry's value, or `default` when it is absent or None.")),
    host::def<has_method>(host::signature(
        "Config.has", {"self", "keys"},
        "True when every entry named in `keys` (a list of names, or one name) is present and not None.")),
    host::def<setdefault_method>(
        host::signature("Config.setdefault", {"self", "key", "value"},
                        "Sets the entry when it is absent or None; returns the entry's value.")),
    host::def<to_json_method>(host::signature("Config.to_json", {"self", {"indent", "None"}},
                                              "The entries as JSON text, nested levels indented by `indent` blanks.")),
    host::def<load_json_method>(host::signature(
        "Config.load_json", {"self", "text", {"override", "False"}},
        "Sets the entries of JSON text made by to_json: all of them with `override`, otherwise only those absent "
        "or None here.")),
};

std::string text_of(const char *name, const nb::dict &entries) {
    return std::string(name) + "(" + nb::repr(entries).c_str() + ")";
}

// Python calls __getattr__ only after ordinary lookup fails. A name never set gives None rather
// than AttributeError, so hasattr is true for it unless it starts with two underscores.
nb::object data_getattr(const ConfigData &self, nb::handle name) {
    const char *text = PyUnicode_AsUTF8(name.ptr());
    if (!text)
        throw nb::python_error();
    // Special names go the ordinary way, so copy, pickle and the like see
    // no entry where they probe for a method.
    if (text[0] == '_' && text[1] == '_')
        throw nb::attribute_error(text);
    nb::handle value = self.find(name);
    return value.is_valid() ? nb::borrow(value) : nb::none();
}

void data_setattr(ConfigData &self, nb::handle name, nb::handle value) {
    self.main[name] = value;
}

std::string data_repr(const ConfigData &self) {
    nb::dict out;
    self.flatten_into(out);
    return text_of("ConfigData", out);
}

std::string config_repr(const Config &self) {
    return text_of("Config", flat(self));
}

void Config::clear() {
    // The new base must exist before data, which is chained to it as in construct.
    base = make_data(nb::dict(), nb::none());
    data = make_data(nb::dict(), base);
}

}  // namespace

KORVO_MODULE(config, m) {
    m.doc() = "Configuration records of the commands.";

    // Registered first because make_data looks the type up through nb::type. No constructor is
    // bound, so scripts get a ConfigData only from a Config.
    nb::class_<ConfigData>(m, "ConfigData", nb::type_slots(korvo::host::gc_slots<ConfigData>),
                           "The entries of a Config as attributes: reading one gives the stored object "
                           "itself (None for an entry never set), assigning one sets the entry.")
        .def("__getattr__", &data_getattr, nb::arg("name"))
        .def("__setattr__", &data_setattr, nb::arg("name"), nb::arg("value").none())
        .def("__repr__", &data_repr);

    nb::class_<Config> cls(m, "Config", nb::type_slots(korvo::host::gc_slots<Config>),
                       "Config(conf=None, **others)\n\n"
                       "A record of named entries: those of `conf` (a Config, a mapping or None), with "
                       "the keyword entries set over them. Entries holding None count as absent for "
                       "get, has and setdefault.\n\n"
                       ">>> conf = Config({'tmpdir': '/tmp/run'}, threads=4)\n"
                       ">>> conf.data.threads, '%(tmpdir)s/split' % conf\n"
                       "(4, '/tmp/run/split')");
    // construct is bound as __init__ itself, so nanobind passes it storage that is not yet
    // constructed.
    cls.def("__init__", &construct, nb::arg("conf") = nb::none(), nb::arg("others"))
        .def_prop_ro("base", [](const Config &self) { return self.base; },
                     "The entries of the record this one was made from.")
        .def_prop_ro("data", [](const Config &self) { return self.data; },
                     "The entries as attributes (see ConfigData).")
        .def("__getitem__", &getitem, nb::arg("key"))
        .def("__repr__", &config_repr);
    korvo::host::add_methods<CONFIG_METHODS>(m, cls);
}
