#include "drover/src/terminal/jump.h"

namespace vireo_drover::terminal {

// No focus strategy is available yet: nothing is found.
JumpResult jump_session(const JumpInput&) { return {JumpResult::Kind::NotFound, {}}; }

}  // namespace vireo_drover::terminal
