#pragma once
// Reading environment values that hub executables trust only when they are
// well-formed. No ICU here: the bridge executable links this.
#include <optional>
#include <string>
#include <string_view>

namespace vireo_drover::env_text {

// Valid UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view s);
// Offset of the first byte that does not start a valid sequence; npos when there is none.
std::size_t first_invalid_utf8(std::string_view s);
// True when s is valid UTF-8 made only of Unicode white space (the empty text included).
bool is_blank(std::string_view s);
// The variable's value when it is set, valid UTF-8 and not blank; the value untrimmed.
std::optional<std::string> usable(const char* name);

}  // namespace vireo_drover::env_text
