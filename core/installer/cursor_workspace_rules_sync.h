#pragma once
// The composed global rules as a rules file in each Cursor project
// (".cursor/rules/sable.mdc"), kept out of git by a managed ".gitignore" block,
// with every such project remembered in a tracker in the data root.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/installer/managed_rules_block.h"

namespace flarepost {

struct Config;

struct CursorWorkspaceRulesSync {
  static constexpr std::string_view projectRulesFileName = "sable.mdc";
  static constexpr std::string_view legacyProjectRulesFileName = "vireo-link.mdc";
  static constexpr std::string_view gitignoreEntryLine = ".cursor/rules/sable.mdc";
  static constexpr std::string_view gitignoreBegin = "# BEGIN SABLE \u2014 managed by Harrow, do not edit";
  static constexpr std::string_view gitignoreEnd = "# END SABLE";
  static constexpr std::string_view legacyGitignoreBegin = "# BEGIN VIREO \u2014 managed by Vireo Link, do not edit";
  static constexpr std::string_view legacyGitignoreEnd = "# END VIREO";

  static std::filesystem::path trackerFile();             // cursor-project-rules-tracker.json in the data root
  static std::filesystem::path legacyCanonicalRulesURL();  // cursor-project-rules.mdc in the data root

  // Loads the settings itself; the second form takes the caller's.
  static void ensureSynced(const std::optional<std::string>& workspacePath, std::string_view composedText);
  static void ensureSynced(const std::optional<std::string>& workspacePath, std::string_view composedText,
                           const Config& config);
  static void reconcileAllTracked(std::string_view composedText);
  static void deactivateAndCleanup();
  static void removeAllTracked();
  static void removeFromProject(const std::string& projectRoot);
  static Installer::GlobalRuleSyncState status(std::string_view expectedBody);
  static bool isEnabled();
  static bool isEnabled(const Config& config);
  static std::vector<std::string> trackedProjects();
  static std::size_t trackedProjectCount();
  static bool gitignoreBlockPresent(const std::string& projectRoot);
  static std::vector<std::string> projectsMissingGitignoreBlock();
  static std::string mergeGitignoreBlock(std::string_view existing);
  static std::string stripGitignoreBlock(std::string_view text);
  static bool gitignoreAlreadyIgnoresHarrow(std::string_view text);

  // Writes the rules file and the ".gitignore" block, then tracks the project. Fails
  // without writing anything for a folder that is not a writable workspace folder, whose
  // ".gitignore" exists but is not readable UTF-8 or lacks the block and is a link or
  // read-only, or whose ".cursor" or ".cursor/rules" is a link. Nothing is written
  // through a link; one at the rules file itself is replaced.
  static std::expected<void, std::string> writeProjectRules(const std::string& projectRoot, std::string_view body);
  static std::expected<void, std::string> ensureGitignoreBlock(const std::string& projectRoot);
  static void removeProjectFile(const std::string& projectRoot);
  // The ".gitignore" form of stripping: the parts around the first complete block, each
  // without line breaks at its ends, joined by one blank line; no complete block: unchanged.
  static std::string stripManagedBlock(std::string_view text, std::string_view begin, std::string_view end);
};

struct LegacyCursorWorkspaceRulesCleanup {
  static void cleanupAllTracked();
  static std::vector<std::string> loadTrackedProjects();
  static void cleanupProject(const std::string& projectRoot);
  static std::string stripManagedGitignoreBlock(std::string_view text);
};

}  // namespace flarepost
