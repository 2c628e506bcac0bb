#include "records/module.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace korvo::records_module {

// ---------------------------------------------------------------------------
// Small host helpers

size_t ascii_prefix(std::string_view text) {
    size_t i = 0;
    for (uint64_t word; i + 8 <= text.size(); i += 8) {
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ull)
            break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
        ++i;
    return i;
}

namespace {

// A host text made from well-formed UTF-8 in two passes: the characters and
// the widest of them, then the text, built at its final width. The
// interpreter's decoder guesses the width and widens as it goes, which costs
// more on short texts outside ASCII. Null (no error set) where the bytes are
// not well formed; the decoder then reports them.
PyObject *text_of_utf8(std::string_view utf8) {
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    const size_t size = utf8.size();
    size_t i = ascii_prefix(utf8);
    size_t length = i;
    Py_UCS4 widest = 0x7f;
    while (i < size) {
        unsigned char lead = p[i];
        size_t more;
        if (lead < 0x80)
            more = 0;
        else if (lead >= 0xc2 && lead <= 0xdf)
            more = 1, widest = std::max<Py_UCS4>(widest, lead <= 0xc3 ? 0xff : 0xffff);
        else if (lead >= 0xe0 && lead <= 0xef)
            more = 2, widest = std::max<Py_UCS4>(widest, 0xffff);
        else if (lead >= 0xf0 && lead <= 0xf4)
            more = 3, widest = 0x10ffff;
        else
            return nullptr;
        if (size - i <= more)
            return nullptr;
        for (size_t k = 1; k <= more; ++k)
            if ((p[i + k] & 0xc0) != 0x80)
                return nullptr;
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((lead == 0xe0 && p[i + 1] < 0xa0) || (lead == 0xed && p[i + 1] > 0x9f) ||
            (lead == 0xf0 && p[i + 1] < 0x90) || (lead == 0xf4 && p[i + 1] > 0x8f))
            return nullptr;
        i += more + 1;
        ++length;
    }
    PyObject *text = PyUnicode_New((Py_ssize_t)length, widest);
    if (!text)
        return nullptr;
    if (widest == 0x7f) {
        std::memcpy(PyUnicode_DATA(text), p, size);
        return text;
    }
    // Each width filled by its own loop: the width is then no question
    // asked per character.
    auto fill = [&](auto *out) {
        for (size_t i = 0; i < size;) {
            unsigned char lead = p[i];
            Py_UCS4 c;
            if (lead < 0x80) {
                c = lead;
                i += 1;
            } else if (lead < 0xe0) {
                c = ((lead & 0x1fu) << 6) | (p[i + 1] & 0x3fu);
                i += 2;
            } else if (lead < 0xf0) {
                c = ((lead & 0x0fu) << 12) | ((p[i + 1] & 0x3fu) << 6) | (p[i + 2] & 0x3fu);
                i += 3;
            } else {
                c = ((lead & 0x07u) << 18) | ((p[i + 1] & 0x3fu) << 12) | ((p[i + 2] & 0x3fu) << 6) |
                    (p[i + 3] & 0x3fu);
                i += 4;
            }
            *out++ = static_cast<std::remove_pointer_t<decltype(out)>>(c);
        }
    };
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        fill(PyUnicode_1BYTE_DATA(text));
        break;
    case PyUnicode_2BYTE_KIND:
        fill(PyUnicode_2BYTE_DATA(text));
        break;
    default:
        fill(PyUnicode_4BYTE_DATA(text));
    }
    return text;
}

}  // namespace

nb::str new_text(std::string_view utf8, bool surrogates) {
    // Long texts (whole lines) are left to the interpreter's decoder, which
    // is the quicker there.
    PyObject *text = surrogates || utf8.size() > 64 ? nullptr : text_of_utf8(utf8);
    if (!text && !PyErr_Occurred())
        text = surrogates ? PyUnicode_DecodeUTF8(utf8.data(), (Py_ssize_t)utf8.size(), "surrogatepass")
                          : PyUnicode_FromStringAndSize(utf8.data(), (Py_ssize_t)utf8.size());
    return nb::steal<nb::str>(checked(text).release());
}



nb::object host_number(const rec::Number &n) {
    if (n.integral)
        return checked(PyLong_FromDouble(n.value));
    return checked(PyFloat_FromDouble(n.value));
}

// A parsed number as the value of a host float field: the interpreter's
// float conversion of the number, no text parsing.
double to_double(nb::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return result;
}



nb::object type_name_of(nb::handle value) { return nb::str(Py_TYPE(value.ptr())->tp_name); }

namespace {

// Host texts of short ASCII pieces met again and again (feature names,
// alignment points), kept in a table of `N` places by their bytes: a piece
// met again costs a compare and a reference, no decoding, hashing or
// allocation. A piece that falls on a taken place replaces what was there.
template <size_t N, bool Intern>
class ShortTexts {
    struct Slot {
        uint64_t words[2] = {0, 0};
        size_t size = 0;
        PyObject *text = nullptr;  // held while the slot holds it
    };
    Slot slots_[N];

public:
    // A new reference to the text of `piece`, or null (no error set) for a
    // piece too long or not ASCII, which the caller makes itself.
    PyObject *get(std::string_view piece) {
        if (piece.size() > 16)
            return nullptr;
        uint64_t words[2] = {0, 0};
        std::memcpy(words, piece.data(), piece.size());
        if ((words[0] | words[1]) & 0x8080808080808080ull)
            return nullptr;
        uint64_t mixed = (words[0] * 0x9e3779b97f4a7c15ull) ^ (words[1] * 0xc2b2ae3d27d4eb4full) ^ piece.size();
        Slot &slot = slots_[(mixed ^ (mixed >> 29)) % N];
        if (slot.text && slot.size == piece.size() && slot.words[0] == words[0] && slot.words[1] == words[1])
            return Py_NewRef(slot.text);
        PyObject *text = PyUnicode_FromStringAndSize(piece.data(), (Py_ssize_t)piece.size());
        if (!text)
            throw nb::python_error();
        if (Intern)
            PyUnicode_InternInPlace(&text);
        Py_XSETREF(slot.text, Py_NewRef(text));
        slot.words[0] = words[0];
        slot.words[1] = words[1];
        slot.size = piece.size();
        return text;
    }
};

}  // namespace

// Feature names come back as one shared text object per distinct name.
nb::object feature_name(std::string_view name, bool surrogates) {
    static ShortTexts<512, true> &recent = *new ShortTexts<512, true>;  // lives as long as the process
    if (PyObject *text = recent.get(name))
        return nb::steal(text);
    static std::unordered_map<std::string, PyObject *> names;
    if (!surrogates) {
        auto found = names.find(std::string(name));
        if (found != names.end())
            return nb::borrow(found->second);
    }
    nb::str text = new_text(name, surrogates);
    PyObject *interned = text.release().ptr();
    PyUnicode_InternInPlace(&interned);
    if (!surrogates && names.size() < 4096) {
        Py_INCREF(interned);
        names.emplace(std::string(name), interned);
    }
    return nb::steal(interned);
}

// Alignment points are few distinct short texts ("0-1"), so they are made
// once and shared.
nb::object point_text(std::string_view point, bool surrogates) {
    static ShortTexts<4096, false> &recent = *new ShortTexts<4096, false>;  // lives as long as the process
    if (PyObject *text = recent.get(point))
        return nb::steal(text);
    return new_text(point, surrogates);
}

}  // namespace korvo::records_module
