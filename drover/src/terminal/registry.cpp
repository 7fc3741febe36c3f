/*
 * Decides whether a process name is a terminal's: the name and each registry name are lowered to
 * ASCII lower case and compared whole, then as a bounded word.
 */
#include "drover/src/terminal/registry.h"

#include <string>

namespace vireo_drover::terminal::registry {

namespace {

// Only A to Z change; other bytes, non-ASCII included, pass through.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool whole_word_in(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t at = text.find(word, from);
    if (at == std::string_view::npos) return false;
    const std::size_t end = at + word.size();
    const bool before_ok = at == 0 || !is_alnum(text[at - 1]);
    const bool after_ok = end == text.size() || !is_alnum(text[end]);
    if (before_ok && after_ok) return true;
    // A hit with a letter or digit beside it is skipped: in "test", "st" at index 2 follows "e",
    // so there is no match.
    from = end;
  }
  return false;
}

}  // namespace

bool is_terminal(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  for (std::string_view terminal : kTerminalNames) {
    const std::string t = ascii_lower(terminal);
    if (lowered == t || whole_word_in(lowered, t)) return true;
  }
  return false;
}

}  // namespace vireo_drover::terminal::registry
