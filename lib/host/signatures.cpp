/*
 * Runs an embedded script whose `expose` gives a module's classes a readable constructor
 * signature. For each class defined there with its own __init__, the signature comes from
 * nanobind's recorded text, compiled as an empty function, or from the native text signature. The
 * first parameter (self) and all annotations are then dropped. The result is stored as a
 * descriptor that answers only when read on that very class. A class whose signature cannot be
 * worked out is skipped and left as it was.
 */
#include "host/signatures.hpp"

#include <nanobind/eval.h>

namespace korvo::host {

namespace {

// nanobind writes a constructor's signature as the text of a `def` line whose
// defaults that have no literal form read "\0", "\1", ... and are given
// apart; the line is compiled with the defaults bound to names.
constexpr const char *SOURCE = R"(
import inspect
import types

def _without_types(parameters):
    return [p.replace(annotation=inspect.Parameter.empty) for p in parameters]

def _of_nanobind(init):
    overloads = init.__nb_signature__
    if len(overloads) != 1:
        return None
    text, _, defaults = overloads[0]
    names = {}
    for i, value in enumerate(defaults or ()):
        names['_default_%d' % i] = value
        text = text.replace('\\%d' % i, '_default_%d' % i)
    exec(compile(text + ': pass', '<signature>', 'exec', flags=annotations), names)
    return inspect.signature(names['__init__'])

class _ConstructorSignature:
    """The signature of one class's constructor: read on a subclass it is
    None, so that a subclass with an __init__ of its own is described by
    that __init__."""

    def __init__(self, owner, signature):
        self.owner, self.signature = owner, signature

    def __get__(self, instance, owner=None):
        return self.signature if instance is None and owner is self.owner else None


def expose(module):
    for value in list(vars(module).values()):
        if not isinstance(value, type) or value.__module__ != module.__name__:
            continue
        if '__init__' not in vars(value):
            continue
        init = value.__init__
        try:
            if hasattr(init, '__nb_signature__'):
                signature = _of_nanobind(init)
            elif isinstance(init, types.BuiltinFunctionType) and init.__text_signature__:
                signature = inspect.signature(init)
            else:
                signature = None
        except (SyntaxError, ValueError, TypeError, NameError):
            signature = None
        if signature is None:
            continue
        parameters = _without_types(list(signature.parameters.values())[1:])
        value.__signature__ = _ConstructorSignature(value, signature.replace(
            parameters=parameters, return_annotation=inspect.Signature.empty))
)";

}  // namespace

void expose_constructor_signatures(nb::module_ module) {
    nb::dict scope;
    // With this flag the compiled `def` line keeps its annotations as text. Without it they would
    // be evaluated, and a type name unknown to the script would raise NameError and lose the
    // signature.
    scope["annotations"] = nb::module_::import_("__future__").attr("annotations").attr("compiler_flag");
    // The script runs in a fresh dict, which needs the builtins for names such as `isinstance` and
    // `exec`.
    scope["__builtins__"] = nb::module_::import_("builtins");
    nb::exec(nb::str(SOURCE), scope);
    scope["expose"](module);
}

}  // namespace korvo::host
