/*
 * Makes StringEnumerator objects from C++ and reaches the interner inside them, so that callers
 * can register words and read them back by index directly on that data.
 */
#include "classes/vocab/string_enumerator.hpp"

#include "capi/vocab.hpp"
#include "host/args.hpp"

namespace korvo::classes::vocab {

nb::object new_string_enumerator() {
    nb::handle type = nb::type<StringEnumerator>();
    // The type handle stays invalid until the module that registers the class is loaded, hence the
    // second lookup.
    if (!type.is_valid()) {
        nb::module_::import_(capi::vocab::MODULE);
        type = nb::type<StringEnumerator>();
    }
    return type();
}

text::Interner &words_of(nb::handle enumerator) {
    if (!nb::isinstance<StringEnumerator>(enumerator))
        host::raise(PyExc_TypeError, "Cannot convert %.200s to StringEnumerator", Py_TYPE(enumerator.ptr())->tp_name);
    return *nb::inst_ptr<StringEnumerator>(enumerator);
}

std::string_view word_at(const text::Interner &words, long id) {
    const long size = static_cast<long>(words.size());
    // With 5 words, -1 becomes 4, while -6 becomes -1 and is refused.
    if (id < 0)
        id += size;
    if (id < 0 || id >= size)
        host::raise(PyExc_IndexError, "list index out of range");
    return words.str(static_cast<std::uint32_t>(id));
}

}  // namespace korvo::classes::vocab
