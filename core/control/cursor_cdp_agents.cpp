/*
 * Drives Cursor's agents window through its debugging endpoints and reads Cursor's own state
 * database. Page scripts are built by joining fixed JavaScript pieces with the JSON selector list
 * and the embedded conversation id. selectionExpression clicks the sidebar row whose React props
 * hold the id, and sidebarTitlesExpression maps header ids to row titles. jump runs the selection
 * script on the first agents page that has the row, then polls the database through
 * waitForSelection. restoreAgentsSession retries jump until a deadline. selectedAgent reads the
 * stored selection from state.vscdb in the user-data folder named on Cursor's command line.
 */
#include "core/control/cursor_cdp_agents.h"

#include <algorithm>

#include "core/control/cursor_cdp_discovery.h"
#include "core/control/cursor_cdp_pacing.h"
#include "core/control/cursor_cdp_pages.h"
#include "core/control/cursor_cdp_script.h"
#include "core/control/cursor_cdp_transport.h"
#include "platform/cursor_user_data.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace flarepost::CursorCDPJumpClient {

namespace {

using platform::json::Json;

// ItemTable key under which Cursor stores the selected conversation id.
constexpr std::string_view kSelectedAgentKey = "cursor/glass.selectedAgent";
// Seconds between database reads in waitForSelection.
constexpr double kSelectionPoll = 0.05;
// restoreAgentsSession gives each jump attempt 3 s and pauses 0.45 s between failed attempts.
constexpr double kRestoreJumpTimeout = 3.0;
constexpr double kRestorePause = 0.45;
// Cursor's database is polled several times a second: a locked file must not hold a poll long.
constexpr auto kDatabaseDeadline = std::chrono::seconds(2);

// Turns kSidebarSelectors into a JSON array text. It is spliced right after the scripts' `const
// selectors = `, so the page tries the selectors in the same order as the C++ array.
std::string selectorsJson() {
  Json list = Json::array();
  for (auto s : kSidebarSelectors) list.push_back(std::string(s));
  return list.dump();
}

// Shared by both scripts: rows found by the selector list, each once, and their React props keys.
constexpr std::string_view kRowHelpers = R"JS(;
  const querySidebarButtons = () => {
    const out = [];
    const seen = new Set();
    for (const selector of selectors) {
      let found = [];
      try { found = document.querySelectorAll(selector); } catch (e) { continue; }
      for (const el of found) {
        if (!seen.has(el)) { seen.add(el); out.push(el); }
      }
    }
    return out;
  };
  const reactPropsKeys = (el) => {
    try { return Object.getOwnPropertyNames(el).filter((k) => k.startsWith('__reactProps$')); } catch (e) { return []; }
  };
  const propsOf = (el, key) => { try { return el[key]; } catch (e) { return undefined; } };
)JS";

// Continues directly after the embedded id, so it finishes the `target` declaration. idMatch
// accepts an exact match, or a prefix match in either direction when both strings have at least 8
// characters: "abcd1234" matches "abcd1234efgh", but "abc" matches only "abc". containsTarget
// walks props iteratively, to depth 10 and at most 50000 values, and uses a seen set so cycles
// end.
constexpr std::string_view kSelectionHead = R"JS([0];
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const idMatch = (value) => {
    if (typeof value !== 'string' || value.length === 0) return false;
    if (value === target) return true;
    if (Math.min(value.length, target.length) < 8) return false;
    return value.startsWith(target) || target.startsWith(value);
  };
  const containsTarget = (root) => {
    const stack = [[root, 0]];
    const seen = new Set();
    let taken = 0;
    while (stack.length > 0 && taken < 50000) {
      const [value, depth] = stack.pop();
      taken += 1;
      if (!value || depth > 10) continue;
      if (typeof value !== 'object' && typeof value !== 'function') continue;
      if (seen.has(value)) continue;
      seen.add(value);
      try {
        if (idMatch(value.header && value.header.id) ||
            idMatch(value.props && value.props.header && value.props.header.id) ||
            idMatch(value.composerId) || idMatch(value.conversationId) || idMatch(value.id)) {
          return true;
        }
        for (const key of Object.keys(value)) stack.push([value[key], depth + 1]);
      } catch (e) {}
    }
    return false;
  };
  const selectors = )JS";

// Fallbacks run in order. First the rows already visible. Next, every "More" button is clicked and
// the rows are checked again. Then the first scrollable sidebar container is scrolled one client
// height at a time, and scrollTop is reset to 0 if the row never appears. Last, any element whose
// props carry onSelect or onClick and contain the target is clicked. The sleeps give the page time
// to render between steps, and any exception resolves to false.
constexpr std::string_view kSelectionTail = R"JS(;
  const selectVisible = () => {
    for (const row of querySidebarButtons()) {
      for (const key of reactPropsKeys(row)) {
        if (!containsTarget(propsOf(row, key))) continue;
        const el = row.closest('.ui-sidebar-menu-button') || row.querySelector('.ui-sidebar-menu-button') || row;
        el.click();
        return true;
      }
    }
    return false;
  };
  try {
    if (selectVisible()) { await sleep(80); return true; }
    const more = Array.from(document.querySelectorAll('button,[role="button"]'))
      .filter((el) => (el.textContent || '').trim() === 'More');
    if (more.length > 0) {
      for (const el of more) { try { el.click(); } catch (e) {} }
      await sleep(120);
      if (selectVisible()) { await sleep(80); return true; }
    }
    const containerSelectors = ['.glass-sidebar-agent-list-container', '.ui-sidebar-menu', '[class*="sidebar-menu"]',
      '.glass-sidebar-scroll', '.glass-sidebar [style*="overflow"]', '.glass-sidebar'];
    let container = null;
    for (const selector of containerSelectors) {
      container = document.querySelector(selector);
      if (container) break;
    }
    // A container without height would never advance.
    if (container && container.clientHeight > 0 && container.scrollHeight > container.clientHeight) {
      for (let position = 0; position < container.scrollHeight; position += container.clientHeight) {
        container.scrollTop = position;
        await sleep(80);
        if (selectVisible()) { await sleep(80); return true; }
      }
      container.scrollTop = 0;
    }
    for (const el of document.querySelectorAll('*')) {
      for (const key of reactPropsKeys(el)) {
        const props = propsOf(el, key);
        if (!props || (typeof props.onSelect !== 'function' && typeof props.onClick !== 'function')) continue;
        if (!containsTarget(props)) continue;
        el.click();
        return true;
      }
    }
    return false;
  } catch (e) {
    return false;
  }
})())JS";

// Synchronous script. It returns a JSON object text rather than an object, so the caller decodes
// it as a map from id to title.
constexpr std::string_view kTitlesHead = R"JS((() => {
  const selectors = )JS";

// findHeader returns the first `header` with a non-null id, walking at most 20000 values to depth
// 9. The title prefers header.name (trimmed), then header.title, then the row's first non-empty
// text line. Titles reading "[object Object]" are dropped, and a later row with the same id
// overwrites an earlier one.
constexpr std::string_view kTitlesTail = R"JS(;
  const findHeader = (root) => {
    const stack = [[root, 0]];
    const seen = new Set();
    let taken = 0;
    while (stack.length > 0 && taken < 20000) {
      const [value, depth] = stack.pop();
      taken += 1;
      if (!value || depth > 9) continue;
      if (typeof value !== 'object' && typeof value !== 'function') continue;
      if (seen.has(value)) continue;
      seen.add(value);
      try {
        const header = value.header || (value.props && value.props.header);
        if (header && header.id !== undefined && header.id !== null) return header;
        for (const key of Object.keys(value)) stack.push([value[key], depth + 1]);
      } catch (e) {}
    }
    return null;
  };
  const titles = {};
  try {
    for (const row of querySidebarButtons()) {
      for (const key of reactPropsKeys(row)) {
        const header = findHeader(propsOf(row, key));
        if (!header) continue;
        const lines = String(row.innerText || row.textContent || '').split('\n').map((s) => s.trim());
        const visible = lines.find((s) => s.length > 0) || '';
        let title = visible;
        if (typeof header.name === 'string' && header.name.trim().length > 0) {
          title = header.name.trim();
        } else if (typeof header.title === 'string') {
          title = header.title;
        }
        if (title && title !== '[object Object]') titles[String(header.id)] = title;
      }
    }
  } catch (e) {}
  return JSON.stringify(titles);
})())JS";

// Uses the first command line that mentions "Cursor" (case-insensitively) and carries
// --user-data-dir with "=" or whitespace. The value may be double-quoted, single-quoted or bare; a
// bare value runs up to the next " --" or the end. For example, `Cursor --user-data-dir=~/cd
// --foo` gives ~/cd with the tilde expanded. Without such a command line, the platform's default
// Cursor folder is used.
std::filesystem::path userDataDirFrom(const std::vector<std::string>& commands) {
  static const auto pattern =
      platform::text::Regex::fixed(R"(--user-data-dir(?:=|\s+)(?:\"([^\"]+)\"|'([^']+)'|(.+?))(?=\s--|$))");
  for (const auto& command : commands) {
    if (!platform::text::containsCaseInsensitive(command, "Cursor")) continue;
    auto match = pattern.first(command);
    if (!match) continue;
    // Each quoting form has its own capture group, so only the one that matched holds the path.
    for (std::size_t group = 1; group <= 3; ++group) {
      if (match->matched(group)) return platform::files::expandTilde(match->str(group));
    }
  }
  return platform::cursorUserDataDir();
}

}  // namespace

// Concatenation order matters. The head ends with `const selectors = ` and needs the JSON next.
// kRowHelpers opens with ";" to end that declaration, and the tail closes and calls the async
// function.
std::string selectionExpression(const std::string& composerId) {
  std::string script = "(async () => {\n  const target = ";
  script += embedText(composerId);
  script += kSelectionHead;
  script += selectorsJson();
  script += kRowHelpers;
  script += kSelectionTail;
  return script;
}

// Same assembly as selectionExpression, without the target id or the async wrapper.
std::string sidebarTitlesExpression() {
  std::string script(kTitlesHead);
  script += selectorsJson();
  script += kRowHelpers;
  script += kTitlesTail;
  return script;
}

// Returns nullopt when the database file is missing or cannot be opened, when no value comes back,
// and when the value is not valid UTF-8 text or is blank after trimming. The deadline stops a
// locked database from holding the caller past 2 s.
std::optional<std::string> selectedAgent(const std::vector<std::string>& commands) {
  auto database = userDataDirFrom(commands) / "User" / "globalStorage" / "state.vscdb";
  if (!platform::files::exists(database)) return std::nullopt;
  platform::sqlite::ReadOptions options;
  options.deadline = std::chrono::steady_clock::now() + kDatabaseDeadline;
  auto reader = platform::sqlite::Reader::open(database, options);
  if (!reader) return std::nullopt;
  auto value = reader->value("SELECT value FROM ItemTable WHERE key = ?1 LIMIT 1", {std::string(kSelectedAgentKey)});
  if (!value || !*value) return std::nullopt;
  auto text = platform::sqlite::textOf(**value);
  if (!text || !platform::text::isValidUtf8(*text)) return std::nullopt;
  std::string trimmed = platform::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Prefers the folder named by a running Cursor. An empty command list makes userDataDirFrom fall
// back to the default folder.
std::optional<std::string> persistedSelectedAgent() {
  auto selected = selectedAgent(cursorProcessCommands());
  if (selected && !selected->empty()) return selected;
  return selectedAgent({});
}

// Reads before testing the deadline, so even a zero timeout performs one read. The result of each
// read is compared with the exact, untrimmed id.
bool waitForSelection(const std::string& composerId, const std::vector<std::string>& commands, double timeout) {
  auto deadline = pacedDeadline(timeout);
  while (true) {
    if (selectedAgent(commands) == composerId) return true;
    pacedSleep(kSelectionPoll);
    if (pacedNow() >= deadline) return false;
  }
}

// Page lookup gets 15% of the timeout, capped at 0.5 s, and the script gets the rest, at least 2
// s. A timeout of 3 gives 0.45 and 2.55; a timeout of 1 gives 0.15 and 2.0. After a click, success
// is returned whatever the database wait finds.
std::expected<void, ClientError> jump(const std::string& composerId, double timeout) {
  std::string id = platform::text::trim(composerId);
  if (id.empty()) return std::unexpected(ClientError::targetNotFound);
  auto commands = cursorProcessCommands();
  auto endpoints = debugEndpoints(commands);
  if (endpoints.empty()) return std::unexpected(ClientError::endpointUnavailable);
  const double pageTimeout = std::min(timeout * 0.15, 0.5);
  const double selectionTimeout = std::max(timeout - pageTimeout, 2.0);
  bool triedPage = false;
  for (const auto& endpoint : endpoints) {
    auto page = agentsPage(endpoint, pageTimeout);
    if (!page) continue;
    auto selected = evaluate(selectionExpression(id), *page, selectionTimeout);
    if (selected && *selected) {
      waitForSelection(id, commands, std::min(timeout, 0.8));
      return {};
    }
    // A script timeout ends the search at once instead of trying further endpoints.
    if (!selected && selected.error() == ClientError::timeout) return std::unexpected(ClientError::timeout);
    triedPage = true;
  }
  // targetNotFound means at least one agents page ran the script without finding the row;
  // agentsPageMissing means no endpoint offered an agents page.
  return std::unexpected(triedPage ? ClientError::targetNotFound : ClientError::agentsPageMissing);
}

// A jump started just before the deadline still runs its full 3 s, so the whole call can outlast
// max(timeoutSec, 2).
bool restoreAgentsSession(const std::string& composerId, double timeoutSec) {
  std::string id = platform::text::trim(composerId);
  if (id.empty()) return false;
  auto deadline = pacedDeadline(std::max(timeoutSec, 2.0));
  while (pacedNow() < deadline) {
    if (jump(id, kRestoreJumpTimeout)) return true;
    pacedSleep(kRestorePause);
  }
  return false;
}

// Each endpoint's page lookup is capped at 0.8 s. The first reply that decodes as a string map
// wins, and endpoints without a page or with an undecodable reply are skipped.
std::map<std::string, std::string> agentsSidebarTitles(double timeout) {
  auto endpoints = debugEndpoints(cursorProcessCommands());
  const std::string script = sidebarTitlesExpression();
  for (const auto& endpoint : endpoints) {
    auto page = agentsPage(endpoint, std::min(timeout, 0.8));
    if (!page) continue;
    auto text = evaluateString(script, *page, timeout);
    if (!text) continue;
    auto titles = platform::json::decode<std::map<std::string, std::string>>(*text);
    if (titles) return *titles;
  }
  return {};
}

}  // namespace flarepost::CursorCDPJumpClient
