#pragma once
// Bringing an agent's terminal to the front: the focus context, the outcome, and the
// helpers that every strategy shares. Everything runs on the calling thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drover/src/terminal/jump_input.h"
#include "platform/process.h"

namespace vireo_drover::terminal {

// The merged focus context: the request's values and the agent's terminal environment.
// A present empty text differs from an absent one.
struct JumpContext {
  std::uint32_t pid = 0;  // 0: no process
  std::optional<std::string> cwd, tty, term_program, term_bundle_id, terminal_app, iterm_session_id, kitty_window_id,
      wezterm_pane, tmux_pane, tmux_env, cmux_surface_id, cmux_workspace_id, agent_type, wave_block_id, wave_tab_id,
      wave_jwt, zellij_pane_id, zellij_session_name;
  bool operator==(const JumpContext&) const = default;
};

struct JumpResult {
  enum class Kind { Focused, NotFound, Failed };
  Kind kind = Kind::NotFound;
  std::string message;  // Failed: why

  static JumpResult focused() { return {Kind::Focused, {}}; }
  static JumpResult not_found() { return {Kind::NotFound, {}}; }
  static JumpResult failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  bool operator==(const JumpResult&) const = default;
};

// Runs the focus attempt for a request on the calling thread.
JumpResult jump_session(const JumpInput& input);

namespace jump {

// Every child of the focus code is killed after this long, so no request hangs on one.
inline constexpr std::chrono::seconds kChildLimit{10};

// Runs a program (argv[0] a path) with captured output and the child limit; fails only
// when it cannot be started.
std::expected<platform::process::Result, std::string> run_command(const std::vector<std::string>& argv,
                                                                   platform::process::Options options = {});

// Runs a constant AppleScript with values it reads as `item k of argv`. Fails with
// "osascript: " and the start error, or with osascript's trimmed standard error.
std::expected<void, std::string> run_osascript(std::string_view script, const std::vector<std::string>& args = {});

// The application name `activate_app` uses: the part after the last "/", every trailing
// ".app" removed.
std::string app_name_of(std::string_view name_or_path);
// `open -a` with the application name, else AppleScript's activate with the name as its
// argument. Messages: "Failed to run open: ...", "Failed to run osascript: ...",
// "Could not activate <name>: <osascript's standard error>".
std::expected<void, std::string> activate_app(std::string_view name_or_path);
// `open -b`. Messages: "Failed to run open: ...", or open's trimmed standard error.
std::expected<void, std::string> activate_bundle(std::string_view bundle_id);

// Where find_binary looks: `root` is put before the system folders ("" is the real root),
// `home` replaces the home folder (nullopt: the user's home, "" when unknown).
struct BinaryRoots {
  std::string root;
  std::optional<std::string> home;
};
// The first existing entry among the system folders ("/opt/homebrew/bin", "/usr/local/bin",
// "/usr/bin", cmux's and Kaku's application folders) and home's ".local/bin". PATH is not used.
std::optional<std::string> find_binary(std::string_view name);
std::optional<std::string> find_binary(std::string_view name, const BinaryRoots& roots);
// Tests: the roots find_binary(name) uses from now on (BinaryRoots{} restores the real ones).
void set_binary_roots(BinaryRoots roots);

// The spellings of a working directory: with and without a final "/", and /private/tmp,
// /private/var, /private/etc with and without "/private", sorted by bytes, no duplicates.
std::vector<std::string> cwd_variants(std::string_view dir);
// "/dev/..." stays; "ttys003" -> "/dev/ttys003"; "s003" -> "/dev/ttys003".
std::string tty_to_dev_path(std::string_view tty);

// Selects the tmux pane that holds the process and activates its terminal application.
// Failed: "Could not find tmux pane for agent", "Failed to switch tmux pane: ...".
JumpResult jump_via_tmux_pid(std::uint32_t pid);

// Activates Wave, then focuses the block when block id, tab id and token are all given.
JumpResult jump_wave(const std::optional<std::string>& block_id, const std::optional<std::string>& tab_id,
                     const std::optional<std::string>& jwt);

// --- Editor window and scripted terminals (AppleScript; only constant text is compiled) ---

// A constant script and the values it reads as `item k of argv`.
struct ScriptCall {
  std::string script;
  std::vector<std::string> args;
  bool operator==(const ScriptCall&) const = default;
};

// The last path component after trimming white space and trailing "/" and "\"; "" when none.
std::string folder_name_of(std::string_view cwd);

ScriptCall ide_window_script(std::string_view bundle_id, std::string_view folder);
ScriptCall iterm_session_script(std::string_view unique_id);
// The frame with the terminal clause (device path) and the directory clause (path, folder).
ScriptCall iterm_tty_or_cwd_script(const std::optional<std::string>& dev_path,
                                   const std::optional<std::pair<std::string, std::string>>& dir_and_folder);
ScriptCall ghostty_index_script(std::uint32_t index, const std::vector<std::string>& cwds);
ScriptCall ghostty_general_script(const std::vector<std::string>& cwds, std::string_view folder,
                                  std::string_view agent_type);
ScriptCall terminal_app_script(std::string_view dev_path, std::string_view folder, bool tty_block, bool folder_block);

// Ghostty's pseudo-terminal entries in `lsof -p` output: (descriptor, minor number) of each
// "/dev/ptmx" line, sorted by descriptor (equal ones keep their order).
std::vector<std::pair<std::uint32_t, std::uint32_t>> ptmx_entries(std::string_view lsof_output);
// The 1-based position among those entries of the one whose minor number is the terminal's
// ("/dev/ttysN"); none when the name is no such terminal or nothing matches.
std::optional<std::uint32_t> ghostty_terminal_index(std::string_view tty, std::string_view lsof_output);

JumpResult jump_to_ide_window(const std::optional<std::string>& bundle_id, const std::optional<std::string>& cwd);
JumpResult jump_iterm_by_session(const std::optional<std::string>& session_id);
JumpResult jump_iterm_by_tty_or_cwd(const std::optional<std::string>& tty, const std::optional<std::string>& cwd);
JumpResult jump_ghostty(const std::optional<std::string>& cwd, const std::optional<std::string>& tty,
                        const std::optional<std::string>& agent_type);
JumpResult jump_terminal_app(const std::optional<std::string>& tty, const std::optional<std::string>& cwd);

// --- Terminals driven through their own tools; each ends in Focused after the activation ---

JumpResult jump_wezterm(const std::optional<std::string>& pane_id, const std::optional<std::string>& tty,
                        const std::optional<std::string>& cwd);
JumpResult jump_kaku(const std::optional<std::string>& pane_id, const std::optional<std::string>& tty,
                     const std::optional<std::string>& cwd);
JumpResult jump_kitty(const std::optional<std::string>& window_id, const std::optional<std::string>& cwd);
JumpResult jump_warp(const std::optional<std::string>& cwd);

// kitty's match value for a folder: "cwd:^...$" with every ASCII character other than
// letters, digits, "/", "_" and "-" written as \xHH, so it matches that folder only.
std::string kitty_cwd_match(std::string_view cwd);
// "file://" + the path with "%", "?", "#" and space percent-encoded + "?mode=ro&nolock=1".
std::string warp_database_uri(std::string_view path);
// The tab query with one "?" per directory spelling.
std::string warp_tab_query(std::size_t spellings);
// The keystroke script that sends Command and the digit.
ScriptCall warp_keystroke_script(std::string_view digit);

}  // namespace jump

}  // namespace vireo_drover::terminal
