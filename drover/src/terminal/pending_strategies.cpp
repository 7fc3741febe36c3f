/*
 * Defines each strategy declared in pending_strategies.h so that it ignores all of its arguments
 * and returns JumpResult::not_found(), giving every caller the same "nothing found" answer
 * whichever editor or terminal is asked for.
 */
#include "drover/src/terminal/pending_strategies.h"

namespace vireo_drover::terminal::jump {

using T = std::optional<std::string>;
JumpResult jump_to_ide_window(const T&, const T&) { return JumpResult::not_found(); }
JumpResult jump_iterm_by_session(const T&) { return JumpResult::not_found(); }
JumpResult jump_iterm_by_tty_or_cwd(const T&, const T&) { return JumpResult::not_found(); }
JumpResult jump_ghostty(const T&, const T&, const T&) { return JumpResult::not_found(); }
JumpResult jump_terminal_app(const T&, const T&) { return JumpResult::not_found(); }
JumpResult jump_wezterm(const T&, const T&, const T&) { return JumpResult::not_found(); }
JumpResult jump_kaku(const T&, const T&, const T&) { return JumpResult::not_found(); }
JumpResult jump_kitty(const T&, const T&) { return JumpResult::not_found(); }
JumpResult jump_warp(const T&) { return JumpResult::not_found(); }

}  // namespace vireo_drover::terminal::jump
