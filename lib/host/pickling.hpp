// Pickling of native classes whose state is the tuple of their fields in
// alphabetical order, guarded by a checksum of that field list.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"

namespace korvo::host {

namespace nb = nanobind;

// Raises pickle.PickleError "Incompatible checksums (<given> vs 0x<expected, seven digits> =
// (<fields>))" unless `given` equals `expected`.
KORVO_API void check_checksum(nb::handle given, long expected, const char *fields);

// The __reduce__ value: (unpickle, (type(self), checksum, None), state) when
// the state must go through __setstate__, else (unpickle, (type(self),
// checksum, state)).
KORVO_API nb::tuple reduce(nb::handle self, nb::handle unpickle, long checksum, nb::tuple state, bool via_setstate);

// Appends the instance's attribute dictionary to `state` when its class gives
// instances one (made here if not yet); `had_dict` tells whether it did.
KORVO_API nb::tuple with_instance_dict(nb::handle self, nb::tuple state, bool &had_dict);

// The state argument of __setstate__ or of a restore: must be a tuple.
KORVO_API nb::tuple state_tuple(nb::handle state);

// Updates the instance dictionary from state[index] when both exist.
KORVO_API void restore_instance_dict(nb::handle self, nb::tuple state, size_t index);

}  // namespace korvo::host
