// The train and score commands of emalign: their option parsers, their
// engines (train_emalign, score_emalign with the reader of saved tables) and
// their front ends (train_model, score_model, main_train, main_score).
//
// The engines keep their results (True, or False for a configuration they
// refuse) and go on after a failure they log, as host programs calling them
// expect; the front ends then end the command with the status the run
// deserves: SystemExit(1) after a refused configuration, a logged failure
// or a failed output, SystemExit(130) after an interrupt, None otherwise.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"

namespace korvo::classes::align {

namespace nb = nanobind;

// Adds the ten functions of the two commands to emalign.
KORVO_API void register_commands(nb::module_ &emalign);

}  // namespace korvo::classes::align
