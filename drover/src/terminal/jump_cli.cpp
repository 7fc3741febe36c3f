/*
 * Focus strategies for terminals driven through their own command-line tools, plus one that reads
 * a terminal's SQLite state and sends a keystroke. Each strategy activates the application first,
 * then tries weaker and weaker ways to pick the right pane, tab or window. Every path returns
 * Focused, whatever the later steps do. jump_pane_cli serves two terminals that share one CLI: it
 * activates the given pane directly, or else lists panes as JSON and matches one by pane id,
 * device path or directory. jump_warp finds a database file, queries it read-only with every
 * spelling of the working directory, and turns the tab position into a Command-digit keystroke.
 */
#include <charconv>
#include <cstdio>

#include "drover/src/terminal/jump.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace vireo_drover::terminal::jump {

namespace {

using platform::json::Json;

// targetDigit is bound by the wrapper that warp_keystroke_script puts around this body.
constexpr std::string_view kWarpKeystrokeBody = R"(tell application "System Events"
    tell application process "Warp"
        keystroke targetDigit using command down
    end tell
end tell)";

// Picks one pane whose cwd matches, preferring the active pane, then the focused one, then the
// highest id, and yields its tab position plus one. tab_idx counts tabs of the same window with a
// smaller id, so it is the 0-based position by id. The outer filter drops a tab that is already
// active and any position past the ninth, so no row means there is nothing to switch to.
constexpr std::string_view kWarpQueryHead = R"(
SELECT tab_idx + 1
FROM (
    SELECT
        tp.id,
        tp.is_active,
        COALESCE(pl.is_focused, 0) AS focused,
        w.active_tab_index,
        (
            SELECT COUNT(*) FROM tabs t2
            WHERE t2.window_id = t.window_id AND t2.id < t.id
        ) AS tab_idx
    FROM terminal_panes tp
    LEFT JOIN pane_leaves pl ON tp.id = pl.pane_node_id AND pl.kind = 'terminal'
    LEFT JOIN pane_nodes pn ON tp.id = pn.id
    LEFT JOIN tabs t ON pn.tab_id = t.id
    LEFT JOIN windows w ON t.window_id = w.id
    WHERE tp.cwd IN ()";
// Closes the IN list opened by kWarpQueryHead; warp_tab_query puts the placeholders between the
// two.
constexpr std::string_view kWarpQueryTail = R"()
    ORDER BY tp.is_active DESC, focused DESC, tp.id DESC
    LIMIT 1
)
WHERE active_tab_index != tab_idx
  AND tab_idx BETWEEN 0 AND 8;
)";

// Tried in order relative to the home folder; the first one that exists is used.
constexpr const char* kWarpDatabases[] = {
    "Library/Group Containers/2BBY89MBSN.dev.warp/Library/Application Support/dev.warp.Warp-Stable/warp.sqlite",
    "Library/Application Support/dev.warp.Warp-Stable/warp.sqlite",
};

// A pane list field that is a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> int64_field(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  // A signed integer is taken as is, but an unsigned one only up to INT64_MAX, so e.g. 2^63 gives
  // nullopt instead of wrapping negative.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return std::nullopt;
}

std::optional<std::string> text_field(const Json& entry, const char* key) {
  auto it = entry.find(key);
  // A missing key and a non-string value both give nullopt, which never equals the strings
  // compared below.
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Returns false both when the tool could not start and when it exited with failure.
bool run_ok(const std::vector<std::string>& argv) {
  auto r = run_command(argv);
  return r && r->ok();
}

// WezTerm and Kaku share the command-line interface; only WezTerm looks a refused pane up again.
JumpResult jump_pane_cli(std::string_view app, std::string_view exe_name, bool lookup_pane,
                         const std::optional<std::string>& pane_id, const std::optional<std::string>& tty,
                         const std::optional<std::string>& cwd) {
  (void)activate_app(app);
  // Without the CLI, the activation above is all that can be done.
  const auto exe = find_binary(exe_name);
  if (!exe) return JumpResult::focused();
  // The given id is tried first with a direct activate; an empty id skips this step.
  if (pane_id && !pane_id->empty() && run_ok({*exe, "cli", "activate-pane", "--pane-id", *pane_id}))
    return JumpResult::focused();
  const std::optional<std::string> dev = tty ? std::optional(tty_to_dev_path(*tty)) : std::nullopt;
  auto listed = run_command({*exe, "cli", "list", "--format", "json"});
  if (!listed || !listed->ok()) return JumpResult::focused();
  auto panes = platform::json::parse(listed->out);
  if (!panes || !panes->is_array()) return JumpResult::focused();

  // Returns the first object entry that matches, in the tool's list order, or null; the pointer
  // stays valid because panes lives until the function returns.
  auto first = [&](auto&& matches) -> const Json* {
    for (const auto& entry : *panes)
      if (entry.is_object() && matches(entry)) return &entry;
    return nullptr;
  };
  const Json* target = nullptr;
  // Runs only when lookup_pane is set. The id is compared as decimal text, so "007" never matches
  // pane 7.
  if (lookup_pane && pane_id) {
    target = first([&](const Json& e) {
      auto id = int64_field(e, "pane_id");
      return id && std::to_string(*id) == *pane_id;
    });
  }
  if (!target && dev) target = first([&](const Json& e) { return text_field(e, "tty_name") == *dev; });
  if (!target && cwd) {
    target = first([&](const Json& e) {
      auto c = text_field(e, "cwd");
      return c && (*c == "file://" + *cwd || *c == *cwd);
    });
  }
  if (!target) return JumpResult::focused();
  // A pane id is preferred; the tab id is the fallback when the entry has no usable pane id.
  if (auto id = int64_field(*target, "pane_id")) {
    (void)run_command({*exe, "cli", "activate-pane", "--pane-id", std::to_string(*id)});
  } else if (auto tab = int64_field(*target, "tab_id")) {
    (void)run_command({*exe, "cli", "activate-tab", "--tab-id", std::to_string(*tab)});
  }
  return JumpResult::focused();
}

// Empty text does not count as all digits, so an empty window id falls through to the cwd match.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

JumpResult jump_wezterm(const std::optional<std::string>& pane_id, const std::optional<std::string>& tty,
                        const std::optional<std::string>& cwd) {
  return jump_pane_cli("WezTerm", "wezterm", true, pane_id, tty, cwd);
}

JumpResult jump_kaku(const std::optional<std::string>& pane_id, const std::optional<std::string>& tty,
                     const std::optional<std::string>& cwd) {
  return jump_pane_cli("Kaku", "kaku", false, pane_id, tty, cwd);
}

std::string kitty_cwd_match(std::string_view cwd) {
  std::string out = "cwd:^";
  for (char c : cwd) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through, so UTF-8 names stay intact. E.g. "/a b.c" becomes
    // "cwd:^/a\x20b\x2ec$".
    const bool plain = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '_' || c == '-';
    if (plain) {
      out += c;
    } else {
      // Room for a backslash, "x", two hex digits and the terminator.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    }
  }
  out += '$';
  return out;
}

JumpResult jump_kitty(const std::optional<std::string>& window_id, const std::optional<std::string>& cwd) {
  (void)activate_app("kitty");
  const auto kitten = find_binary("kitten");
  if (!kitten) return JumpResult::focused();
  // Only a number names a window: anything else would change what the match selects.
  if (window_id && all_digits(*window_id)) {
    (void)run_command({*kitten, "@", "focus-window", "--match", "id:" + *window_id});
    // Returns even when focus-window fails; the cwd match is not tried after a numeric id.
    return JumpResult::focused();
  }
  if (cwd) {
    // When the exact-folder match fails, a title match is the fallback.
    if (!run_ok({*kitten, "@", "focus-tab", "--match", kitty_cwd_match(*cwd)}))
      (void)run_command({*kitten, "@", "focus-tab", "--match", "title:claude"});
  }
  return JumpResult::focused();
}

std::string warp_database_uri(std::string_view path) {
  std::string out = "file://";
  for (char c : path) {
    switch (c) {
      // "?" and "#" would otherwise start a query or fragment, and "%" is escaped so that existing
      // percent signs stay literal.
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      case ' ': out += "%20"; break;
      default: out += c;
    }
  }
  // SQLite URI parameters: open read-only and without file locking.
  out += "?mode=ro&nolock=1";
  return out;
}

std::string warp_tab_query(std::size_t spellings) {
  std::string marks;
  // E.g. 3 spellings give "?, ?, ?". Callers pass at least one, because an empty IN list would
  // match nothing.
  for (std::size_t k = 0; k < spellings; ++k) marks += k == 0 ? "?" : ", ?";
  return std::string(kWarpQueryHead) + marks + std::string(kWarpQueryTail);
}

ScriptCall warp_keystroke_script(std::string_view digit) {
  return {"on run argv\nset targetDigit to item 1 of argv\n" + std::string(kWarpKeystrokeBody) + "\nend run",
          {std::string(digit)}};
}

JumpResult jump_warp(const std::optional<std::string>& cwd) {
  (void)activate_app("Warp");
  if (!cwd || cwd->empty()) return JumpResult::focused();
  const std::string home = platform::files::homeDir().string();
  if (home.empty()) return JumpResult::focused();
  std::optional<std::string> database;
  for (const char* rel : kWarpDatabases) {
    const std::string candidate = home + "/" + rel;
    if (platform::files::exists(candidate)) {
      database = candidate;
      break;
    }
  }
  if (!database) return JumpResult::focused();
  const auto spellings = cwd_variants(*cwd);
  if (spellings.empty()) return JumpResult::focused();

  platform::sqlite::ReadOptions options;
  options.busyTimeout = std::chrono::milliseconds(1000);
  // The database step gets at most kChildLimit in total, and waits at most one second on a busy
  // lock.
  options.deadline = std::chrono::steady_clock::now() + kChildLimit;
  auto db = platform::sqlite::Reader::openUri(warp_database_uri(*database), options);
  if (!db) return JumpResult::focused();
  std::vector<platform::sqlite::Value> params(spellings.begin(), spellings.end());
  auto value = db->value(warp_tab_query(spellings.size()), params);
  // A read error or an absent value leaves the application only activated.
  if (!value || !*value) return JumpResult::focused();

  std::optional<std::int64_t> tab;
  // The position is normally an integer; text holding a whole number is accepted too, e.g. " 3 "
  // after trimming.
  if (const auto* n = std::get_if<std::int64_t>(&**value)) {
    tab = *n;
  } else if (auto text = platform::sqlite::textOf(**value)) {
    const std::string t = platform::text::trim(platform::text::sanitizeUtf8(*text));
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && end == t.data() + t.size()) tab = v;
  }
  // Only 1 to 9 map to a Command-digit shortcut; the query already limits tab_idx to 0..8.
  if (tab && *tab >= 1 && *tab <= 9) {
    const auto call = warp_keystroke_script(std::to_string(*tab));
    (void)run_osascript(call.script, call.args);
  }
  return JumpResult::focused();
}

}  // namespace vireo_drover::terminal::jump
