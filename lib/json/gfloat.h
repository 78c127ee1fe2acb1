// The general number form collectors use when a number stands as text: the
// shortest decimal that reads back to the value, in exponent form when the
// decimal exponent is below -4 or at least 6 ("1e+06", "1.5e-05", "123456",
// "0.0001"). Shared by the session collectors so each writes numbers alike.
#pragma once

#include <string>

namespace wispen::json {

// Shortest round-trip text of `d` in the general form above; "NaN", "+Inf"
// and "-Inf" for the special values, "0" and "-0" for zeros.
std::string FormatGeneral(double d);

}  // namespace wispen::json
