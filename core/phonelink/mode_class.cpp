/*
 * Maps a mode word to busy, idle or unknown by lower-casing it and looking for an exact match in
 * two fixed word lists, busy first; a word in neither list, including an empty one, is unknown.
 */
#include "core/phonelink/mode_class.h"

#include <algorithm>
#include <array>
#include <string>

#include "platform/text.h"

namespace flarepost {

namespace {
constexpr std::array<std::string_view, 8> kBusy{"busy", "thinking", "ai", "yellow", "red", "alarm", "working", "waiting"};
constexpr std::array<std::string_view, 8> kIdle{"success", "ok", "done", "green", "idle", "off", "error", "failed"};
}  // namespace

ModeClass modeClassOf(std::string_view mode) {
  const std::string word = platform::text::lower(mode);
  if (std::ranges::find(kBusy, word) != kBusy.end()) return ModeClass::busy;
  if (std::ranges::find(kIdle, word) != kIdle.end()) return ModeClass::idle;
  return ModeClass::unknown;
}

}  // namespace flarepost
