// The train command's engine, train_emalign, and its configuration check:
// Model 1 and then Model 2 training on one Model2Trainer, then the tables,
// scores and decoded alignments it is asked for.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"

namespace korvo::classes::align {

namespace nb = nanobind;

// Adds check_train_config and train_emalign to emalign.
KORVO_API void register_train_engine(nb::module_ &emalign);

}  // namespace korvo::classes::align
