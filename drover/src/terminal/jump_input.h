#pragma once
// The focus request: which agent process and terminal to bring to the front.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vireo_drover::terminal {

struct JumpInput {
  std::uint32_t pid = 0;  // 0: no process
  std::optional<std::string> cwd, tty, term_program, term_bundle_id, terminal_app, iterm_session_id, kitty_window_id,
      wezterm_pane, tmux_pane, tmux_env, cmux_surface_id, cmux_workspace_id, agent_type;
  bool operator==(const JumpInput&) const = default;
};

// Strict reading: one JSON object (or an array of the values in key order), unknown keys
// skipped, null as absent; a repeated key, a wrong type, a pid outside 0..2^32-1, text
// after the value or 128 levels of nesting fail with a description of the fault.
std::expected<JumpInput, std::string> parse_jump_input(std::string_view text);

}  // namespace vireo_drover::terminal
