#pragma once
// The focus cascade: which means brings the agent's terminal to the front, most precise
// first, and which terminal application hosts the agent.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "drover/src/terminal/jump.h"
#include "drover/src/terminal/process_tree.h"

namespace vireo_drover::terminal::jump {

// Applications in which agents run natively, with the agent types of each.
struct NativeApp {
  std::string_view bundle_id;
  std::array<std::string_view, 2> agent_types;  // "" fills an unused slot
};
inline constexpr std::array<NativeApp, 9> kNativeApps{{
    {"com.qoder.ide", {"qoder", "qoder-cli"}},
    {"com.factory.app", {"droid", ""}},
    {"com.stepfun.app", {"stepfun", ""}},
    {"com.openai.codex", {"codex", ""}},
    {"ai.opencode.desktop", {"opencode", ""}},
    {"com.tencent.codebuddy", {"codebuddy", ""}},
    {"com.workbuddy.workbuddy", {"workbuddy", ""}},
    {"com.tencent.codebuddy.cn", {"codebuddycn", "codybuddycn"}},
    {"com.todesktop.230313mzl4w4u92", {"cursor", "cursor-cli"}},
}};

// Agent types whose desktop application is activated when no terminal is known.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kAgentDesktopApps{{
    {"qoder", "com.qoder.ide"},
    {"droid", "com.factory.app"},
    {"cursor", "com.todesktop.230313mzl4w4u92"},
    {"stepfun", "com.stepfun.app"},
    {"opencode", "ai.opencode.desktop"},
    {"codebuddy", "com.tencent.codebuddy"},
    {"workbuddy", "com.workbuddy.workbuddy"},
    {"codebuddycn", "com.tencent.codebuddy.cn"},
    {"codybuddycn", "com.tencent.codebuddy.cn"},
}};

// Whether the bundle (ASCII case ignored) is one of the native applications and the
// context's agent type belongs to it.
bool native_bundle_matches_context(const JumpContext& ctx, std::string_view bundle_id);
// Editors and agent applications, whose windows are raised rather than driven as terminals.
bool is_editor_like_bundle(std::string_view bundle_id);

// A canonical application name for a free-form terminal name; unknown names unchanged.
std::string normalized_app_name(std::string_view name);
// The command (as lsof prints it) of the first terminal process holding the device open.
std::optional<std::string> find_terminal_app_for_tty(std::string_view tty);
// The terminal application hosting the agent: bundle id, TERM_PROGRAM, the nearest
// terminal process, the named terminal app, then the tty's holders.
std::optional<std::string> outer_terminal_app(const JumpContext& ctx, const process_tree::ProcessTree& tree);

// A TMUX value from a hook payload names a socket tmux would talk to: it is used only when
// the path before its first "," is a socket of our user.
bool tmux_env_usable(std::string_view tmux_env);

// The strategies the cascade hands over to, replaceable so a test can see which one ran.
using Text = std::optional<std::string>;
struct Strategies {
  std::function<JumpResult(std::uint32_t)> via_tmux_pid = jump_via_tmux_pid;
  std::function<JumpResult(const Text&, const Text&)> ide_window = jump_to_ide_window;
  std::function<JumpResult(const Text&)> iterm_by_session = jump_iterm_by_session;
  std::function<JumpResult(const Text&, const Text&)> iterm_by_tty_or_cwd = jump_iterm_by_tty_or_cwd;
  std::function<JumpResult(const Text&, const Text&, const Text&)> ghostty = jump_ghostty;
  std::function<JumpResult(const Text&, const Text&)> terminal_app = jump_terminal_app;
  std::function<JumpResult(const Text&, const Text&, const Text&)> wezterm = jump_wezterm;
  std::function<JumpResult(const Text&, const Text&, const Text&)> kaku = jump_kaku;
  std::function<JumpResult(const Text&, const Text&)> kitty = jump_kitty;
  std::function<JumpResult(const Text&)> warp = jump_warp;
  std::function<JumpResult(const Text&, const Text&, const Text&)> wave = jump_wave;
};

// Builds its own process table and runs the first step whose condition holds: cmux,
// zellij, the named tmux pane, tmux ancestry, then the outer terminal's strategy.
JumpResult jump_to_terminal_with_context(const JumpContext& ctx);
JumpResult jump_to_terminal_with_context(const JumpContext& ctx, const process_tree::ProcessTree& tree,
                                         const Strategies& strategies);

}  // namespace vireo_drover::terminal::jump
