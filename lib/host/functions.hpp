// Host-style functions and methods: native functions that behave like
// functions written in the host language. The parameter list is written once,
// in a Signature; the argument binding (with the host's own messages for calls
// that do not fit), the defaults, the arity and the text signature that
// inspect.signature and help() read all follow from it.
//
//     nb::object concat_into(nb::handle filenames, nb::handle target, bool progress);
//
//     constexpr auto CONCAT_INTO = host::documented(
//         "concat_into", {"filenames", "target", {"progress", "True"}},
//         "concatenate and copy files into target file (expanding for compressed ones)");
//
//     host::add_function<CONCAT_INTO, concat_into>(m);
//
// Which binding to use:
// - Signature + add_function/add_method/method_function (this header): the
//   usual form, which every module's functions use, the bindings of compute
//   cores included, because the host's exact behaviour is their contract:
//   its messages for a call that does not fit ("f() missing 1 required
//   positional argument: 'x'"), keyword binding by the exact names,
//   `**kwargs`, exact-type checks of text and bytes (host/args.hpp), or a
//   vectorcall entry point without nanobind's overload dispatch on a hot path.
// - Plain nanobind (`cls.def("m", &m, "x"_a, "doc")` with typed C++
//   arguments) where no message or signature is fixed: methods, properties
//   and special methods of native classes, and a module's private helpers;
//   nanobind converts the arguments and writes the signature itself.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"
#include "host/entry.hpp"
#include "host/objects.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace korvo::host {

namespace nb = nanobind;

// One parameter. `default_value` is the default as the host would write it in
// a `def` ("None", "True", "0", "'auto'", or a name of the module such as
// "StackHolder"); it is evaluated once in the module's namespace when the
// function is added. No default: the parameter is required. A name "*args"
// takes the extra positional arguments as a tuple, "**kwargs" (last) the
// keywords that name no parameter as a dict.
struct Param {
    const char *name = nullptr;
    const char *default_value = nullptr;
    constexpr Param() = default;
    constexpr Param(const char *name, const char *default_value = nullptr)
        : name(name), default_value(default_value) {}
};

template <std::size_t N>
struct Signature {
    // As the host's messages name it: "f", or "Class.method" for a method.
    const char *name;
    std::array<Param, N> params;
    // The documentation text; nullptr for none.
    const char *doc;
    // true: __doc__ is `doc` exactly. false: __doc__ starts with the signature
    // line, then `doc`.
    bool exact_doc;
    // true: one argument, by position only (METH_O): a keyword is refused.
    // A method's parameter list ("self", "key") has self before it.
    bool by_position = false;

    // The same signature, taking its one argument by position only: a
    // function's one parameter, or a method's one parameter after "self".
    constexpr Signature positional_only() const {
        static_assert(N == 1 || N == 2, "only a one-argument function or method takes its argument by position only");
        Signature s = *this;
        s.by_position = true;
        return s;
    }
};

template <std::size_t N>
constexpr Signature<N> make_signature(const char *name, const Param (&params)[N], const char *doc, bool exact) {
    Signature<N> s{name, {}, doc, exact};
    for (std::size_t i = 0; i < N; ++i)
        s.params[i] = params[i];
    return s;
}

// A function whose documentation is our own summary (after the signature line).
template <std::size_t N>
constexpr Signature<N> signature(const char *name, const Param (&params)[N], const char *summary) {
    return make_signature(name, params, summary, false);
}
constexpr Signature<0> signature(const char *name, const char *summary) { return {name, {}, summary, false}; }

// A function whose documentation text is given word for word (nullptr: none).
template <std::size_t N>
constexpr Signature<N> documented(const char *name, const Param (&params)[N], const char *text) {
    return make_signature(name, params, text, true);
}
constexpr Signature<0> documented(const char *name, const char *text) { return {name, {}, text, true}; }

// ----------------------------------------------------------------- the engine
// What follows is the machinery behind add_function and friends; modules use
// the templates at the end of this header.

// A signature as the binder reads it.
struct SignatureView {
    const char *name;
    const Param *params;
    Py_ssize_t count;
};

// Binds a vectorcall argument list to `sig` as the host binds a call of a
// host-language function. out[i] is a borrowed reference to the argument of
// params[i], its default from `defaults`, or a new tuple/dict for "*args" and
// "**kwargs" (owned by `collected`, which has room for two). `self`, when not
// null, is bound first (the instance of a method descriptor). On a mismatch
// returns false with the host's TypeError set.
KORVO_API bool bind_signature(const SignatureView &sig, PyObject *const *defaults, PyObject *self,
                              PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames, PyObject **out,
                              nb::object *collected);

// Evaluates each default text in the namespace of `module` into `defaults`
// (a null entry for a required parameter). References are kept for the life
// of the process: an extension module is never unloaded. Returns whether
// every default is a literal (None, a bool, a number, a text or bytes): only
// then can inspect.signature read the text signature.
// The same for an argument tuple and a keyword dict (null for none).
KORVO_API bool bind_signature_tuple(const SignatureView &sig, PyObject *const *defaults, PyObject *self,
                                    PyObject *args, PyObject *kwargs, PyObject **out, nb::object *collected);

KORVO_API bool evaluate_defaults(const SignatureView &sig, nb::handle module, PyObject **defaults);

// "name(a, b=None)\n--\n\n" followed by the documentation: what PyMethodDef
// carries so that __text_signature__ and __doc__ come out right. `self_marker`
// writes "$self" first, for a method descriptor. Without `text_signature`
// (a default inspect cannot read) the signature line is plain text.
KORVO_API std::string method_doc(const SignatureView &sig, const char *doc, bool exact_doc, bool by_position,
                                 bool self_marker, bool text_signature);

using FastFunction = PyObject *(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames);

// The ml_meth of a METH_FASTCALL | METH_KEYWORDS entry point.
inline PyCFunction fastcall(FastFunction *fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// A function object of `def` (static storage) with the module as its self.
KORVO_API nb::object function_object(nb::handle module, PyMethodDef *def);
// Stores the function of `def` in the module under its name.
KORVO_API void add_function(nb::module_ &module, PyMethodDef *def);
// Stores a method descriptor of `def` (static storage) in the class `cls`.
KORVO_API void add_method(nb::handle cls, PyMethodDef *def);
// A native function that binds as a method when stored in the namespace of a
// class made by type(...) (an instance-method wrapper around it).
KORVO_API nb::object method_function(nb::module_ &module, PyMethodDef *def);

namespace detail {

template <class T>
T parameter(PyObject *value) {
    if constexpr (std::is_same_v<T, nb::handle>)
        return nb::handle(value);
    else if constexpr (std::is_same_v<T, bool>)
        return truth(value);
    else if constexpr (std::is_same_v<T, PyObject *>)
        return value;
    else
        return nb::borrow<T>(value);
}

template <class R, class... A>
constexpr std::size_t arity(R (*)(A...)) {
    return sizeof...(A);
}

template <class Fn>
struct Arguments;
template <class R, class... A>
struct Arguments<R (*)(A...)> {
    using types = std::tuple<std::remove_cvref_t<A>...>;
};

template <auto body, std::size_t first, std::size_t... I>
PyObject *apply(PyObject *self, PyObject *const *bound, std::index_sequence<I...>) {
    using Types = typename Arguments<decltype(body)>::types;
    auto call = [&] {
        if constexpr (first == 1)
            return body(parameter<std::tuple_element_t<0, Types>>(self),
                        parameter<std::tuple_element_t<I + 1, Types>>(bound[I])...);
        else
            return body(parameter<std::tuple_element_t<I, Types>>(bound[I])...);
    };
    using Result = decltype(call());
    if constexpr (std::is_void_v<Result>) {
        call();
        return Py_NewRef(Py_None);
    } else if constexpr (std::is_same_v<Result, bool>) {
        return PyBool_FromLong(call());
    } else if constexpr (std::is_same_v<Result, nb::handle>) {
        return Py_NewRef(call().ptr());
    } else if constexpr (std::is_base_of_v<nb::handle, Result>) {
        return nb::object(call()).release().ptr();
    } else {
        return nb::cast(call()).release().ptr();
    }
}

// One per (signature, body): its entry points, defaults and method table.
template <const auto &sig, auto body>
struct Bound {
    static constexpr std::size_t N = sig.params.size();
    static constexpr std::size_t body_arity = arity(body);
    static_assert(body_arity == N || body_arity == N + 1,
                  "the body takes one argument per parameter, optionally preceded by the function's self");
    static constexpr std::size_t first = body_arity - N;
    static inline PyObject *defaults[N ? N : 1] = {};
    static inline PyMethodDef def = {};
    static inline std::string doc;

    static SignatureView view() { return {sig.name, sig.params.data(), static_cast<Py_ssize_t>(N)}; }

    static PyObject *invoke(PyObject *self, PyObject *const *bound) {
        return guarded([&] { return apply<body, first>(self, bound, std::make_index_sequence<N>()); });
    }

    // A module function, or a function stored in a class namespace (its
    // parameter list then starts with "self").
    static PyObject *call(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
        PyObject *bound[N ? N : 1];
        nb::object collected[2];
        if (!bind_signature(view(), defaults, nullptr, args, nargsf, kwnames, bound, collected))
            return nullptr;
        return invoke(self, bound);
    }

    // A method descriptor: `self` comes apart from the arguments.
    static PyObject *call_method(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
        PyObject *bound[N ? N : 1];
        nb::object collected[2];
        if (!bind_signature(view(), defaults, self, args, nargsf, kwnames, bound, collected))
            return nullptr;
        return invoke(self, bound);
    }

    // METH_O: a function's one argument, or a method descriptor's self and
    // its one argument.
    static PyObject *call_one(PyObject *self, PyObject *argument) {
        if constexpr (N == 2) {
            PyObject *bound[2] = {self, argument};
            return invoke(self, bound);
        } else {
            PyObject *bound[1] = {argument};
            return invoke(self, bound);
        }
    }

    static PyMethodDef *definition(nb::handle module, bool descriptor) {
        bool literal = evaluate_defaults(view(), module, defaults);
        if (!def.ml_name) {
            const char *name = sig.name;
            for (const char *c = sig.name; *c; ++c)
                if (*c == '.')
                    name = c + 1;
            doc = method_doc(view(), sig.doc, sig.exact_doc, sig.by_position, descriptor, literal);
            def.ml_name = name;
            def.ml_doc = doc.c_str();
            if (sig.by_position) {
                def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_one));
                def.ml_flags = METH_O;
            } else {
                def.ml_meth = fastcall(descriptor ? &call_method : &call);
                def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
            }
        }
        return &def;
    }
};

}  // namespace detail

// Adds `body` to the module as the host-style function of `sig`. The body
// takes one C++ argument per parameter (nb::handle, nb::object, nb::dict,
// nb::tuple, or bool for the host's truth of the argument), optionally
// preceded by the module, and returns a host object, a bool, a C++ value
// nanobind converts (a number, a std::string), or nothing (None).
template <const auto &sig, auto body>
void add_function(nb::module_ &module) {
    add_function(module, detail::Bound<sig, body>::definition(module, false));
}

// A new function object of `body`, as add_function makes, for a function
// that makes functions (a decorator factory).
template <const auto &sig, auto body>
nb::object function_object(nb::module_ &module) {
    return function_object(module, detail::Bound<sig, body>::definition(module, false));
}

// Adds `body` as a method descriptor of the class `cls` (a nanobind class or
// a static type). `sig` names "Class.method" and starts with "self"; the body
// takes self first.
template <const auto &sig, auto body>
void add_method(nb::module_ &module, nb::handle cls) {
    add_method(cls, detail::Bound<sig, body>::definition(module, true));
}

// `body` as a method for the namespace of a host class built by make_class
// (host/classes.hpp). `sig` names "Class.method" and starts with "self".
template <const auto &sig, auto body>
nb::object method_function(nb::module_ &module) {
    return method_function(module, detail::Bound<sig, body>::definition(module, false));
}

// ------------------------------------------------------------------ tables
// A module's functions, or a class's methods, each written once with its
// signature beside its body, and added in the table's order:
//
//     constexpr std::tuple DICT_METHODS{
//         host::def<dict_init>(host::signature("Dict.__init__", {"self"}, "A new, empty dict.")),
//         host::def<dict_get>(host::signature("Dict.get", {"self", "key"}, "The value of key.")),
//     };
//     host::add_methods<DICT_METHODS>(m, cls);
template <auto body, std::size_t N>
struct Def {
    static constexpr auto function = body;
    Signature<N> sig;
};

template <auto body, std::size_t N>
constexpr Def<body, N> def(const Signature<N> &sig) {
    return {sig};
}

namespace detail {

// Entry I's signature as an object of its own: a binding is named after the
// object its signature is, and the compiler names the elements of a tuple
// alike.
template <const auto &table, std::size_t I>
struct TableEntry {
    static constexpr auto sig = std::get<I>(table).sig;
    static constexpr auto body = std::remove_cvref_t<decltype(std::get<I>(table))>::function;
};

template <const auto &table, class Add>
void each_def(Add &&add) {
    using Table = std::remove_cvref_t<decltype(table)>;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (add.template operator()<TableEntry<table, I>::sig, TableEntry<table, I>::body>(), ...);
    }(std::make_index_sequence<std::tuple_size_v<Table>>());
}

}  // namespace detail

// add_function for each entry of `table`.
template <const auto &table>
void add_functions(nb::module_ &module) {
    detail::each_def<table>([&]<const auto &sig, auto body>() { add_function<sig, body>(module); });
}

// add_method on `cls` for each entry of `table`.
template <const auto &table>
void add_methods(nb::module_ &module, nb::handle cls) {
    detail::each_def<table>([&]<const auto &sig, auto body>() { add_method<sig, body>(module, cls); });
}

// ------------------------------------------------- calls without a function
// A call bound to `sig` where no function object receives it: a class's
// tp_init, or the vectorcall of a class that binds its arguments as its
// __init__ does. prepare() evaluates the defaults once, as the module loads.
//
//     constexpr auto INIT = host::signature("Thing", {{"line", "''"}}, nullptr);
//     host::Call<INIT> a;
//     if (!a.bind(nullptr, args, nargsf, kwnames)) return nullptr;
//     use(a[0]);
template <const auto &sig>
class Call {
public:
    static constexpr std::size_t N = sig.params.size();

    static void prepare(nb::handle module) { evaluate_defaults(view(), module, defaults); }

    // A vectorcall's arguments; `self`, when not null, is bound first.
    bool bind(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
        return bind_signature(view(), defaults, self, args, nargsf, kwnames, at_, collected_);
    }
    // A tp_init's argument tuple and keyword dict (null for none).
    bool bind(PyObject *self, PyObject *args, PyObject *kwargs) {
        return bind_signature_tuple(view(), defaults, self, args, kwargs, at_, collected_);
    }
    nb::handle operator[](std::size_t i) const { return at_[i]; }

private:
    static SignatureView view() { return {sig.name, sig.params.data(), static_cast<Py_ssize_t>(N)}; }
    static inline PyObject *defaults[N ? N : 1] = {};
    PyObject *at_[N ? N : 1] = {};
    nb::object collected_[2];
};

}  // namespace korvo::host
