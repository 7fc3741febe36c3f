/*
 * Maintains the rule block inside Cursor's personal context, a text value stored under one key of
 * its global state SQLite database, along with the confirmations kept in the settings and a small
 * global-rule probe cache. Every read goes through readCursorPersonalContext with an adjustable
 * busy time-out, and every write goes through writeCursorPersonalContext. Install reads the
 * context, refuses a half-open block, merges the block and writes only when the text changed.
 * Uninstall and the legacy clean-up strip blocks and swallow failures. All settings flags change
 * through changeSettings, which checks the condition on a plain load and again inside
 * Config::update.
 */
#include "core/installer/cursor_user_rule.h"

#include <mutex>
#include <system_error>

#include "core/foundation/config.h"
#include "core/installer/command_runner.h"
#include "core/installer/cursor_mcp.h"
#include "core/installer/cursor_workspace_rules_sync.h"
#include "core/installer/managed_rules_block.h"
#include "platform/cursor_user_data.h"
#include "platform/files.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace flarepost::Installer {

namespace fs = std::filesystem;

// cursorUserRuleStatus compares this string verbatim. Any edit here makes existing installs report
// stale until installCursorUserRule writes the new text.
const std::string_view userRuleCanonicalText = R"TXT(WHEN YOU NEED TO ASK THE USER A MULTIPLE-CHOICE QUESTION — clarification,
confirmation of a destructive action, picking between alternatives,
choosing a path forward, "should I do X or Y?", or any moment where you
want the user to choose between options — you MUST call the built-in
`AskQuestion` tool/UI so the question and options appear in the Cursor
chat with native formatting the user can read and tap.

Harrow mirrors that AskQuestion to the Mac floating panel and the
paired phone. The user may answer in ANY of: Cursor's native picker,
the Harrow Mac panel, or the phone — whichever responds first wins
(competitive confirm). Do NOT skip AskQuestion and only call Harrow MCP
`ask_user`, or the chat will hide the options from users who prefer
answering inside the agent window.

EVEN IN PLAN / PLANNING / PROPOSAL / BRAINSTORMING / READONLY context: if
your response ends by asking the user to pick from labeled alternatives
(方案 A / 方案 B, option A / option B, 1 / 2 / 3, etc.), it IS a
multiple-choice question and MUST go through `AskQuestion`. "Ending a plan
with a confirmation" does NOT exempt you. Treat ALL of these phrases as
multi-choice triggers, even when wrapped in recap prose: 需要你确认,
请确认, 选哪个, 走哪个方案, 走哪条路径, 你来定, 哪个先做, 方案 A, 方案 B,
option A, option B, which one, which would, pick one, choose one.

This is mandatory and not negotiable. Away-from-keyboard users get the
Harrow phone/Mac mirror; at-desk users keep the native Cursor picker.

Call shape: use Cursor's built-in AskQuestion with 2-8 options when it
appears in your tool list.
If AskQuestion is NOT in your tool list (common on Grok): do NOT attempt
AskQuestion and do NOT end with vague “confirm your intent” prose. MUST
(1) write the question and 2-8 options as readable chat prose
(recommended first), THEN (2) call Harrow MCP
`ask_user({ question, options })` in the same turn. Prose is Cursor-side
context; ask_user is Mac/phone. Never call ask_user without that prose.)TXT";

namespace {

// Used whenever no override is set. The reader waits up to this long on a locked database before
// failing.
constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

// A process-wide override with its own mutex, so tests can change the time-out while other threads
// read it.
struct DatabaseSettings {
  std::mutex lock;
  std::optional<std::chrono::milliseconds> busyTimeout;
};

// The function-local static is built on first use, so no other static's initialisation order
// matters.
DatabaseSettings& databaseSettings() {
  static DatabaseSettings settings;
  return settings;
}

// Reads the override under the lock and falls back to 5000 ms while it is nullopt.
std::chrono::milliseconds busyTimeout() {
  std::lock_guard g(databaseSettings().lock);
  return databaseSettings().busyTimeout.value_or(kDefaultBusyTimeout);
}

// The last global-rule probe and whether one is pending. This file only resets or sets them,
// always under the lock.
struct ProbeCache {
  std::mutex lock;
  std::optional<CursorGlobalRuleProbe> probe;
  bool inFlight = false;
};

ProbeCache& probeCache() {
  static ProbeCache cache;
  return cache;
}

// Callers here use code 1 for a missing database and code 2 for read, marker and write failures.
InstallerError installerError(int code, std::string description) {
  return {std::string(kInstallerErrorDomain), code, std::move(description)};
}

std::string unreadableDescription(const std::string& reason) {
  return "Cursor settings DB could not be read: " + reason + "; nothing was written. Quit Cursor and try again";
}

// True only for a begin marker with no end after it. A complete block, or no block at all, gives
// false.
bool hasStrayBeginMarker(std::string_view text, std::string_view begin, std::string_view end) {
  return findManagedBlock(text, begin, end).kind == ManagedBlock::Kind::unterminated;
}

// Loads the settings, applies `change` and saves under the settings lock, only when the
// change alters the record.
std::expected<void, std::string> changeSettings(const std::function<bool(const Config&)>& needed,
                                                const std::function<void(Config&)>& change) {
  // The check on a plain load skips taking the settings lock and saving when nothing would change.
  // A load failure is returned as its message.
  auto loaded = Config::tryLoad();
  if (!loaded) return std::unexpected(loaded.error());
  if (!needed(*loaded)) return {};
  // needed is asked again on the record that Config::update hands over, because the settings may
  // have changed since the load above.
  auto saved = Config::update([&](Config& c) {
    if (needed(c)) change(c);
  });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

}  // namespace

fs::path cursorPresenceDir() { return platform::cursorUserDataDir(); }
fs::path cursorStateDBPath() { return cursorPresenceDir() / "User" / "globalStorage" / "state.vscdb"; }

void setCursorDatabaseBusyTimeout(std::optional<std::chrono::milliseconds> timeout) {
  std::lock_guard g(databaseSettings().lock);
  databaseSettings().busyTimeout = timeout;
}

std::expected<std::string, std::string> readCursorPersonalContext() {
  namespace sq = platform::sqlite;
  // Only the busy time-out is passed; there is no overall deadline.
  auto reader = sq::Reader::open(cursorStateDBPath(), sq::ReadOptions{busyTimeout(), std::nullopt});
  if (!reader) return std::unexpected(reader.error().message);
  auto value = reader->value("SELECT value FROM ItemTable WHERE key = ?1", {std::string(personalContextKey)});
  if (!value) return std::unexpected(value.error().message);
  // A missing row gives empty text, and so does a NULL value on the next line. A value of another
  // non-text type fails instead.
  if (!*value) return std::string();
  if (std::holds_alternative<std::nullptr_t>(**value)) return std::string();
  auto text = sq::textOf(**value);
  if (!text) return std::unexpected(std::string("the personal context is not text"));
  if (!platform::text::isValidUtf8(*text)) return std::unexpected(std::string("the personal context is not UTF-8"));
  return *text;
}

std::expected<void, InstallerError> writeCursorPersonalContext(std::string_view text) {
  namespace sq = platform::sqlite;
  std::vector<sq::Statement> statements;
  // Empty text deletes the row instead of storing an empty blob. Either way a later read returns
  // "".
  if (text.empty())
    statements.push_back({"DELETE FROM ItemTable WHERE key = ?1", {std::string(personalContextKey)}});
  else
    statements.push_back({"INSERT INTO ItemTable(key, value) VALUES(?1, ?2)",
                          {std::string(personalContextKey), sq::Blob{std::string(text)}}});
  // Both forms go through one writeImmediate call. Any failure becomes code 2 carrying the
  // library's message.
  auto written = sq::writeImmediate(cursorStateDBPath(), statements);
  if (!written) return std::unexpected(installerError(2, "sqlite3 write failed (code=1): " + written.error().message));
  return {};
}

std::string stripVireoUserRuleBlock(std::string_view text) {
  return stripManagedBlock(text, userRuleBeginMarker, userRuleEndMarker);
}

// Wraps the body in the begin and end markers. Any earlier block is stripped first, so merging
// twice replaces the block instead of duplicating it. Other text keeps its place, trailing
// newlines trimmed, followed by a blank line and the block. A context holding nothing else gives
// the bare block.
std::string mergeVireoUserRuleBlock(std::string_view existing, std::string_view body) {
  const std::string block =
      std::string(userRuleBeginMarker) + "\n" + std::string(body) + "\n" + std::string(userRuleEndMarker);
  const std::string rest = stripVireoUserRuleBlock(existing);
  if (rest.empty()) return block;
  return trimmingTrailingNewlines(rest) + "\n\n" + block;
}

std::expected<void, InstallerError> installCursorUserRule() {
  const fs::path db = cursorStateDBPath();
  // Tested first, so a missing database reports code 1 and not a read error.
  if (!platform::files::exists(db))
    return std::unexpected(
        installerError(1, "Cursor settings DB not found at " + db.string() + "; is Cursor installed?"));
  auto existing = readCursorPersonalContext();
  if (!existing) return std::unexpected(installerError(2, unreadableDescription(existing.error())));
  // Refused before merging. With no end marker the old block cannot be found, so a merge would
  // leave the stray marker in place and add a second block.
  if (hasStrayBeginMarker(*existing, userRuleBeginMarker, userRuleEndMarker))
    return std::unexpected(installerError(
        2, "Cursor personal context has a begin marker without an end marker; delete the stray marker line and try "
           "again"));
  const std::string merged = mergeVireoUserRuleBlock(*existing, userRuleCanonicalText);
  // Identical text skips the write, so repeated installs never touch Cursor's database.
  if (merged == *existing) return {};
  return writeCursorPersonalContext(merged);
}

// The confirmation is cleared first, even when the database is absent, and any settings error is
// dropped.
void uninstallCursorUserRule() {
  (void)changeSettings([](const Config& c) { return c.userRuleAcknowledged; },
                       [](Config& c) { c.userRuleAcknowledged = false; });
  if (!platform::files::exists(cursorStateDBPath())) return;
  auto existing = readCursorPersonalContext();
  if (!existing) return;
  const std::string stripped = stripVireoUserRuleBlock(*existing);
  // Written only when the strip changed something; the write's result is discarded.
  if (stripped != *existing) (void)writeCursorPersonalContext(stripped);
}

// The order of checks matters. A missing user-data folder means notDetected. A stored confirmation
// counts as installed without opening the database. Only after both does the code read the
// context.
IntegrationStatus cursorUserRuleStatus(bool readOnMainThread) {
  if (!platform::files::isDirectory(cursorPresenceDir())) return IntegrationStatus::notDetected();
  if (Config::load().userRuleAcknowledged) return IntegrationStatus::installed();
  // On the main thread the database is not opened unless the caller asks, because the read may
  // wait up to the busy time-out. The answer there is notInstalled.
  if (!readOnMainThread && onMainThread()) return IntegrationStatus::notInstalled();
  if (!platform::files::exists(cursorStateDBPath())) return IntegrationStatus::notInstalled();
  auto context = readCursorPersonalContext();
  if (!context) return IntegrationStatus::broken("Cursor settings DB could not be read: " + context.error());
  if (!platform::text::contains(*context, userRuleBeginMarker)) return IntegrationStatus::notInstalled();
  // A begin marker without the exact current text means the block holds some other text, so the
  // status is stale.
  if (platform::text::contains(*context, userRuleCanonicalText)) return IntegrationStatus::installed();
  return IntegrationStatus::stale();
}

// needed is true only while the flag is unset, so a repeated call saves nothing.
std::expected<void, std::string> acknowledgeUserRule() {
  return changeSettings([](const Config& c) { return !c.userRuleAcknowledged; },
                        [](Config& c) { c.userRuleAcknowledged = true; });
}

std::expected<void, std::string> unacknowledgeUserRule() {
  return changeSettings([](const Config& c) { return c.userRuleAcknowledged; },
                        [](Config& c) { c.userRuleAcknowledged = false; });
}

// Trailing newlines are trimmed on both sides of the comparison, so "rule\n\n" and "rule" count as
// the same body. A save happens when there is no confirmation yet or the stored body differs.
std::expected<void, std::string> acknowledgeGlobalRulesCursor(std::string_view text) {
  const std::string body = trimmingTrailingNewlines(text);
  return changeSettings(
      [&](const Config& c) { return !(c.globalRulesCursorAcknowledged && c.globalRulesCursorAcknowledgedBody == body); },
      [&](Config& c) {
        c.globalRulesCursorAcknowledged = true;
        c.globalRulesCursorAcknowledgedBody = body;
      });
}

// Clears the stored body along with the flag.
std::expected<void, std::string> unacknowledgeGlobalRulesCursor() {
  return changeSettings([](const Config& c) { return c.globalRulesCursorAcknowledged; },
                        [](Config& c) {
                          c.globalRulesCursorAcknowledged = false;
                          c.globalRulesCursorAcknowledgedBody.reset();
                        });
}

GlobalRulesCursorChannelState globalRulesCursorChannelState(std::string_view text) {
  // A missing Cursor folder wins over everything, even an empty text.
  if (!platform::files::isDirectory(cursorPresenceDir())) return GlobalRulesCursorChannelState::cursorNotDetected;
  const std::string body = trimmingTrailingNewlines(text);
  // An empty body is notApplicable, whatever confirmation is stored.
  if (body.empty()) return GlobalRulesCursorChannelState::notApplicable;
  const Config config = Config::load();
  // A confirmation decides alone. An equal stored body gives acknowledged, any other gives
  // needsRepaste, and the project files are not read.
  if (config.globalRulesCursorAcknowledged) {
    const std::string stored = trimmingTrailingNewlines(config.globalRulesCursorAcknowledgedBody.value_or(""));
    return stored == body ? GlobalRulesCursorChannelState::acknowledged : GlobalRulesCursorChannelState::needsRepaste;
  }
  // With no confirmation the state comes from the tracked project rules files. Files that match
  // map to manualSetup.
  switch (CursorWorkspaceRulesSync::status(text)) {
    case GlobalRuleSyncState::missing: return GlobalRulesCursorChannelState::missing;
    case GlobalRuleSyncState::inSync: return GlobalRulesCursorChannelState::manualSetup;
    case GlobalRuleSyncState::drifted: return GlobalRulesCursorChannelState::drifted;
  }
  // Reached only for a value outside the enum.
  return GlobalRulesCursorChannelState::missing;
}

bool cursorRunning() {
  const CommandResult r = runCommand({platform::tools::path("pgrep"), "-x", "Cursor"});
  // A nonzero exit and empty output both count as not running.
  return r.code == 0 && !platform::text::trim(r.out).empty();
}

void cleanupLegacyCursorGlobalRuleUserBlock() {
  if (!platform::files::exists(cursorStateDBPath())) return;
  auto existing = readCursorPersonalContext();
  if (!existing) return;
  const std::string stripped = stripManagedBlock(*existing, globalRulesBeginMarker, globalRulesEndMarker);
  if (stripped == *existing) return;
  (void)writeCursorPersonalContext(stripped);
  // Run only after a strip changed the text, since the cached probe may describe the context
  // before the strip.
  invalidateCursorGlobalRuleCache();
}

void invalidateCursorGlobalRuleCache() {
  std::lock_guard g(probeCache().lock);
  probeCache().probe.reset();
  // The pending mark is also cleared, so the next query is free to start a fresh probe.
  probeCache().inFlight = false;
}

bool cursorGlobalRuleCacheEmpty() {
  std::lock_guard g(probeCache().lock);
  return !probeCache().probe && !probeCache().inFlight;
}

void setCursorGlobalRuleCache(std::optional<CursorGlobalRuleProbe> probe, bool inFlight) {
  std::lock_guard g(probeCache().lock);
  probeCache().probe = std::move(probe);
  probeCache().inFlight = inFlight;
}

}  // namespace flarepost::Installer
