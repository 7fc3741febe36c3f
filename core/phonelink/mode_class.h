#pragma once
// Coarse class of a lamp-mode word: is an agent at work, idle, or unknown.
#include <string_view>

namespace flarepost {

enum class ModeClass {
  busy,
  idle,
  unknown,
};

// Lower-cases the whole word (full Unicode) and compares it exactly, without
// trimming: "red" and "alarm" are busy, "error" and "failed" idle.
ModeClass modeClassOf(std::string_view mode);

}  // namespace flarepost
