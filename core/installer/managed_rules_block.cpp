/*
 * Finds, reads and removes the marker-delimited block of global rules inside a user's text, maps
 * each target to its rules file, stamps block bodies with a UTC sync time, keeps a short hash of
 * the last synced text in a JSON record, and keeps the standalone Cursor rules file.
 * findManagedBlock is the one locator: managedBlockBody and stripManagedBlock both act only on a
 * complete block, so an unterminated one leaves the text as it was. wrapBodyForManagedBlock puts a
 * stamp in front of a body and unwrapManagedBlockBody takes it off again. recordSync writes the
 * record that load reads back, and both use the same path.
 */
#include "core/installer/managed_rules_block.h"

#include <cmath>
#include <ctime>
#include <system_error>

#include "core/foundation/paths.h"
#include "core/installer/agent_paths.h"
#include "platform/date_format.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/json_full.h"
#include "platform/text.h"

namespace flarepost {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStampPrefix = "<!-- vireo-synced: ";
constexpr std::string_view kStampSuffix = " -->";
// Shorter than kStampPrefix (no trailing space), so a stamp line written without the space after
// the colon is still recognised when unwrapping.
constexpr std::string_view kStampTest = "<!-- vireo-synced:";

// Trims spaces and tabs only, never line breaks; "  \t" gives an empty string, which is how a line
// counts as blank.
std::string trimSpacesAndTabs(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// An all-stripped or empty input gives an empty view, because find_first_not_of returns npos.
std::string_view stripLeading(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view stripTrailing(std::string_view s, std::string_view chars) {
  auto e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

// Shared by recordSync and load, so the written record is the one that is read back.
fs::path syncRecordPath() { return Paths::root() / "global-rules-sync.json"; }

}  // namespace

// ---- Installer ----

std::string_view Installer::rawValue(GlobalRulesTarget target) {
  // These strings are the keys that globalRulesTarget matches; a value outside the enum falls
  // through to the empty result.
  switch (target) {
    case GlobalRulesTarget::claudeCode: return "claudeCode";
    case GlobalRulesTarget::codex: return "codex";
    case GlobalRulesTarget::cursor: return "cursor";
  }
  return "";
}

// Linear search over allGlobalRulesTargets, so every raw name round-trips and any other text gives
// nullopt.
std::optional<Installer::GlobalRulesTarget> Installer::globalRulesTarget(std::string_view raw) {
  for (auto t : allGlobalRulesTargets) {
    if (rawValue(t) == raw) return t;
  }
  return std::nullopt;
}

std::string_view Installer::displayName(GlobalRulesTarget target) {
  switch (target) {
    case GlobalRulesTarget::claudeCode: return "Claude Code";
    case GlobalRulesTarget::codex: return "Codex";
    case GlobalRulesTarget::cursor: return "Cursor";
  }
  return "";
}

std::expected<fs::path, std::string> Installer::fileURL(GlobalRulesTarget target) {
  switch (target) {
    case GlobalRulesTarget::claudeCode: {
      auto folder = claudeConfigDir();
      // Returns the error from claudeConfigDir unchanged.
      if (!folder) return folder;
      return *folder / "CLAUDE.md";
    }
    case GlobalRulesTarget::codex: return codexHomeDir() / "AGENTS.md";
    case GlobalRulesTarget::cursor: break;
  }
  // Reached only for cursor, giving "Cursor keeps no global rules file".
  return std::unexpected(std::string(displayName(target)) + " keeps no global rules file");
}

// Example: "ab<B>xy<E>z" with markers "<B>" and "<E>" gives begin 2, bodyBegin 5, bodyEnd 7, end
// 10.
Installer::ManagedBlock Installer::findManagedBlock(std::string_view text, std::string_view begin, std::string_view end) {
  ManagedBlock block;
  auto b = text.find(begin);
  if (b == std::string_view::npos) return block;
  block.begin = b;
  block.bodyBegin = b + begin.size();
  // The search starts after the begin marker, so an end marker earlier in the text is ignored.
  auto e = text.find(end, block.bodyBegin);
  if (e == std::string_view::npos) {
    block.kind = ManagedBlock::Kind::unterminated;
    return block;
  }
  block.kind = ManagedBlock::Kind::complete;
  block.bodyEnd = e;
  block.end = e + end.size();
  return block;
}

std::optional<std::string> Installer::managedBlockBody(std::string_view text, std::string_view begin,
                                                       std::string_view end) {
  auto block = findManagedBlock(text, begin, end);
  if (block.kind != ManagedBlock::Kind::complete) return std::nullopt;
  std::string_view body = text.substr(block.bodyBegin, block.bodyEnd - block.bodyBegin);
  // Only CR and LF are stripped at both ends; spaces and tabs inside the body stay.
  return std::string(stripTrailing(stripLeading(body, "\n\r"), "\n\r"));
}

std::string Installer::stripManagedBlock(std::string_view text, std::string_view begin, std::string_view end) {
  auto block = findManagedBlock(text, begin, end);
  if (block.kind != ManagedBlock::Kind::complete) return std::string(text);
  // Only line feeds are stripped at the join, so a CR before the block stays in place.
  std::string_view before = stripTrailing(text.substr(0, block.begin), "\n");
  std::string_view after = stripLeading(text.substr(block.end), "\n");
  std::string out;
  // Example: "A\n\n<B>x<E>\nC\n" gives before "A" and after "C\n", joined as "A\n\nC\n" and then
  // trimmed to "A\n\nC".
  if (!before.empty() && !after.empty()) out = std::string(before) + "\n\n" + std::string(after);
  else out = std::string(before.empty() ? after : before);
  return trimmingTrailingNewlines(out);
}

std::string Installer::trimmingTrailingNewlines(std::string_view text) {
  return std::string(stripTrailing(text, "\n\r"));
}

std::string Installer::renderCursorGlobalRulesMdc(std::string_view body) {
  // Front matter with alwaysApply, a blank line, then the body and exactly one final line feed.
  return "---\ndescription: Vireo global rules\nalwaysApply: true\n---\n\n" + std::string(body) + "\n";
}

// ---- GlobalRulesSyncTracker ----

std::string GlobalRulesSyncTracker::stampLine(TimePoint syncedAt) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(syncedAt.time_since_epoch()).count();
  // Floor division, so times before the epoch still work: ms -1 gives secs -1 and millis 999,
  // shown as 23:59:59.999 on the day before.
  std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  const int millis = static_cast<int>(((ms % 1000) + 1000) % 1000);
  std::tm tm{};
  // Breaks the time down in UTC, which matches the Z suffix.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return std::string(kStampPrefix) + buf + std::string(kStampSuffix);
}

std::string GlobalRulesSyncTracker::wrapBodyForManagedBlock(std::string_view body, TimePoint syncedAt) {
  return stampLine(syncedAt) + "\n\n" + platform::text::trim(body);
}

// Drops every leading line that is blank or starts with the stamp text, stopping at the first real
// line. Trailing blank lines are then dropped and the result is trimmed. A stamp line that comes
// after body text is kept.
std::string GlobalRulesSyncTracker::unwrapManagedBlockBody(std::string_view body) {
  std::vector<std::string> lines = platform::text::split(body, '\n');
  std::size_t first = 0;
  while (first < lines.size()) {
    std::string t = trimSpacesAndTabs(lines[first]);
    if (!t.empty() && !t.starts_with(kStampTest)) break;
    ++first;
  }
  std::size_t last = lines.size();
  while (last > first && trimSpacesAndTabs(lines[last - 1]).empty()) --last;
  std::vector<std::string> kept(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                lines.begin() + static_cast<std::ptrdiff_t>(last));
  return platform::text::trim(platform::text::join(kept, "\n"));
}

std::string GlobalRulesSyncTracker::contentHash(std::string_view text) {
  // Hashes the trimmed text, so whitespace added at either end does not count as a change; only
  // the first 8 of the 32 digest bytes are kept.
  auto digest = platform::hash::sha256(platform::text::trim(text));
  return platform::hash::toHex(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

// lastSyncedAt is seconds since the epoch, with its fraction kept. The result of writeAtomic is
// discarded, so the returned record may not be on disk.
GlobalRulesSyncTracker::Metadata GlobalRulesSyncTracker::recordSync(std::string_view composedText, TimePoint at) {
  Paths::ensureDirs();
  Metadata m{std::chrono::duration<double>(at.time_since_epoch()).count(), contentHash(composedText)};
  platform::json::Json j = {{"contentHash", m.contentHash}, {"lastSyncedAt", m.lastSyncedAt}};
  (void)platform::files::writeAtomic(syncRecordPath(), j.dump());
  return m;
}

// A missing file, unparseable JSON, a non-object, or a missing or wrongly typed field all give
// nullopt. A parse failure becomes a null Json and fails the is_object check.
std::optional<GlobalRulesSyncTracker::Metadata> GlobalRulesSyncTracker::load() {
  auto text = platform::files::read(syncRecordPath());
  if (!text) return std::nullopt;
  auto j = platform::json::parse(*text).value_or(platform::json::Json());
  if (!j.is_object()) return std::nullopt;
  auto at = j.find("lastSyncedAt");
  auto hash = j.find("contentHash");
  if (at == j.end() || !at->is_number() || hash == j.end() || !hash->is_string()) return std::nullopt;
  return Metadata{at->get<double>(), hash->get<std::string>()};
}

std::string GlobalRulesSyncTracker::formattedLastSync(double at, std::string_view locale) {
  return platform::datefmt::mediumDateShortTime(at, locale);
}

// ---- CursorGlobalRulesFile ----

fs::path CursorGlobalRulesFile::defaultURL() {
  return platform::files::homeDir() / ".cursor" / "rules" / "vireo-global.mdc";
}

std::string CursorGlobalRulesFile::render(std::string_view body) { return Installer::renderCursorGlobalRulesMdc(body); }

std::expected<void, std::string> CursorGlobalRulesFile::publish(std::string_view body, const fs::path& to) {
  // Trailing line breaks are trimmed first, so "rules\n\n" and "rules" render the same; a body
  // made only of line breaks removes the file.
  const std::string normalized = Installer::trimmingTrailingNewlines(body);
  if (normalized.empty()) {
    CursorGlobalRulesFile::remove(to);
    return {};
  }
  const std::string rendered = render(normalized);
  // Skips the write when the file already holds exactly the rendered text, so repeated publishes
  // do not touch it.
  if (auto current = platform::files::read(to); current && *current == rendered) return {};
  if (!platform::files::createDirectories(to.parent_path())) {
    return std::unexpected("could not create " + to.parent_path().string());
  }
  return platform::files::writeAtomic(to, rendered);
}

Installer::GlobalRuleSyncState CursorGlobalRulesFile::status(std::string_view expectedBody, const fs::path& at) {
  auto current = platform::files::read(at);
  // Text that cannot be read or is not valid UTF-8 both count as missing. The comparison uses the
  // same normalisation as publish, so a fresh publish reads back as inSync.
  if (!current || !platform::text::isValidUtf8(*current)) return Installer::GlobalRuleSyncState::missing;
  return *current == render(Installer::trimmingTrailingNewlines(expectedBody)) ? Installer::GlobalRuleSyncState::inSync
                                                                                : Installer::GlobalRuleSyncState::drifted;
}

void CursorGlobalRulesFile::remove(const fs::path& at) {
  std::error_code ec;
  // The error code is dropped, so a missing file or a failed removal is silent.
  fs::remove(at, ec);
}

}  // namespace flarepost
