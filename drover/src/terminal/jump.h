#pragma once
// Bringing an agent's terminal to the front.
#include <string>

#include "drover/src/terminal/jump_input.h"

namespace vireo_drover::terminal {

struct JumpResult {
  enum class Kind { Focused, NotFound, Failed };
  Kind kind = Kind::NotFound;
  std::string message;  // Failed: why
};

// Runs the focus attempt for a request on the calling thread.
JumpResult jump_session(const JumpInput& input);

}  // namespace vireo_drover::terminal
