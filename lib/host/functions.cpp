/*
 * Binds the arguments of a call to the parameters of a SignatureView, and prepares what such
 * functions need: evaluated defaults, docstrings and the host's function objects. A tuple and dict
 * call is first laid out as a vectorcall, then bind_signature tries the positional shortcut and
 * falls back to the general binder, which also words the errors. The bound array follows the
 * signature's order and holds borrowed references, so the arguments, the defaults and `collected`
 * must outlive its use.
 */
#include "host/functions.hpp"

#include <algorithm>
#include <optional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvo::host {

namespace {
// Positional-or-keyword parameters; the first `required` have no default.
struct Parameters {
    const char *function;
    const char *const *names;
    Py_ssize_t count;
    Py_ssize_t required;
};
}  // namespace

static Py_ssize_t parameter_index(const Parameters &params, PyObject *keyword) {
    for (Py_ssize_t i = 0; i < params.count; ++i)
        if (PyUnicode_CompareWithASCIIString(keyword, params.names[i]) == 0)
            return i;
    return -1;
}

static void too_many_positional(const Parameters &params, Py_ssize_t given) {
    Py_ssize_t optional = params.count - params.required;
    nb::object takes = nb::steal(optional
        ? PyUnicode_FromFormat("from %zd to %zd", params.required, params.count)
        : PyUnicode_FromFormat("%zd", params.count));
    if (!takes.is_valid())
        return;
    // For one required and one optional parameter and three arguments this gives "takes from 1 to
    // 2 positional arguments but 3 were given". A range takes the plural even when it ends at 1.
    bool plural = optional || params.count != 1;
    PyErr_Format(PyExc_TypeError, "%s() takes %U positional argument%s but %zd %s given",
                 params.function, takes.ptr(), plural ? "s" : "", given, given == 1 ? "was" : "were");
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the host lists missing names.
static void missing_positional(const Parameters &params, PyObject *const *out) {
    std::string names;
    Py_ssize_t missing = 0;
    // Counted before the list is written, because the separator depends on the total: two names
    // are joined by " and " alone, three or more have a comma before it.
    for (Py_ssize_t i = 0; i < params.required; ++i)
        missing += out[i] == nullptr;
    Py_ssize_t listed = 0;
    for (Py_ssize_t i = 0; i < params.required; ++i) {
        if (out[i])
            continue;
        ++listed;
        if (listed > 1)
            names += missing == 2 ? " and " : (listed == missing ? ", and " : ", ");
        names += '\'';
        names += params.names[i];
        names += '\'';
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s",
                 params.function, missing, missing == 1 ? "" : "s", names.c_str());
}

// `keywords`, when given, takes the keywords that name no parameter, as a
// host function's `**kwargs` does; otherwise such a keyword is an error.
// `extra`, when given, takes the positional arguments past the parameters,
// as a host function's `*args` does.
static bool bind(const Parameters &params, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames,
                 PyObject **out, PyObject *keywords, PyObject **extra = nullptr) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t positional = nargs < params.count ? nargs : params.count;
    // nullptr marks a parameter not given yet; the checks for repeated and missing arguments below
    // rely on it.
    for (Py_ssize_t i = 0; i < params.count; ++i)
        out[i] = i < positional ? args[i] : nullptr;

    // The host checks keywords before the number of positional arguments.
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Keyword values follow the positional ones in `args`, in the order of `kwnames`. For f(1,
    // b=2, c=3) nargs is 1, so b is args[1] and c is args[2].
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = parameter_index(params, keyword);
        if (i < 0 && keywords) {
            if (PyDict_SetItem(keywords, keyword, args[nargs + k]) < 0)
                return false;
            continue;
        }
        if (i < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                         params.function, keyword);
            return false;
        }
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         params.function, params.names[i]);
            return false;
        }
        out[i] = args[nargs + k];
    }
    // The tuple owns its items, hence the new references, while `out` only borrows. Without a
    // surplus `extra` stays null, and bind_signature supplies the empty tuple.
    if (nargs > params.count && extra) {
        *extra = PyTuple_New(nargs - params.count);
        if (!*extra)
            return false;
        for (Py_ssize_t i = params.count; i < nargs; ++i)
            PyTuple_SET_ITEM(*extra, i - params.count, Py_NewRef(args[i]));
    } else if (nargs > params.count) {
        too_many_positional(params, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < params.required; ++i) {
        if (!out[i]) {
            missing_positional(params, out);
            return false;
        }
    }
    return true;
}

// The arguments of a method descriptor's call with `self` put first, as the
// host binds them. Few arguments are the rule; the heap is for calls with
// many keywords.
class WithSelf {
public:
    WithSelf(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames)
        : nargs_(PyVectorcall_NARGS(nargsf) + 1) {
        // `given` counts self, the positional arguments and the keyword values: self with 3
        // positional and 2 keywords makes 6, which fits the 8 inline slots, and 5 are copied after
        // self. The pointers are borrowed. A failed allocation leaves `all_` null with MemoryError
        // pending, so ok() must be checked before args() is used.
        Py_ssize_t given = nargs_ + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
        if (given > static_cast<Py_ssize_t>(std::size(small_))) {
            all_ = PyMem_New(PyObject *, given);
            if (!all_) {
                PyErr_NoMemory();
                return;
            }
        }
        all_[0] = self;
        std::copy(args, args + given - 1, all_ + 1);
    }
    // `all_` may point into the object's own `small_` or own a heap block, so a memberwise copy
    // would dangle or free twice.
    WithSelf(const WithSelf &) = delete;
    WithSelf &operator=(const WithSelf &) = delete;
    ~WithSelf() {
        if (all_ != small_)
            PyMem_Free(all_);
    }
    bool ok() const { return all_ != nullptr; }
    PyObject *const *args() const { return all_; }
    Py_ssize_t nargs() const { return nargs_; }

private:
    PyObject *small_[8];
    PyObject **all_ = small_;
    Py_ssize_t nargs_;
};

// The parameters of a signature in the binder's terms: the plain ones,
// whether "*args" and "**kwargs" follow, and how many plain ones lack a
// default (they come first).
struct Layout {
    const char *names[32];
    Py_ssize_t count = 0, required = 0;
    Py_ssize_t varargs = -1, varkw = -1;  // their index in the signature
};

static Layout layout_of(const SignatureView &sig) {
    Layout l;
    // The limit counts "*args" and "**kwargs" too, though they take no slot in `names`.
    if (sig.count > static_cast<Py_ssize_t>(std::size(l.names)))
        throw std::length_error("too many parameters");
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        const char *name = sig.params[i].name;
        // The two-star test comes first, since "**kwargs" also begins with one star. (a, b=1,
        // *args, **kwargs) gives count 2, required 1, varargs 2 and varkw 3.
        if (name[0] == '*' && name[1] == '*')
            l.varkw = i;
        else if (name[0] == '*')
            l.varargs = i;
        else {
            l.names[l.count++] = name;
            if (!sig.params[i].default_value)
                l.required = l.count;
        }
    }
    return l;
}

// The call of most host-style functions: arguments by position only, every
// parameter left out has a default, no "*args" or "**kwargs". Binds it
// without building the general binder's layout; false: the call needs the
// general binder (which also gives the errors).
static bool bind_by_position(const SignatureView &sig, PyObject *const *defaults, PyObject *self,
                             PyObject *const *args, Py_ssize_t nargs, PyObject **out) {
    // The checks finish before anything is written, so false leaves `out` untouched. For (self, a,
    // b=2) called with self and one argument, `given` is 2 and only defaults[2] is needed to fill
    // the last slot.
    Py_ssize_t given = nargs + (self ? 1 : 0);
    if (given > sig.count)
        return false;
    for (Py_ssize_t i = 0; i < sig.count; ++i)
        if (sig.params[i].name[0] == '*' || (i >= given && !defaults[i]))
            return false;
    Py_ssize_t at = 0;
    if (self)
        out[at++] = self;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out[at++] = args[i];
    for (; at < sig.count; ++at)
        out[at] = defaults[at];
    return true;
}

bool bind_signature(const SignatureView &sig, PyObject *const *defaults, PyObject *self, PyObject *const *args,
                    Py_ssize_t nargsf, PyObject *kwnames, PyObject **out, nb::object *collected) {
    if ((!kwnames || PyTuple_GET_SIZE(kwnames) == 0) &&
        bind_by_position(sig, defaults, self, args, PyVectorcall_NARGS(nargsf), out))
        return true;
    Layout l = layout_of(sig);
    Parameters params{sig.name, l.names, l.count, l.required};

    // Declared outside the block because `args` points into it until the binding is done. With
    // self put first, it also counts in the numbers that the error messages give.
    std::optional<WithSelf> with_self;
    if (self) {
        with_self.emplace(self, args, nargsf, kwnames);
        if (!with_self->ok())
            return false;
        args = with_self->args();
        nargsf = with_self->nargs();
    }
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);

    PyObject *plain[std::size(l.names)];
    PyObject *keywords = nullptr, *extra = nullptr;
    if (l.varkw >= 0 && !(keywords = PyDict_New()))
        return false;
    bool bound = bind(params, args, nargs, kwnames, plain, keywords, l.varargs >= 0 ? &extra : nullptr);
    // Ownership is taken before `bound` is tested, so a dict or tuple made by a failed bind is
    // released too.
    collected[0] = nb::steal(keywords);
    collected[1] = nb::steal(extra);
    if (!bound)
        return false;
    if (l.varargs >= 0 && !extra)
        collected[1] = nb::steal(PyTuple_New(0));
    if (l.varargs >= 0 && !collected[1].is_valid())
        return false;

    // `plain` skips the starred parameters, so it has its own index, while `defaults` is indexed
    // by place in the signature. A null value here is an optional parameter, because bind has
    // already refused a missing required one.
    Py_ssize_t next = 0;
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        if (i == l.varkw)
            out[i] = collected[0].ptr();
        else if (i == l.varargs)
            out[i] = collected[1].ptr();
        else {
            PyObject *value = plain[next++];
            out[i] = value ? value : defaults[i];
        }
    }
    return true;
}

bool bind_signature_tuple(const SignatureView &sig, PyObject *const *defaults, PyObject *self, PyObject *args,
                          PyObject *kwargs, PyObject **out, nb::object *collected) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    // Borrowed pointers, kept alive by `args` and `kwargs` for the call. Arguments (1,) with {'b':
    // 2} become [1, 2] with the names ('b',) and nargs 1; names and values are filled in one pass
    // so that they stay paired.
    std::vector<PyObject *> all(static_cast<size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i)
        all[i] = PyTuple_GET_ITEM(args, i);
    nb::object kwnames;
    if (nkw) {
        kwnames = nb::steal(PyTuple_New(nkw));
        if (!kwnames.is_valid())
            return false;
        PyObject *key, *value;
        Py_ssize_t pos = 0, i = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.ptr(), i, Py_NewRef(key));
            all[nargs + i++] = value;
        }
    }
    return bind_signature(sig, defaults, self, all.data(), nargs, kwnames.is_valid() ? kwnames.ptr() : nullptr, out,
                          collected);
}

bool evaluate_defaults(const SignatureView &sig, nb::handle module, PyObject **defaults) {
    // Stays true while each default is None or exactly a bool, int, float, str or bytes, and so
    // also when there are no defaults. A default of "()" makes it false.
    bool literal = true;
    nb::object ns = module.attr("__dict__");
    nb::handle eval = PyEval_GetBuiltins() ? PyDict_GetItemString(PyEval_GetBuiltins(), "eval") : nullptr;
    if (!eval)
        throw nb::python_error();
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        const char *text = sig.params[i].default_value;
        if (!text)
            continue;
        nb::object value = eval(nb::str(text), ns);
        PyObject *v = value.ptr();
        literal = literal && (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
                              PyUnicode_CheckExact(v) || PyBytes_CheckExact(v));
        // Releases the previous value, so each slot must hold null or an owned reference on entry.
        // Slots of parameters without a default are not touched.
        Py_XSETREF(defaults[i], value.release().ptr());
    }
    return literal;
}

std::string method_doc(const SignatureView &sig, const char *doc, bool exact_doc, bool by_position,
                       bool self_marker, bool text_signature) {
    const char *name = sig.name;
    // Keeps what follows the last dot, so "Table.read" is documented as "read".
    for (const char *c = sig.name; *c; ++c)
        if (*c == '.')
            name = c + 1;
    // The line as __text_signature__ reads it ("$self" marks the bound
    // instance) and as a reader sees it.
    std::string marked = name, line = name;
    marked += '(';
    line += '(';
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        if (i) {
            marked += ", ";
            line += ", ";
        }
        if (i == 0 && self_marker)
            marked += '$';
        std::string param = sig.params[i].name;
        if (sig.params[i].default_value) {
            param += '=';
            param += sig.params[i].default_value;
        }
        marked += param;
        line += param;
    }
    if (by_position) {
        marked += ", /";
        line += ", /";
    }
    marked += ')';
    line += ')';
    if (!text_signature)
        return doc ? line + "\n\n" + doc : line;
    // The host takes what stands before the "--" line as __text_signature__ and the rest as
    // __doc__. Unless `exact_doc` is set, the readable line is repeated after it so that __doc__
    // shows the signature too.
    std::string text = marked + "\n--\n\n";
    if (exact_doc) {
        if (doc)
            text += doc;
    } else {
        text += line;
        if (doc) {
            text += "\n\n";
            text += doc;
        }
    }
    return text;
}

nb::object function_object(nb::handle module, PyMethodDef *def) {
    nb::object name = module.attr("__name__");
    // The function keeps the pointer `def`, not a copy, so the definition must live as long as the
    // function. The module is passed to the native code as its self.
    return checked(PyCFunction_NewEx(def, module.ptr(), name.ptr()));
}

void add_function(nb::module_ &module, PyMethodDef *def) {
    module.attr(def->ml_name) = function_object(module, def);
}

}  // namespace korvo::host

namespace korvo::host {

void add_method(nb::handle cls, PyMethodDef *def) {
    nb::object descriptor = checked(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), def));
    // Setting the attribute through the type also refreshes the host's method cache, which a
    // direct write to the class dict would not.
    nb::setattr(cls, def->ml_name, descriptor);
}

nb::object method_function(nb::module_ &module, PyMethodDef *def) {
    nb::object module_name = module.attr("__name__");
    // A builtin function stored in a class does not bind to an instance. The instance method
    // wrapper does, and because self is null here, the instance arrives as the first argument
    // instead.
    nb::object function = checked(PyCFunction_NewEx(def, nullptr, module_name.ptr()));
    return checked(PyInstanceMethod_New(function.ptr()));
}

}  // namespace korvo::host
