// The loading steps that the alignment modules emalign, emalign1 and
// emalign2 share: binding the outside classes and variables they build on,
// the array helpers of emalign, and their module logger.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"

namespace korvo::classes::align {

namespace nb = nanobind;

// NumPy's array types (dtype, flatiter, broadcast, ndarray, ufunc) and
// StringEnumerator of korvo.common.vocab; raises ImportError when one is
// missing.
KORVO_API void register_outside_classes();

// Config and ConfigData of korvo.common.config, which emalign's trainer
// builds its configuration with.
KORVO_API void register_config_classes();

// The C-level variables word_enum and phrase_enum of korvo.common.vocab,
// checked by name and declared type.
KORVO_API void register_enumerator_variables();

// What emalign1 and emalign2 bind of emalign: its classes, registered by
// emalign, and the three array helpers of its C-level table, checked by
// name and signature text.
KORVO_API void register_emalign();

// The loading of emalign1 and emalign2 after register_emalign(): the outside
// classes and variables, the host modules `np`, `progress` and `logging`,
// and the module logger.
KORVO_API void register_model_module(nb::module_ &module);

// `logger`, the colour logger of the module's own name, and `dprint`, its
// debug_print.
KORVO_API void set_module_logger(nb::module_ &module);

}  // namespace korvo::classes::align
