/*
 * Picks the most precise way to bring an agent's terminal to the front and runs it.
 * jump_to_terminal_with_context walks a fixed cascade, and the first step whose context field is
 * given decides: a cmux surface, a zellij pane, a named tmux pane, tmux ancestry of the pid, then
 * the outer terminal found by outer_terminal_app, and last a native or desktop application for the
 * agent. The zellij and tmux steps also raise the outer terminal through activate_outer.
 * Per-terminal jumps go through the Strategies table, so each one can be swapped. External tools
 * run through run_command, and most steps ignore whether those commands succeed.
 */
#include "drover/src/terminal/cascade.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <limits>

#include "drover/src/terminal/registry.h"
#include "platform/json_full.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace vireo_drover::terminal::jump {

namespace {

// Lowers only ASCII A–Z and passes every other byte through, UTF-8 included, so comparisons built
// on it ignore ASCII case only.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An empty string counts the same as an absent one, so an empty field never selects a cascade
// step.
bool given(const Text& v) { return v && !v->empty(); }

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Parses the whole string or nothing: "12" gives 12, while "12x", "" or a value outside int64 give
// nullopt. A leading minus is accepted, so "-3" gives -3.
std::optional<std::int64_t> read_i64(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Only JSON integers are accepted. An unsigned value above INT64_MAX, a float such as 2.0, or a
// string gives nullopt instead of wrapping.
std::optional<std::int64_t> json_i64(const platform::json::Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Lowers both sides for each registry entry, so the match ignores ASCII case.
bool is_terminal_bundle(std::string_view bundle_id) {
  const std::string lowered = ascii_lower(bundle_id);
  for (auto id : registry::kTerminalBundleIds)
    if (ascii_lower(id) == lowered) return true;
  return false;
}

// Compares bytes exactly, unlike is_terminal_bundle, so an id that differs from kNativeApps only
// in case does not count here.
bool is_native_app(std::string_view bundle_id) {
  for (const auto& app : kNativeApps)
    if (app.bundle_id == bundle_id) return true;
  return false;
}

// The activation result is discarded, so raising the outer terminal never changes the caller's
// result.
void activate_outer(const JumpContext& ctx, const process_tree::ProcessTree& tree) {
  if (auto app = outer_terminal_app(ctx, tree)) (void)activate_app(*app);
}

// The tab of the pane in zellij's `list-panes --json` output: an array in order, or an
// object's members by key.
std::optional<std::int64_t> zellij_tab_position(std::string_view output, std::int64_t pane) {
  // Unparsable output becomes a null Json and gives nullopt. An entry that lacks an integer id or
  // tab_position is skipped, and the first entry whose id equals pane wins.
  auto doc = platform::json::parse(output).value_or(platform::json::Json());
  if (!(doc.is_array() || doc.is_object())) return std::nullopt;
  for (const auto& item : doc) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    auto tab = item.find("tab_position");
    if (id == item.end() || tab == item.end()) continue;
    auto id_value = json_i64(*id);
    auto tab_value = json_i64(*tab);
    if (id_value && *id_value == pane && tab_value) return tab_value;
  }
  return std::nullopt;
}

// Accepts a bare number ("7") or "terminal_" followed by one ("terminal_7" gives 7). Any other
// form gives nullopt.
std::optional<std::int64_t> zellij_pane_number(std::string_view id) {
  if (auto n = read_i64(id)) return n;
  constexpr std::string_view kPrefix = "terminal_";
  if (id.size() > 9 && id.starts_with(kPrefix)) return read_i64(id.substr(kPrefix.size()));
  return std::nullopt;
}

// Activates the app by bundle id, or by name if that fails, and then runs focus-panel. The caller
// has already checked that the surface id is given. The step reports focused even with no cmux
// binary or a failed command.
JumpResult focus_cmux(const JumpContext& ctx) {
  if (!activate_bundle("com.cmuxterm.app")) (void)activate_app("cmux");
  auto cmux = find_binary("cmux");
  if (!cmux) return JumpResult::focused();
  std::vector<std::string> argv{*cmux, "focus-panel", "--panel", *ctx.cmux_surface_id};
  if (given(ctx.cmux_workspace_id)) {
    argv.push_back("--workspace");
    argv.push_back(*ctx.cmux_workspace_id);
  }
  (void)run_command(argv);
  return JumpResult::focused();
}

// Runs two commands that share the optional --session prefix: list-panes to find the pane's tab,
// then go-to-tab with the position plus one (position 2 becomes "3"). INT64_MAX is refused so the
// +1 cannot overflow. Any failure along the way simply returns.
void select_zellij_tab(const JumpContext& ctx) {
  auto zellij = find_binary("zellij");
  if (!zellij) return;
  auto pane = zellij_pane_number(*ctx.zellij_pane_id);
  if (!pane) return;
  std::vector<std::string> base{*zellij};
  if (given(ctx.zellij_session_name)) {
    base.push_back("--session");
    base.push_back(*ctx.zellij_session_name);
  }
  auto list = base;
  list.insert(list.end(), {"action", "list-panes", "--json", "--tab"});
  auto listed = run_command(list);
  if (!listed || !listed->ok()) return;
  auto tab = zellij_tab_position(listed->out, *pane);
  if (!tab || *tab == std::numeric_limits<std::int64_t>::max()) return;
  base.insert(base.end(), {"action", "go-to-tab", std::to_string(*tab + 1)});
  (void)run_command(base);
}

// TMUX is set only when the payload carries a value: a socket that passes tmux_env_usable is
// passed on, otherwise the commands get nullopt in place of the payload's value. The three
// targeting commands run in order against the pane and their failures are ignored. Only a missing
// tmux binary reports failure.
JumpResult focus_named_tmux_pane(const JumpContext& ctx) {
  auto tmux = find_binary("tmux");
  JumpResult result = JumpResult::failed("tmux not found");
  if (tmux) {
    platform::process::Options options;
    if (given(ctx.tmux_env)) {
      if (tmux_env_usable(*ctx.tmux_env))
        options.env["TMUX"] = *ctx.tmux_env;
      else
        options.env["TMUX"] = std::nullopt;
    }
    for (const char* command : {"switch-client", "select-window", "select-pane"})
      (void)run_command({*tmux, command, "-t", *ctx.tmux_pane}, options);
    result = JumpResult::focused();
  }
  return result;
}

// An editor-like bundle goes to the IDE strategy unless it is a native app of this agent type; in
// that case it falls through to name matching. After that, the first listed substring found in the
// lowered name picks the strategy. A name that matches none of them is activated by name.
JumpResult by_outer_terminal(const JumpContext& ctx, const std::string& name, const Strategies& s) {
  if (ctx.term_bundle_id && is_editor_like_bundle(*ctx.term_bundle_id) &&
      !native_bundle_matches_context(ctx, *ctx.term_bundle_id))
    return s.ide_window(ctx.term_bundle_id, ctx.cwd);
  const std::string lowered = ascii_lower(name);
  if (contains(lowered, "iterm")) {
    if (given(ctx.iterm_session_id)) return s.iterm_by_session(ctx.iterm_session_id);
    return s.iterm_by_tty_or_cwd(ctx.tty, ctx.cwd);
  }
  if (contains(lowered, "ghostty")) return s.ghostty(ctx.cwd, ctx.tty, ctx.agent_type);
  if (contains(lowered, "terminal")) return s.terminal_app(ctx.tty, ctx.cwd);
  if (contains(lowered, "wez")) return s.wezterm(ctx.wezterm_pane, ctx.tty, ctx.cwd);
  if (contains(lowered, "wave")) return s.wave(ctx.wave_block_id, ctx.wave_tab_id, ctx.wave_jwt);
  if (contains(lowered, "kitty")) return s.kitty(ctx.kitty_window_id, ctx.cwd);
  if (contains(lowered, "kaku")) return s.kaku(ctx.wezterm_pane, ctx.tty, ctx.cwd);
  if (contains(lowered, "warp")) return s.warp(ctx.cwd);
  if (auto done = activate_app(name); !done) return JumpResult::failed(done.error());
  return JumpResult::focused();
}

// Runs when no outer terminal is known. A bundle id that is not a terminal is activated only if it
// is a native app matching the agent type. With no bundle id, or a terminal bundle id, the agent
// type is looked up in kAgentDesktopApps. If nothing is found or activation fails, the result is
// not_found.
JumpResult without_outer_terminal(const JumpContext& ctx) {
  std::optional<std::string_view> bundle;
  if (ctx.term_bundle_id && !is_terminal_bundle(*ctx.term_bundle_id)) {
    if (native_bundle_matches_context(ctx, *ctx.term_bundle_id) && is_native_app(*ctx.term_bundle_id))
      bundle = *ctx.term_bundle_id;
  } else if (ctx.agent_type) {
    for (const auto& [type, id] : kAgentDesktopApps)
      if (type == *ctx.agent_type) {
        bundle = id;
        break;
      }
  }
  if (bundle && activate_bundle(*bundle)) return JumpResult::focused();
  return JumpResult::not_found();
}

}  // namespace

// The bundle id is lowered but table entries are compared as written, so a match relies on the
// table's ids being lowercase. Empty slots are skipped, so an empty agent type never matches.
bool native_bundle_matches_context(const JumpContext& ctx, std::string_view bundle_id) {
  const std::string lowered = ascii_lower(bundle_id);
  if (lowered.empty() || !ctx.agent_type) return false;
  for (const auto& app : kNativeApps) {
    if (app.bundle_id != lowered) continue;
    for (auto type : app.agent_types)
      if (!type.empty() && type == *ctx.agent_type) return true;
  }
  return false;
}

// Two tests on the lowered id. The first is a substring list that catches whole families (any id
// containing "zed" or "cursor" counts); the second is an exact list of agent application ids.
bool is_editor_like_bundle(std::string_view bundle_id) {
  const std::string lowered = ascii_lower(bundle_id);
  for (std::string_view part : {"vscode", "vscodium", "todesktop.230313mzl4w4u92", "cursor", "windsurf", "codeium",
                                "zed", "jetbrains", "xcode", "panic.nova", "android.studio", "antigravity"})
    if (contains(lowered, part)) return true;
  for (std::string_view id : {"com.qoder.ide", "com.qoder.ide.helper", "com.factory.app", "com.stepfun.app",
                              "ai.opencode.desktop", "com.tencent.codebuddy", "com.workbuddy.workbuddy",
                              "com.tencent.codebuddy.cn"})
    if (lowered == id) return true;
  return false;
}

// The first rule whose key appears in the lowered name wins, in table order, so "WezTerminal"
// becomes "WezTerm". Unmatched names come back unchanged, case included.
std::string normalized_app_name(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {"iterm", "iTerm2"}, {"ghostty", "Ghostty"}, {"wez", "WezTerm"},         {"kitty", "kitty"},
      {"kaku", "Kaku"},    {"cmux", "cmux"},       {"warp", "Warp"},           {"wave", "Wave"},
      {"alacritty", "Alacritty"},                  {"terminal", "Terminal"},
  };
  for (const auto& [part, canonical] : kRules)
    if (contains(lowered, part)) return std::string(canonical);
  return std::string(name);
}

std::optional<std::string> find_terminal_app_for_tty(std::string_view tty) {
  // Found through the search path, unless a test stands in its own.
  auto listed = run_command({platform::tools::overridden("lsof").value_or("lsof"), tty_to_dev_path(tty)});
  // A failed run or a non-zero exit gives nullopt. The output is made valid UTF-8 before it is
  // scanned.
  if (!listed || !listed->ok()) return std::nullopt;
  const std::string text = platform::text::sanitizeUtf8(listed->out);
  // Takes each line's first whitespace-separated word, the command column, and returns the first
  // one the registry calls a terminal. Blank lines are skipped.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line(text.data() + i, nl - i);
    i = nl + 1;
    const std::size_t start = line.find_first_not_of(" \t\r\f\v");
    if (start == std::string_view::npos) continue;
    const std::size_t end = line.find_first_of(" \t\r\f\v", start);
    const std::string_view first = line.substr(start, end == std::string_view::npos ? line.size() - start : end - start);
    if (registry::is_terminal(first)) return std::string(first);
  }
  return std::nullopt;
}

// For the bundle id and TERM_PROGRAM, the first listed part contained in the lowered value
// decides, and editors map to their app names too. After those, the process tree's nearest
// terminal comes before terminal_app, which the registry must still recognise. The tty scan comes
// last.
std::optional<std::string> outer_terminal_app(const JumpContext& ctx, const process_tree::ProcessTree& tree) {
  if (ctx.term_bundle_id) {
    const std::string b = ascii_lower(*ctx.term_bundle_id);
    static constexpr std::pair<std::string_view, std::string_view> kBundles[] = {
        {"iterm", "iTerm2"},      {"apple.terminal", "Terminal"},
        {"ghostty", "Ghostty"},   {"wezterm", "WezTerm"},
        {"kitty", "kitty"},       {"kaku", "Kaku"},
        {"cmux", "cmux"},         {"warp", "Warp"},
        {"waveterm", "Wave"},     {"commandline.wave", "Wave"},
        {"alacritty", "Alacritty"}, {"vscode", "Code"},
        {"cursor", "Cursor"},     {"todesktop.230313mzl4w4u92", "Cursor"},
        {"windsurf", "Windsurf"}, {"zed", "zed"},
    };
    for (const auto& [part, name] : kBundles)
      if (contains(b, part)) return std::string(name);
  }
  if (ctx.term_program) {
    const std::string p = ascii_lower(*ctx.term_program);
    if (contains(p, "iterm")) return "iTerm2";
    if (contains(p, "apple_terminal") || p == "terminal") return "Terminal";
    static constexpr std::pair<std::string_view, std::string_view> kPrograms[] = {
        {"ghostty", "Ghostty"}, {"wezterm", "WezTerm"},     {"kitty", "kitty"}, {"warp", "Warp"},
        {"wave", "Wave"},       {"alacritty", "Alacritty"}, {"vscode", "Code"}, {"cursor", "Cursor"},
    };
    for (const auto& [part, name] : kPrograms)
      if (contains(p, part)) return std::string(name);
  }
  if (auto nearest = process_tree::find_terminal_app_name(ctx.pid, tree)) return nearest;
  if (ctx.terminal_app && registry::is_terminal(*ctx.terminal_app)) return normalized_app_name(*ctx.terminal_app);
  if (ctx.tty) return find_terminal_app_for_tty(*ctx.tty);
  return std::nullopt;
}

// Only the part before the first comma is checked: "/tmp/s,12,0" checks "/tmp/s". lstat does not
// follow links, so a symlink to a socket fails. The socket must also belong to the effective user.
bool tmux_env_usable(std::string_view tmux_env) {
  const std::string path(tmux_env.substr(0, tmux_env.find(',')));
  if (path.empty()) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// Builds a fresh process tree on every call and uses the default strategies.
JumpResult jump_to_terminal_with_context(const JumpContext& ctx) {
  return jump_to_terminal_with_context(ctx, process_tree::build_tree(), Strategies{});
}

// Each step returns, so only one way of focusing is tried. The zellij step reports focused
// whatever its commands did, while both tmux steps pass on their own result after raising the
// outer terminal.
JumpResult jump_to_terminal_with_context(const JumpContext& ctx, const process_tree::ProcessTree& tree,
                                         const Strategies& strategies) {
  if (given(ctx.cmux_surface_id)) return focus_cmux(ctx);
  if (given(ctx.zellij_pane_id)) {
    select_zellij_tab(ctx);
    activate_outer(ctx, tree);
    return JumpResult::focused();
  }
  if (given(ctx.tmux_pane)) {
    JumpResult result = focus_named_tmux_pane(ctx);
    activate_outer(ctx, tree);
    return result;
  }
  if (process_tree::is_in_tmux(ctx.pid, tree)) {
    JumpResult result = strategies.via_tmux_pid(ctx.pid);
    activate_outer(ctx, tree);
    return result;
  }
  if (auto name = outer_terminal_app(ctx, tree)) return by_outer_terminal(ctx, *name, strategies);
  return without_outer_terminal(ctx);
}

}  // namespace vireo_drover::terminal::jump
