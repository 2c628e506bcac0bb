// The parts of korvo.smt.align.emalign, each registering what it adds to
// the module while it loads.
#pragma once
#include <nanobind/nanobind.h>

namespace korvo::host {}

namespace korvo::smt::emalign {

namespace nb = nanobind;
namespace host = korvo::host;

// The Vocab class.
void register_vocab(nb::module_ &emalign);

// The six model and trainer classes (Model1 and Model2 and their trainers
// under the names of emalign1 and emalign2), and the restore function of
// Trainer.
void register_alignment_classes(nb::module_ &emalign);

// The array helpers, published in the module's C-level table.
void publish_array_helpers(nb::module_ &emalign);

// The ten functions of the train and score commands.
void register_commands(nb::module_ &emalign);

}  // namespace korvo::smt::emalign
