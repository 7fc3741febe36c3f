/*
 * Declares one jump strategy per editor or terminal. Each takes, as optional strings, just the
 * fields of the focus request it matches on — bundle id, session, window or pane id, tty, cwd or
 * agent type — and reports through a JumpResult. The parameter order differs between strategies,
 * so callers must follow each signature rather than one common order.
 */
#pragma once
// Placeholders for the editor and terminal strategies until they are built: each finds nothing.
#include <optional>
#include <string>

#include "drover/src/terminal/jump.h"

namespace vireo_drover::terminal::jump {

JumpResult jump_to_ide_window(const std::optional<std::string>& bundle_id, const std::optional<std::string>& cwd);
JumpResult jump_iterm_by_session(const std::optional<std::string>& session_id);
JumpResult jump_iterm_by_tty_or_cwd(const std::optional<std::string>& tty, const std::optional<std::string>& cwd);
JumpResult jump_ghostty(const std::optional<std::string>& cwd, const std::optional<std::string>& tty,
                        const std::optional<std::string>& agent_type);
JumpResult jump_terminal_app(const std::optional<std::string>& tty, const std::optional<std::string>& cwd);
// Pane id first, then tty and cwd; jump_kaku below takes the same three in the same order.
JumpResult jump_wezterm(const std::optional<std::string>& pane_id, const std::optional<std::string>& tty,
                        const std::optional<std::string>& cwd);
JumpResult jump_kaku(const std::optional<std::string>& pane_id, const std::optional<std::string>& tty,
                     const std::optional<std::string>& cwd);
// Takes the window id and the cwd, with no tty.
JumpResult jump_kitty(const std::optional<std::string>& window_id, const std::optional<std::string>& cwd);
JumpResult jump_warp(const std::optional<std::string>& cwd);

}  // namespace vireo_drover::terminal::jump
