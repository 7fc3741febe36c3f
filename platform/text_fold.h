#pragma once
// Canonical normalisation and the folding behind case- and diacritic-insensitive
// search. Text is UTF-8; invalid bytes are treated as U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// Canonical composition (NFC).
std::string nfc(std::string_view s);

// A text folded for search: every code point decomposed canonically, its
// nonspacing marks dropped and the rest fully case-folded ("É" -> "e",
// "ß" -> "ss", a lone U+0301 -> nothing).
struct SearchFold {
  std::u32string folded;
  // For each folded code point, the index of the original code point it came from.
  std::vector<std::uint32_t> from;
  // For each original code point, its UTF-16 offset; one more entry holds the text's
  // UTF-16 length.
  std::vector<std::uint32_t> utf16Start;
};
SearchFold foldForSearch(std::string_view s);

}  // namespace platform::text
