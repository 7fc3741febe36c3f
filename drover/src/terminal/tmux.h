#pragma once
// tmux: finding the pane that hosts a process, and selecting it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "drover/src/terminal/process_tree.h"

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
// The first listed pane whose process is pid or one of its ancestors; none on any failure.
std::optional<TmuxTarget> find_pane_for_pid(std::uint32_t pid);
// The same against a process table the caller already holds.
std::optional<TmuxTarget> find_pane_for_pid(std::uint32_t pid, const process_tree::ProcessTree& tree);
// The same over a given `list-panes` output and process table.
std::optional<TmuxTarget> pane_in_listing(std::string_view listing, std::uint32_t pid,
                                          const process_tree::ProcessTree& tree);
// select-window, then select-pane. Errors: "tmux not found", "Failed to select tmux
// window s:w", "Failed to select tmux pane s:w.p", or the start failure.
std::expected<void, std::string> switch_to_pane(const TmuxTarget& target);

}  // namespace vireo_drover::terminal::tmux
