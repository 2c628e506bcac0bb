// libkorvo's exported functions. nanobind's handle types are hidden, and GCC
// would hide every function taking one unless told otherwise.
#pragma once
#define KORVO_API __attribute__((visibility("default")))
