// Dense ids for the tokens of host sentences, so that the metric cores can
// work on flat id arrays. Only tokens whose equality the interpreter decides
// without running host code are taken (exact str and exact int); a sentence
// holding anything else is left to the caller's generic path.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "host/api.hpp"

namespace korvo::host {

namespace nb = nanobind;

class KORVO_API TokenIds {
public:
    // Appends the ids of the tokens of `sentence`, an exact list or tuple, to
    // `ids` and returns true; returns false (leaving `ids` in an unspecified
    // state) for any other sentence or a token that is not a plain token.
    // Equal tokens get equal ids across all sentences given to one TokenIds.
    // The tokens are borrowed: the sentences must outlive the ids' use.
    bool add(PyObject *sentence, std::vector<std::uint32_t> &ids);
    // The id of one token, or nothing when it is not a plain token; for
    // sequences that mix plain tokens with others. Borrowed as by add().
    std::optional<std::uint32_t> id(PyObject *token);

private:
    struct Slot {
        PyObject *token = nullptr;
        Py_hash_t hash = 0;
        std::uint32_t id = 0;
    };
    std::uint32_t id_of(PyObject *token, Py_hash_t hash);
    void grow();

    std::vector<Slot> slots_;
    std::uint32_t size_ = 0;
};

// sequence[start:stop], as the host evaluates it (negative bounds count from
// the end; a sequence without slicing gives the host's own error).
KORVO_API nb::object slice_of(nb::handle sequence, Py_ssize_t start, Py_ssize_t stop);

// True for an exact list or an exact tuple.
inline bool is_plain_sequence(PyObject *value) { return PyList_CheckExact(value) || PyTuple_CheckExact(value); }

}  // namespace korvo::host
