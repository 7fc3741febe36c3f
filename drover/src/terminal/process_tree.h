#pragma once
// What focus knows about an agent's process without asking it: the process table, the
// terminal variables of its environment and its ancestors', tmux and the nearest terminal.
// Nothing here fails: what cannot be read is absent.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "drover/src/terminal/registry.h"

namespace platform {
class ProcessTable;
}

namespace vireo_drover::terminal::process_tree {

using registry::is_terminal;

struct ProcessInfo {
  std::uint32_t ppid = 0;
  std::optional<std::string> tty;  // as the listing prints it ("ttys003", "pts/3"); none for "??"
  std::string comm;                // the executable's path, or the short name
  bool operator==(const ProcessInfo&) const = default;
};

using ProcessTree = std::map<std::uint32_t, ProcessInfo>;

// The terminal variables, nearest process first; an empty text was set to nothing.
struct TerminalEnv {
  std::optional<std::string> term_program;          // TERM_PROGRAM
  std::optional<std::string> iterm_session_id;      // ITERM_SESSION_ID
  std::optional<std::string> tmux;                  // TMUX
  std::optional<std::string> kitty_window_id;       // KITTY_WINDOW_ID
  std::optional<std::string> cf_bundle_identifier;  // __CFBundleIdentifier
  std::optional<std::string> wezterm_pane;          // WEZTERM_PANE
  std::optional<std::string> waveterm_blockid;      // WAVETERM_BLOCKID
  std::optional<std::string> waveterm_tabid;        // WAVETERM_TABID
  std::optional<std::string> waveterm_jwt;          // WAVETERM_JWT
  std::optional<std::string> zellij_pane_id;        // ZELLIJ_PANE_ID
  std::optional<std::string> zellij_session_name;   // ZELLIJ_SESSION_NAME
  std::optional<std::string> cmux_surface_id;       // CMUX_SURFACE_ID
  std::optional<std::string> cmux_workspace_id;     // CMUX_WORKSPACE_ID
  bool operator==(const TerminalEnv&) const = default;
};

// The process table: `ps -eo pid,ppid,tty,comm` on macOS, the system's table elsewhere
// (no child process). Empty when it cannot be read.
ProcessTree build_tree();
ProcessTree build_tree(const platform::ProcessTable& table);
// Rows of a `ps -eo pid,ppid,tty,comm` listing: the heading and unreadable ids are
// skipped, "??" is no terminal, a later row replaces an earlier one with the same id.
ProcessTree parse_ps_listing(std::string_view listing);

// The process's environment as "NAME=value" lines, or none.
std::optional<std::string> read_proc_environ(std::uint32_t pid);
// From pid upward: the nearest value wins; the walk ends at a process missing from the
// table, at a terminal (whose environment is read) or after twenty processes, and never
// reads process 0 or 1.
TerminalEnv read_terminal_env(std::uint32_t pid, const ProcessTree& tree);
// Whether pid or one of its nearest twenty ancestors runs a command containing "tmux".
bool is_in_tmux(std::uint32_t pid, const ProcessTree& tree);
// The command of the nearest of pid and its ancestors (twenty at most) that is a terminal.
std::optional<std::string> find_terminal_app_name(std::uint32_t pid, const ProcessTree& tree);

}  // namespace vireo_drover::terminal::process_tree
