/*
 * Numbers tokens through an open-addressing hash table with linear probing. add() and id() accept
 * only exact str and int, hash them and pass them to id_of(), which finds the token or stores it
 * under the next number. The sentences a, b, a and b, c give 0, 1, 0 and 1, 2. Slots hold borrowed
 * pointers that later lookups compare against, so the tokens must stay alive as long as the table
 * is used.
 */
#include "host/tokens.hpp"

#include "host/objects.hpp"

namespace korvo::host {

namespace {

bool plain_token(PyObject *token) { return PyUnicode_CheckExact(token) || PyLong_CheckExact(token); }

// Equality of two plain tokens with equal hashes: a str never equals an int.
bool same_token(PyObject *a, PyObject *b) {
    if (a == b)
        return true;
    if (Py_TYPE(a) != Py_TYPE(b))
        return false;
    if (PyUnicode_CheckExact(a))
        return PyUnicode_Compare(a, b) == 0;
    return PyObject_RichCompareBool(a, b, Py_EQ) == 1;
}

// First slot to probe: the low bits, which small ints and similar texts
// share, are spread by the multiplication.
std::size_t home(Py_hash_t hash, std::size_t mask) {
    // In a table of 64 slots hash 1 starts at slot 52 and hash 2 at slot 41. The mask works
    // because the size is a power of two.
    return (static_cast<std::size_t>(hash) * 0x9E3779B97F4A7C15ULL >> 20) & mask;
}

}  // namespace

void TokenIds::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    std::size_t mask = slots_.size() - 1;
    for (const Slot &s : old) {
        if (!s.token)
            continue;
        // Stored tokens are already distinct, so the first free slot will do without comparing.
        // Ids move along unchanged.
        std::size_t at = home(s.hash, mask);
        while (slots_[at].token)
            at = (at + 1) & mask;
        slots_[at] = s;
    }
}

std::uint32_t TokenIds::id_of(PyObject *token, Py_hash_t hash) {
    // Keeps the table at most half full, so that each probe loop meets an empty slot and ends.
    // With 64 slots, the 33rd new token doubles it to 128.
    if (2 * (size_ + 1) > slots_.size())
        grow();
    std::size_t mask = slots_.size() - 1;
    std::size_t at = home(hash, mask);
    while (slots_[at].token) {
        if (slots_[at].hash == hash && same_token(slots_[at].token, token))
            return slots_[at].id;
        at = (at + 1) & mask;
    }
    slots_[at] = {token, hash, size_};
    // The count before the increment is the id, so ids run 0, 1, 2 without gaps.
    return size_++;
}

bool TokenIds::add(PyObject *sentence, std::vector<std::uint32_t> &ids) {
    if (!is_plain_sequence(sentence))
        return false;
    Py_ssize_t length = PySequence_Fast_GET_SIZE(sentence);
    PyObject **items = PySequence_Fast_ITEMS(sentence);
    ids.reserve(ids.size() + static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        PyObject *token = items[i];
        if (!plain_token(token))
            return false;
        // Hashing a str or an int cannot fail.
        ids.push_back(id_of(token, PyObject_Hash(token)));
    }
    return true;
}

std::optional<std::uint32_t> TokenIds::id(PyObject *token) {
    if (!plain_token(token))
        return std::nullopt;
    return id_of(token, PyObject_Hash(token));
}

nb::object slice_of(nb::handle sequence, Py_ssize_t start, Py_ssize_t stop) {
    nb::object bounds = checked(PySlice_New(nb::int_(start).ptr(), nb::int_(stop).ptr(), nullptr));
    return checked(PyObject_GetItem(sequence.ptr(), bounds.ptr()));
}

}  // namespace korvo::host
