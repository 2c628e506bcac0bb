// The host's repr() of a float: the shortest digits that read back as the
// same double, ".0" on whole values, fixed notation from 1e-4 up to below
// 1e16 and d.ddde+XX outside it, and "inf", "-inf", "nan".
#pragma once
#include <string>

namespace korvo::text {

void append_float_repr(std::string &out, double value);

// The host's text of a NaN or an infinity ("nan", "inf", "-inf"), appended;
// false, appending nothing, for a finite value.
bool append_non_finite(std::string &out, double value);
std::string float_repr(double value);

}  // namespace korvo::text
