/*
 * Finds the tmux pane that hosts a process and switches to it. The lookup finds a tmux binary,
 * lists every pane's address and first process id, and walks the process table up from the agent's
 * pid until it meets one of those ids. The table is built only after tmux has answered. A jump
 * then selects the window and the pane and raises the nearest terminal found in the same table.
 */
#include "drover/src/terminal/tmux.h"

#include <charconv>
#include <sys/stat.h>

#include "drover/src/agents/executable.h"
#include "drover/src/terminal/cascade.h"
#include "drover/src/terminal/jump.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace vireo_drover::terminal {

namespace tmux {

namespace {

// Reads a pane pid with an optional "+" and digits only: "+123" gives 123, while "12a", " 12", an
// empty text or a value beyond 32 bits give none.
std::optional<std::uint32_t> read_pid(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool entry_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Compares pid, then each parent in turn, with pane_pid, counting comparisons against
// kMaxAncestry. A process at or below 1 is still compared, then ends the walk. For pid 500 with
// parent 400, pane_pid 400 matches on the second comparison.
bool in_ancestry(std::uint32_t pid, std::uint32_t pane_pid, const process_tree::ProcessTree& tree) {
  std::uint32_t current = pid;
  for (int compared = 1;; ++compared) {
    if (current == pane_pid) return true;
    if (compared >= kMaxAncestry || current <= 1) return false;
    auto it = tree.find(current);
    if (it == tree.end()) return false;
    current = it->second.ppid;
  }
}

}  // namespace

std::optional<TmuxTarget> TmuxTarget::parse(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(colon + 1);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return TmuxTarget{std::string(text.substr(0, colon)), std::string(rest.substr(0, dot)),
                    std::string(rest.substr(dot + 1))};
}

std::string TmuxTarget::to_string() const { return session + ":" + window + "." + pane; }

std::optional<std::string> find_tmux_path() {
  if (auto fake = platform::tools::overridden("tmux")) {
    if (entry_exists(*fake)) return fake;
    return std::nullopt;
  }
  if (auto found = agents::executable::find_binary_generic("tmux")) return found->string();
  for (const char* c : {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"})
    if (entry_exists(c)) return std::string(c);
  return std::nullopt;
}

std::optional<TmuxTarget> pane_in_listing(std::string_view listing, std::uint32_t pid,
                                          const process_tree::ProcessTree& tree) {
  const std::string text = platform::text::sanitizeUtf8(listing);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + i, nl - i);
    i = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    auto pane_pid = read_pid(line.substr(space + 1));
    if (!pane_pid) continue;
    // The first pane whose pid is in the process's ancestry decides the result; if its address
    // does not parse, the search ends with none.
    if (in_ancestry(pid, *pane_pid, tree)) return TmuxTarget::parse(line.substr(0, space));
  }
  return std::nullopt;
}

namespace {

// The table is built only once tmux has listed its panes, and only when it has.
template <class TreeOf>
std::optional<TmuxTarget> find_pane(std::uint32_t pid, TreeOf&& tree_of, platform::process::Options options = {}) {
  auto path = find_tmux_path();
  if (!path) return std::nullopt;
  auto r = jump::run_command({*path, "list-panes", "-a", "-F", std::string(kPaneListFormat)}, std::move(options));
  // A start failure or a non-zero exit means no pane, and the process table is never built.
  if (!r || !r->ok()) return std::nullopt;
  return pane_in_listing(r->out, pid, tree_of());
}

}  // namespace

platform::process::Options server_options(const std::optional<std::string>& tmux_env) {
  platform::process::Options options;
  // An empty value is treated like no value: the command keeps the caller's TMUX.
  if (tmux_env && !tmux_env->empty()) {
    if (jump::tmux_env_usable(*tmux_env))
      options.env["TMUX"] = *tmux_env;
    else
      options.env["TMUX"] = std::nullopt;
  }
  return options;
}

std::optional<TmuxTarget> find_pane_for_pid(std::uint32_t pid) {
  return find_pane(pid, [] { return process_tree::build_tree(); });
}

std::optional<TmuxTarget> find_pane_for_pid(std::uint32_t pid, const process_tree::ProcessTree& tree,
                                            const std::optional<std::string>& tmux_env) {
  return find_pane(pid, [&]() -> const process_tree::ProcessTree& { return tree; }, server_options(tmux_env));
}

std::expected<void, std::string> switch_to_pane(const TmuxTarget& target) {
  auto path = find_tmux_path();
  if (!path) return std::unexpected(std::string("tmux not found"));
  // select-window takes "session:window" and select-pane takes the full "session:window.pane"; the
  // pane is not tried when the window step fails.
  const std::string window = target.session + ":" + target.window;
  auto w = jump::run_command({*path, "select-window", "-t", window});
  if (!w) return std::unexpected(w.error());
  if (!w->ok()) return std::unexpected("Failed to select tmux window " + window);
  const std::string pane = target.to_string();
  auto p = jump::run_command({*path, "select-pane", "-t", pane});
  if (!p) return std::unexpected(p.error());
  if (!p->ok()) return std::unexpected("Failed to select tmux pane " + pane);
  return {};
}

}  // namespace tmux

namespace jump {

JumpResult jump_via_tmux_pid(std::uint32_t pid) {
  // One table serves the pane lookup and the terminal search after the switch.
  std::optional<process_tree::ProcessTree> built;
  auto pane = tmux::find_pane(
      pid, [&]() -> const process_tree::ProcessTree& { return built.emplace(process_tree::build_tree()); });
  if (!pane) return JumpResult::failed("Could not find tmux pane for agent");
  if (auto switched = tmux::switch_to_pane(*pane); !switched)
    return JumpResult::failed("Failed to switch tmux pane: " + switched.error());
  const auto& tree = *built;
  // Raising the terminal is best effort: its failure is ignored and the jump still counts as
  // focused.
  if (auto app = process_tree::find_terminal_app_name(pid, tree)) (void)activate_app(*app);
  return JumpResult::focused();
}

}  // namespace jump

}  // namespace vireo_drover::terminal
