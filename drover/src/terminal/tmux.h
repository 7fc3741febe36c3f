#pragma once
// tmux: finding the pane that hosts a process, and selecting it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "drover/src/terminal/process_tree.h"
#include "platform/process.h"

namespace vireo_drover::terminal::tmux {

struct TmuxTarget {
  std::string session;
  std::string window;  // index, as text
  std::string pane;    // index, as text

  // Split at the first ":" and the first "." after it; the parts are not checked.
  static std::optional<TmuxTarget> parse(std::string_view text);
  // session ":" window "." pane
  std::string to_string() const;
  bool operator==(const TmuxTarget&) const = default;
};

// The pane list line: the pane's address, a space, the pid of the pane's first process.
inline constexpr std::string_view kPaneListFormat = "#{session_name}:#{window_index}.#{pane_index} #{pane_pid}";
// The agent's own process and up to 49 ancestors are compared with each pane.
inline constexpr int kMaxAncestry = 50;

// A test's stand-in from platform/tools.h when there is one, else the hub's executable
// lookup, else the first existing of /opt/homebrew/bin, /usr/local/bin, /usr/bin.
std::optional<std::string> find_tmux_path();
// What a tmux command runs with to reach the server an agent's TMUX value names (the
// socket path before its first ","): TMUX set to the value when the socket is our user's
// and not a link, TMUX unset when it is not; the caller's own environment when no value
// (or an empty one) is given.
platform::process::Options server_options(const std::optional<std::string>& tmux_env);
// The first listed pane whose process is pid or one of its ancestors; none on any failure.
std::optional<TmuxTarget> find_pane_for_pid(std::uint32_t pid);
// The same against a process table the caller already holds, on the server `tmux_env`
// (the agent's TMUX) names: an agent may run on a server of its own (-L, -S, TMUX_TMPDIR).
std::optional<TmuxTarget> find_pane_for_pid(std::uint32_t pid, const process_tree::ProcessTree& tree,
                                            const std::optional<std::string>& tmux_env = std::nullopt);
// The same over a given `list-panes` output and process table.
std::optional<TmuxTarget> pane_in_listing(std::string_view listing, std::uint32_t pid,
                                          const process_tree::ProcessTree& tree);
// select-window, then select-pane. Errors: "tmux not found", "Failed to select tmux
// window s:w", "Failed to select tmux pane s:w.p", or the start failure.
std::expected<void, std::string> switch_to_pane(const TmuxTarget& target);

}  // namespace vireo_drover::terminal::tmux
