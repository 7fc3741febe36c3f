#pragma once
// The managed block that carries the global rules inside a user's file, its
// stamp line, the sync record in the data root, and the legacy editor-wide
// Cursor rules file. Everything outside a block stays the user's.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost {

namespace Installer {

inline constexpr std::string_view globalRulesBeginMarker =
    "<!-- BEGIN VIREO GLOBAL RULES (managed by Vireo \u2014 do not edit inside) -->";
inline constexpr std::string_view globalRulesEndMarker = "<!-- END VIREO GLOBAL RULES -->";

enum class GlobalRulesTarget { claudeCode, codex, cursor };
inline constexpr GlobalRulesTarget allGlobalRulesTargets[] = {GlobalRulesTarget::claudeCode, GlobalRulesTarget::codex,
                                                              GlobalRulesTarget::cursor};
std::string_view rawValue(GlobalRulesTarget target);
std::optional<GlobalRulesTarget> globalRulesTarget(std::string_view raw);
std::string_view displayName(GlobalRulesTarget target);
// CLAUDE.md in Claude Code's folder (agent_paths.h), AGENTS.md in the Codex home. Fails for
// cursor, which has no such file, and for Claude Code while CLAUDE_CONFIG_DIR names no one
// folder (the error says why).
std::expected<std::filesystem::path, std::string> fileURL(GlobalRulesTarget target);

enum class GlobalRuleSyncState { missing, inSync, drifted };

// Where a block sits in a text. A begin marker without an end marker after it is
// `unterminated`: the text after it may be the user's, so nothing may drop it.
struct ManagedBlock {
  enum class Kind { none, complete, unterminated };
  Kind kind = Kind::none;
  std::size_t begin = 0;      // offset of the begin marker
  std::size_t bodyBegin = 0;  // just past the begin marker
  std::size_t bodyEnd = 0;    // offset of the end marker (complete only)
  std::size_t end = 0;        // just past the end marker (complete only)
};
// The first begin marker and the first end marker after it.
ManagedBlock findManagedBlock(std::string_view text, std::string_view begin, std::string_view end);

// The text between the markers without line feeds and carriage returns at both
// ends; none without a complete block.
std::optional<std::string> managedBlockBody(std::string_view text, std::string_view begin, std::string_view end);
// The text without its first complete block; the parts around it joined by one
// blank line, trailing line breaks removed. Without a complete block (none, or
// unterminated) the text comes back unchanged.
std::string stripManagedBlock(std::string_view text, std::string_view begin, std::string_view end);
// Removes final line feeds and carriage returns only.
std::string trimmingTrailingNewlines(std::string_view text);

// The legacy editor-wide rules file's text.
std::string renderCursorGlobalRulesMdc(std::string_view body);

}  // namespace Installer

namespace GlobalRulesSyncTracker {

using TimePoint = std::chrono::system_clock::time_point;

struct Metadata {
  double lastSyncedAt = 0;
  std::string contentHash;
  bool operator==(const Metadata&) const = default;
};

// "<!-- vireo-synced: 2026-03-05T14:07:09.250Z -->"
std::string stampLine(TimePoint syncedAt);
// Stamp line, two line feeds, the body trimmed.
std::string wrapBodyForManagedBlock(std::string_view body, TimePoint syncedAt);
// A block body without its leading stamp lines, trimmed.
std::string unwrapManagedBlockBody(std::string_view body);
// First 8 bytes of SHA-256 of the trimmed text, as 16 lower-case hex digits.
std::string contentHash(std::string_view text);
// Writes global-rules-sync.json in the data root (failures ignored) and returns the record.
Metadata recordSync(std::string_view composedText, TimePoint at);
std::optional<Metadata> load();
// Medium date and short time in the given ICU locale ("en_US", "zh_CN") and the system time zone.
std::string formattedLastSync(double at, std::string_view locale);

}  // namespace GlobalRulesSyncTracker

namespace CursorGlobalRulesFile {

// ~/.cursor/rules/vireo-global.mdc
std::filesystem::path defaultURL();
std::string render(std::string_view body);
// An empty body removes the file; an equal file is left alone.
std::expected<void, std::string> publish(std::string_view body, const std::filesystem::path& to);
Installer::GlobalRuleSyncState status(std::string_view expectedBody, const std::filesystem::path& at);
void remove(const std::filesystem::path& at);

}  // namespace CursorGlobalRulesFile

}  // namespace flarepost
