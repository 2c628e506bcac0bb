// The pickled form of the models and trainers: their tables as NumPy
// arrays of the dense shapes, the corpus as lists of id lists, the reduce
// and restore functions, and the host construction of both hierarchies.
#pragma once
#include <nanobind/nanobind.h>

#include "classes/align/models.hpp"
#include "host/api.hpp"
#include "host/functions.hpp"

namespace korvo::classes::align {

// The instance behind `self`, which must be initialised.
KORVO_API Model &model_of(nb::handle self);
KORVO_API Trainer &trainer_of(nb::handle self);

// __reduce__ of a model or trainer whose restore function is `restore` of
// `module`, and __setstate__.
KORVO_API nb::object model_reduce(nb::handle self, const char *module, const char *restore);
KORVO_API void apply_model_state(nb::handle self, nb::handle state);
KORVO_API nb::object trainer_reduce(nb::handle self, const char *module, const char *restore);
KORVO_API void apply_trainer_state(nb::handle self, nb::handle state);

// The restore functions: a new instance of `cls` from a pickled state.
KORVO_API nb::object unpickle_model(nb::handle cls, nb::handle checksum, nb::handle state);
KORVO_API nb::object unpickle_trainer(nb::handle cls, nb::handle checksum, nb::handle state);

// The host constructors: the instance is built in place, and destroyed
// again when its construction fails.
template <class T>
void init_trainer(T *self, nb::handle conf, nb::kwargs others) {
    new (self) T();
    try {
        self->construct(conf, others);
    } catch (...) {
        self->~T();
        throw;
    }
}

template <class T>
void init_model(T *self) {
    new (self) T();
    try {
        self->construct();
    } catch (...) {
        self->~T();
        throw;
    }
}

// The restore functions are host functions of their modules, which pickles
// find by name.
inline constexpr char RESTORE_SUMMARY[] = "Restores a pickled instance of `cls` from its state.";
inline constexpr auto RESTORE_TRAINER =
    host::signature("_unpickle_Trainer", {"cls", "checksum", "state"}, RESTORE_SUMMARY);

}  // namespace korvo::classes::align
