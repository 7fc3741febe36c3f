#pragma once
// Word-by-word capitalisation of display names.
#include <string>
#include <string_view>

namespace platform::text {

// Each word's first letter in title case and its other letters in lower case
// (ICU word boundaries, root locale): "gemini cli" -> "Gemini Cli", "QWEN-code" -> "Qwen-Code".
std::string capitalizeWords(std::string_view s);

}  // namespace platform::text
