/*
 * Publishes the composed rules as a marker-delimited block in CLAUDE.md and AGENTS.md, and hands
 * Cursor to the per-project rules sync. The multi-target installGlobalRules trims the text, stamps
 * it once and publishes to each target through the single-target form. That form reads the file,
 * refuses unreadable or half-marked files, skips an unchanged block and otherwise rebuilds the
 * file around the user's own text. uninstallGlobalRules strips the block again. The coordinator
 * splits all targets into those to publish and those to clear, and runs install before uninstall.
 */
#include "core/installer/global_rules_publisher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/installer/cursor_user_rule.h"
#include "core/installer/cursor_workspace_rules_sync.h"
#include "platform/file_replace.h"
#include "platform/files.h"
#include "platform/regular_file.h"
#include "platform/text.h"

namespace flarepost {

namespace fs = std::filesystem;

namespace Installer {

namespace {

std::string strayMarkerDescription(const fs::path& file) {
  return file.string() + " has a begin marker without an end marker; delete the stray marker line and try again";
}

// The file's text; "" when it does not exist. Fails when it exists but cannot be read
// or is not UTF-8: such a file must never be taken as empty.
std::expected<std::string, std::string> readTargetFile(const fs::path& file) {
  auto read = platform::files::readOrErrno(file);
  if (!read) {
    // A missing file counts as empty so a first publish creates it; every other errno is reported.
    if (read.error() == ENOENT) return std::string();
    return std::unexpected(file.string() + " could not be read: " + platform::files::readErrorText(read.error()));
  }
  if (!platform::text::isValidUtf8(*read)) return std::unexpected(file.string() + " is not UTF-8 text");
  return std::move(*read);
}

// For a user part of "notes\n\n" the result is "notes\n\n<begin>\n<body>\n<end>\n": trailing
// newlines are trimmed, one blank line separates the parts, and the file ends in one newline. An
// empty user part gives the block alone.
std::string publishedFile(std::string_view userPart, std::string_view stampedBody) {
  const std::string block = std::string(globalRulesBeginMarker) + "\n" + std::string(stampedBody) + "\n" +
                            std::string(globalRulesEndMarker);
  if (userPart.empty()) return block + "\n";
  return trimmingTrailingNewlines(userPart) + "\n\n" + block + "\n";
}

bool isSymlink(const fs::path& file) {
  std::error_code ec;
  // The link itself is examined, not its target; a lookup error counts as not a link.
  return fs::is_symlink(fs::symlink_status(file, ec));
}

}  // namespace

std::expected<void, std::string> installGlobalRules(std::string_view body, std::string_view stampedBody,
                                                    GlobalRulesTarget target) {
  // Cursor has no single file. The unstamped body goes to every tracked project, and the
  // editor-wide rules file is removed.
  if (target == GlobalRulesTarget::cursor) {
    CursorWorkspaceRulesSync::reconcileAllTracked(body);
    CursorGlobalRulesFile::remove(CursorGlobalRulesFile::defaultURL());
    return {};
  }
  const auto where = fileURL(target);
  if (!where) return std::unexpected(where.error() + "; nothing was written");
  const fs::path& file = *where;
  auto text = readTargetFile(file);
  if (!text) return std::unexpected(text.error());
  // A stray begin marker fails the target before anything is written.
  if (findManagedBlock(*text, globalRulesBeginMarker, globalRulesEndMarker).kind ==
      ManagedBlock::Kind::unterminated)
    return std::unexpected(strayMarkerDescription(file));
  // The stamp is unwrapped before comparing, so republishing the same rules never rewrites the
  // file just for a newer time.
  if (auto existing = managedBlockBody(*text, globalRulesBeginMarker, globalRulesEndMarker);
      existing && GlobalRulesSyncTracker::unwrapManagedBlockBody(*existing) == body)
    return {};
  const std::string published =
      publishedFile(stripManagedBlock(*text, globalRulesBeginMarker, globalRulesEndMarker), stampedBody);
  if (published == *text) return {};
  // The folder of the file itself (a link's target folder exists already).
  if (!platform::files::createDirectories(file.parent_path()))
    return std::unexpected("could not create " + file.parent_path().string());
  auto written = platform::files::replaceKeepingMode(file, published);
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<void, InstallerError> installGlobalRules(std::string_view text,
                                                       const std::vector<GlobalRulesTarget>& targets) {
  const std::string body = trimmingTrailingNewlines(text);
  // Stamped once so every target in this call carries the same time.
  const std::string stamped =
      GlobalRulesSyncTracker::wrapBodyForManagedBlock(body, std::chrono::system_clock::now());
  std::vector<std::string> failures;
  for (GlobalRulesTarget target : targets) {
    auto step = installGlobalRules(body, stamped, target);
    if (!step) failures.push_back(std::string(rawValue(target)) + ": " + step.error());
  }
  if (!failures.empty())
    return std::unexpected(InstallerError{std::string(kGlobalRulesErrorDomain), 1, platform::text::join(failures, "\n")});
  // A record of a publish that did not reach every target would show the rules as synchronised.
  GlobalRulesSyncTracker::recordSync(body, std::chrono::system_clock::now());
  return {};
}

void uninstallGlobalRules(const std::vector<GlobalRulesTarget>& targets) {
  for (GlobalRulesTarget target : targets) {
    if (target == GlobalRulesTarget::cursor) {
      CursorWorkspaceRulesSync::deactivateAndCleanup();
      continue;
    }
    const auto where = fileURL(target);
    if (!where) continue;
    const fs::path& file = *where;
    auto read = platform::files::readOrErrno(file);
    if (!read || !platform::text::isValidUtf8(*read)) continue;
    const std::string stripped = stripManagedBlock(*read, globalRulesBeginMarker, globalRulesEndMarker);
    if (stripped == *read) continue;
    // A non-empty remainder is written back with one final newline. An empty one means the file
    // held only the block, so it is removed.
    if (!stripped.empty()) {
      (void)platform::files::replaceKeepingMode(file, stripped + "\n");
    } else if (isSymlink(file)) {
      // Deleting the link would leave the block in the file it names.
      (void)platform::files::replaceKeepingMode(file, "");
    } else {
      std::error_code ec;
      fs::remove(file, ec);
    }
  }
}

GlobalRuleSyncState globalRuleStatus(std::string_view text, GlobalRulesTarget target) {
  if (target == GlobalRulesTarget::cursor) return CursorWorkspaceRulesSync::status(text);
  const auto file = fileURL(target);
  if (!file) return GlobalRuleSyncState::missing;
  auto read = platform::files::read(*file);
  // Unreadable, non-UTF-8 or blockless files all read as missing. A block is inSync only when its
  // unstamped body equals the trimmed text.
  if (!read || !platform::text::isValidUtf8(*read)) return GlobalRuleSyncState::missing;
  auto body = managedBlockBody(*read, globalRulesBeginMarker, globalRulesEndMarker);
  if (!body) return GlobalRuleSyncState::missing;
  return GlobalRulesSyncTracker::unwrapManagedBlockBody(*body) == trimmingTrailingNewlines(text)
             ? GlobalRuleSyncState::inSync
             : GlobalRuleSyncState::drifted;
}

}  // namespace Installer

using Installer::GlobalRulesTarget;

std::expected<void, Installer::InstallerError> GlobalRulesLifecycleCoordinator::reconcile(
    std::string_view text, const std::vector<GlobalRulesTarget>& enabledTargets, bool shouldPublish) {
  return reconcile(
      text, enabledTargets, shouldPublish,
      [](std::string_view t, const std::vector<GlobalRulesTarget>& targets) {
        return Installer::installGlobalRules(t, targets);
      },
      [](const std::vector<GlobalRulesTarget>& targets) { Installer::uninstallGlobalRules(targets); });
}

std::expected<void, Installer::InstallerError> GlobalRulesLifecycleCoordinator::reconcile(
    std::string_view text, const std::vector<GlobalRulesTarget>& enabledTargets, bool shouldPublish,
    const Install& install, const Uninstall& uninstall) {
  std::vector<GlobalRulesTarget> publish;
  std::vector<GlobalRulesTarget> remove;
  // Blank text means unpublish: every target then lands in remove, enabled or not.
  const bool publishing = shouldPublish && !platform::text::trim(text).empty();
  // Walks allGlobalRulesTargets rather than enabledTargets, so publishing follows target order and
  // duplicates in enabledTargets have no effect.
  for (GlobalRulesTarget target : Installer::allGlobalRulesTargets) {
    const bool enabled = std::find(enabledTargets.begin(), enabledTargets.end(), target) != enabledTargets.end();
    (publishing && enabled ? publish : remove).push_back(target);
  }
  // A default result is success, which is returned when nothing is published or install is empty.
  std::expected<void, Installer::InstallerError> result;
  if (!publish.empty() && install) result = install(text, publish);
  // Removal runs even after a failed install, whose error is returned afterwards.
  if (uninstall) uninstall(remove);
  return result;
}

void GlobalRulesLifecycleCoordinator::removeAllOnShutdown() {
  Installer::uninstallGlobalRules({std::begin(Installer::allGlobalRulesTargets), std::end(Installer::allGlobalRulesTargets)});
  cleanupLegacyArtifacts();
}

void GlobalRulesLifecycleCoordinator::cleanupLegacyArtifacts() {
  Installer::cleanupLegacyCursorGlobalRuleUserBlock();
  CursorGlobalRulesFile::remove(CursorGlobalRulesFile::defaultURL());
  std::error_code ec;
  // Errors are ignored, so an absent copy is no failure.
  fs::remove(CursorWorkspaceRulesSync::legacyCanonicalRulesURL(), ec);
}

}  // namespace flarepost
