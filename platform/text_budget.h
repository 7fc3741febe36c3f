#pragma once
// Texts built from outside values are kept within a byte budget.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// At most maxBytes bytes: a longer text keeps what fits before a final "…", never cut
// inside a UTF-8 sequence. Counts bytes only, so it costs nothing on huge outside texts.
std::string cutBytes(std::string_view s, std::size_t maxBytes);

}  // namespace platform::text
