#pragma once
// Numbers that parse() keeps only approximately, for files whose numbers must survive a
// rewrite unchanged.
#include <optional>
#include <string>
#include <string_view>

namespace platform::json {

// For text parse() accepts: the first number it would change, described ("the integer N
// does not fit in 64 bits", "the number N is out of range"); nullopt when there is none.
std::optional<std::string> lossyNumber(std::string_view text) noexcept;

}  // namespace platform::json
