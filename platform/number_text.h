#pragma once
// Numbers as text, the same on every system and in every locale.
#include <optional>
#include <string>
#include <string_view>

namespace platform::numbers {

// The whole text as a double: an optional sign ("+" or "-"), decimal digits with an optional
// point and exponent, or inf, infinity, nan, nan(...) in any case. No white space, no
// hexadecimal; nullopt for anything else and for values beyond the double range (a result
// too small for a subnormal counts as out of range; a subnormal one does not).
std::optional<double> parseDouble(std::string_view text);

// The shortest text that reads back as the same double, in fixed or scientific notation,
// whichever is shorter (fixed on a tie): "1", "0.5", "-0", "1e+20", "1e-05", "inf", "nan".
std::string shortestText(double value);

}  // namespace platform::numbers
