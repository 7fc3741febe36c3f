/*
 * Keeps a rules file under each project's .cursor/rules, holding fixed front matter and a
 * time-stamped managed body. It also keeps a .gitignore block that ignores that file, and a
 * tracker file listing each project written to. Project writes go through FolderHandle
 * descriptors, and a linked .cursor, rules folder or .gitignore stops the write instead of being
 * followed. ensureSynced handles one hook's workspace and reconcileAllTracked rewrites every
 * tracked project. Empty text leads to deactivateAndCleanup, which removes the files and empties
 * the tracker. status compares every tracked file's body with the expected text.
 */
#include "core/installer/cursor_workspace_rules_sync.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/stat.h>

#include "core/foundation/config.h"
#include "core/foundation/paths.h"
#include "core/installer/cursor_workspace_mcp_enabler.h"
#include "core/installer/workspace_tracker.h"
#include "platform/file_replace.h"
#include "platform/files.h"
#include "platform/folder_handle.h"
#include "platform/path_text.h"
#include "platform/regular_file.h"
#include "platform/text.h"

namespace flarepost {

namespace fs = std::filesystem;
using platform::files::FolderHandle;

namespace {

// existingBody only treats a file as ours when it starts with exactly these bytes. status splits
// on its two "---" lines.
constexpr std::string_view kFrontMatter = "---\ndescription: Vireo global rules\nalwaysApply: true\n---\n\n";

constexpr std::string_view kGitignore = ".gitignore";
using platform::files::kProjectFileBudget;
// Folders the sync makes in a project are the user's alone, as every folder we make.
constexpr mode_t kFolderMode = 0700;

fs::path rulesDir(const std::string& root) { return fs::path(root) / ".cursor" / "rules"; }
fs::path rulesFile(const std::string& root) { return rulesDir(root) / CursorWorkspaceRulesSync::projectRulesFileName; }

// The project's ".cursor/rules", each folder real: a repository's link there would lead the
// sync's writes and removals out of the project.
std::expected<FolderHandle, std::string> openRulesDir(const std::string& root, bool create) {
  // Folders are created only when writing. Removal passes false, so a missing folder is never
  // made.
  return FolderHandle::open(root, {".cursor", "rules"}, create ? std::optional<mode_t>(kFolderMode) : std::nullopt);
}

// Errors, including a missing file, are ignored.
void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Trims only CR and LF, never spaces. For example "\n\nabc\r\n" gives "abc", and text made only of
// line breaks gives "".
std::string_view stripLineBreaks(std::string_view s) {
  auto b = s.find_first_not_of("\n\r");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of("\n\r");
  return s.substr(b, e - b + 1);
}

// The project's ".gitignore": its text ("" when missing), and whether it is a link, which
// is read (its target may already ignore the rules file) but never written.
struct Gitignore {
  std::string text;
  bool link = false;
};

// An error when it exists but is not readable UTF-8.
std::expected<Gitignore, std::string> readGitignore(const FolderHandle& project) {
  Gitignore g;
  auto entry = project.entry(kGitignore);
  // The entry is inspected without following it, so a link is seen as a link.
  g.link = entry && entry->kind == FolderHandle::Entry::Kind::link;
  const fs::path path = project.path() / kGitignore;
  auto text =
      g.link ? platform::files::readOrErrno(path, kProjectFileBudget) : project.read(kGitignore, kProjectFileBudget);
  if (!text) {
    // A missing file is no error: the text is "" and link stays false.
    if (text.error() == ENOENT) return g;
    if (text.error() == platform::files::kOverBudget)
      return std::unexpected(path.string() + " is " + platform::files::overBudgetText(kProjectFileBudget) +
                             "; the project was left unchanged");
    return std::unexpected(".gitignore cannot be read");
  }
  if (!platform::text::isValidUtf8(*text)) return std::unexpected(".gitignore is not UTF-8 text");
  g.text = std::move(*text);
  return g;
}

// Fails, naming the file, when the block is missing and the file may not take it: a link
// (its target lies outside the project's say) or a file its owner made read-only.
std::expected<void, std::string> gitignoreMayTakeBlock(const FolderHandle& project, const Gitignore& g) {
  // A file that already needs no change passes even if it is a link or read-only, because nothing
  // will be written to it.
  if (CursorWorkspaceRulesSync::mergeGitignoreBlock(g.text) == g.text) return {};
  const fs::path file = project.path() / kGitignore;
  if (g.link) return std::unexpected(file.string() + " is a symbolic link; it was left unchanged");
  return platform::files::ownerMayWrite(file);
}

std::expected<void, std::string> writeGitignoreBlock(const FolderHandle& project, const Gitignore& g) {
  const std::string merged = CursorWorkspaceRulesSync::mergeGitignoreBlock(g.text);
  if (merged == g.text) return {};
  if (auto allowed = gitignoreMayTakeBlock(project, g); !allowed) return allowed;
  if (merged.empty()) {
    (void)project.remove(kGitignore);
    return {};
  }
  // The merged text has no final newline, so one is appended. The file keeps its mode.
  return project.replaceKeepingMode(kGitignore, merged + "\n");
}

// The body of an existing rules file that has our front matter, unwrapped.
std::optional<std::string> existingBody(const FolderHandle& rules) {
  auto text = rules.read(CursorWorkspaceRulesSync::projectRulesFileName, kProjectFileBudget);
  if (!text || !platform::text::isValidUtf8(*text) || !text->starts_with(kFrontMatter) || !text->ends_with('\n')) {
    return std::nullopt;
  }
  return GlobalRulesSyncTracker::unwrapManagedBlockBody(std::string_view(*text).substr(kFrontMatter.size()));
}

// For example "a---b---" split at "---" gives "a", "b" and "". Text without the separator gives
// one part.
std::vector<std::string> splitAt(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (auto at = text.find(sep); at != std::string_view::npos; at = text.find(sep, from)) {
    parts.emplace_back(text.substr(from, at - from));
    from = at + sep.size();
  }
  parts.emplace_back(text.substr(from));
  return parts;
}

}  // namespace

fs::path CursorWorkspaceRulesSync::trackerFile() { return Paths::root() / "cursor-project-rules-tracker.json"; }
fs::path CursorWorkspaceRulesSync::legacyCanonicalRulesURL() { return Paths::root() / "cursor-project-rules.mdc"; }

bool CursorWorkspaceRulesSync::isEnabled(const Config& config) {
  // All three settings must agree before anything is synced.
  return config.globalRulesEnabled && config.globalRulesCursorFile && !config.agentIntegrationsDisabled;
}
bool CursorWorkspaceRulesSync::isEnabled() { return isEnabled(Config::load()); }

std::vector<std::string> CursorWorkspaceRulesSync::trackedProjects() {
  // A tracker that cannot be loaded counts as an empty list.
  return workspacetracker::load(trackerFile()).value_or(std::vector<std::string>{});
}
std::size_t CursorWorkspaceRulesSync::trackedProjectCount() { return trackedProjects().size(); }

// Only a complete block is removed; an unterminated or missing one returns the text unchanged.
// Line breaks around the gap are dropped and the two sides are joined by one blank line. For
// example "a\n\nBLOCK\n\nb\n" gives "a\n\nb".
std::string CursorWorkspaceRulesSync::stripManagedBlock(std::string_view text, std::string_view begin,
                                                        std::string_view end) {
  auto block = Installer::findManagedBlock(text, begin, end);
  if (block.kind != Installer::ManagedBlock::Kind::complete) return std::string(text);
  std::string_view before = stripLineBreaks(text.substr(0, block.begin));
  std::string_view after = stripLineBreaks(text.substr(block.end));
  if (!before.empty() && !after.empty()) return std::string(before) + "\n\n" + std::string(after);
  return std::string(before.empty() ? after : before);
}

bool CursorWorkspaceRulesSync::gitignoreAlreadyIgnoresHarrow(std::string_view text) {
  // Any of these strings counts as already ignored, and the file is then returned untouched.
  return platform::text::contains(text, gitignoreEntryLine) || platform::text::contains(text, "# BEGIN SABLE") ||
         platform::text::contains(text, "# END SABLE");
}

std::string CursorWorkspaceRulesSync::mergeGitignoreBlock(std::string_view existing) {
  if (gitignoreAlreadyIgnoresHarrow(existing)) return std::string(existing);
  // The legacy block is stripped first, then the current one, and a fresh block goes at the end.
  // For example "node_modules\n" gives "node_modules", a blank line, then the block.
  std::string rest = stripManagedBlock(existing, legacyGitignoreBegin, legacyGitignoreEnd);
  rest = stripManagedBlock(rest, gitignoreBegin, gitignoreEnd);
  const std::string block =
      std::string(gitignoreBegin) + "\n" + std::string(gitignoreEntryLine) + "\n" + std::string(gitignoreEnd);
  const std::string trimmed = platform::text::trim(rest);
  return trimmed.empty() ? block : trimmed + "\n\n" + block;
}

std::string CursorWorkspaceRulesSync::stripGitignoreBlock(std::string_view text) {
  return stripManagedBlock(stripManagedBlock(text, gitignoreBegin, gitignoreEnd), legacyGitignoreBegin,
                           legacyGitignoreEnd);
}

std::expected<void, std::string> CursorWorkspaceRulesSync::ensureGitignoreBlock(const std::string& projectRoot) {
  auto project = FolderHandle::open(projectRoot, {});
  if (!project) return std::unexpected(project.error());
  auto gitignore = readGitignore(*project);
  if (!gitignore) return std::unexpected(gitignore.error());
  return writeGitignoreBlock(*project, *gitignore);
}

bool CursorWorkspaceRulesSync::gitignoreBlockPresent(const std::string& projectRoot) {
  // Read through the plain path, so a linked .gitignore counts. The entry line or either block
  // present is enough.
  auto text = platform::files::readOrErrno(fs::path(projectRoot) / kGitignore, kProjectFileBudget);
  if (!text || !platform::text::isValidUtf8(*text)) return false;
  return platform::text::contains(*text, gitignoreEntryLine) ||
         Installer::managedBlockBody(*text, gitignoreBegin, gitignoreEnd) ||
         Installer::managedBlockBody(*text, legacyGitignoreBegin, legacyGitignoreEnd);
}

std::vector<std::string> CursorWorkspaceRulesSync::projectsMissingGitignoreBlock() {
  std::vector<std::string> missing;
  for (const auto& p : trackedProjects()) {
    if (!gitignoreBlockPresent(p)) missing.push_back(p);
  }
  return missing;
}

std::expected<void, std::string> CursorWorkspaceRulesSync::writeProjectRules(const std::string& projectRoot,
                                                                             std::string_view body) {
  const std::string root = platform::pathtext::standardize(projectRoot);
  // The folder comes from a hook payload: write only into a real project folder, never create it.
  if (!CursorWorkspaceMcpEnabler::isWritableWorkspaceFolder(root)) {
    return std::unexpected("not a workspace folder: " + root);
  }
  // Every write below goes through descriptors of the project's own folders: nothing of
  // the project is written through a link.
  auto project = FolderHandle::open(root, {});
  if (!project) return std::unexpected(project.error());
  // A ".gitignore" we cannot merge into safely, or that may not take the block it lacks
  // (a link, or read-only), keeps the whole project out.
  auto gitignore = readGitignore(*project);
  if (!gitignore) return std::unexpected(gitignore.error());
  if (auto allowed = gitignoreMayTakeBlock(*project, *gitignore); !allowed) return allowed;
  // So does a ".cursor" or ".cursor/rules" that is a link.
  auto rules = openRulesDir(root, true);
  if (!rules) return std::unexpected(rules.error());
  (void)rules->remove(legacyProjectRulesFileName);
  const std::string trimmed = platform::text::trim(body);
  // A fresh stamp only when the rules changed, so Cursor events do not rewrite the file each time.
  // A link at the file is never read as ours, so the write below replaces it.
  if (existingBody(*rules) != trimmed) {
    const std::string text = std::string(kFrontMatter) +
                             GlobalRulesSyncTracker::wrapBodyForManagedBlock(trimmed, std::chrono::system_clock::now()) +
                             "\n";
    // Written atomically with mode 0644. A failure returns before the .gitignore or tracker are
    // touched.
    if (auto written = rules->writeAtomic(projectRulesFileName, text, 0644); !written) return written;
  }
  if (auto ignored = writeGitignoreBlock(*project, *gitignore); !ignored) return ignored;
  auto tracked = workspacetracker::load(trackerFile());
  // Added only when absent. A tracker that fails to load is also added to.
  if (!tracked || std::find(tracked->begin(), tracked->end(), root) == tracked->end()) {
    Paths::ensureDirs();
    workspacetracker::add(trackerFile(), root);
  }
  return {};
}

void CursorWorkspaceRulesSync::ensureSynced(const std::optional<std::string>& workspacePath,
                                            std::string_view composedText) {
  ensureSynced(workspacePath, composedText, Config::load());
}

void CursorWorkspaceRulesSync::ensureSynced(const std::optional<std::string>& workspacePath,
                                            std::string_view composedText, const Config& config) {
  // Disabled settings return without any clean-up, unlike reconcileAllTracked.
  if (!isEnabled(config)) return;
  const std::string trimmed = platform::text::trim(composedText);
  // Empty composed text removes everything this sync made.
  if (trimmed.empty()) {
    deactivateAndCleanup();
    return;
  }
  auto folder = CursorWorkspaceMcpEnabler::resolveWorkspaceFolder(workspacePath);
  if (!folder) return;
  (void)writeProjectRules(*folder, trimmed);
}

void CursorWorkspaceRulesSync::reconcileAllTracked(std::string_view composedText) {
  const std::string trimmed = platform::text::trim(composedText);
  if (!isEnabled() || trimmed.empty()) {
    deactivateAndCleanup();
    return;
  }
  // Each project's errors are ignored, so one bad project does not stop the rest.
  for (const auto& project : trackedProjects()) (void)writeProjectRules(project, trimmed);
  CursorGlobalRulesFile::remove(CursorGlobalRulesFile::defaultURL());
  removeQuietly(legacyCanonicalRulesURL());
}

void CursorWorkspaceRulesSync::removeProjectFile(const std::string& projectRoot) {
  // Behind a linked folder lie someone else's files: nothing there is removed.
  auto rules = openRulesDir(projectRoot, false);
  if (!rules) return;
  (void)rules->remove(projectRulesFileName);
  (void)rules->remove(legacyProjectRulesFileName);
}

void CursorWorkspaceRulesSync::removeFromProject(const std::string& projectRoot) {
  const std::string root = platform::pathtext::standardize(projectRoot);
  removeProjectFile(root);
  // The tracker entry is removed even when the files could not be.
  workspacetracker::remove(trackerFile(), root);
}

void CursorWorkspaceRulesSync::removeAllTracked() {
  for (const auto& project : trackedProjects()) {
    const std::string root = platform::pathtext::standardize(project);
    removeProjectFile(root);
    workspacetracker::remove(trackerFile(), root);
  }
  Paths::ensureDirs();
  // Saves an empty list after the per-project removals, so the tracker exists and is empty.
  workspacetracker::save(trackerFile(), {});
}

void CursorWorkspaceRulesSync::deactivateAndCleanup() {
  removeAllTracked();
  CursorGlobalRulesFile::remove(CursorGlobalRulesFile::defaultURL());
  removeQuietly(legacyCanonicalRulesURL());
}

Installer::GlobalRuleSyncState CursorWorkspaceRulesSync::status(std::string_view expectedBody) {
  using State = Installer::GlobalRuleSyncState;
  const std::string expected = platform::text::trim(expectedBody);
  const auto projects = trackedProjects();
  // No tracked project means missing.
  if (projects.empty()) return State::missing;
  bool matched = false;
  for (const auto& project : projects) {
    auto text = platform::files::readOrErrno(rulesFile(project), kProjectFileBudget);
    // Past the budget it is no file of ours.
    if (!text && text.error() == platform::files::kOverBudget) return State::drifted;
    // Missing or non-UTF-8 files are skipped.
    if (!text || !platform::text::isValidUtf8(*text)) continue;
    // For "---\ndescription...\n---\n\nBODY\n" the pieces are "", the front-matter lines and the
    // body. Pieces after the second are rejoined with "---", so a body containing "---" stays
    // intact.
    auto pieces = splitAt(*text, "---");
    if (pieces.size() < 3) return State::drifted;
    std::vector<std::string> rest(pieces.begin() + 2, pieces.end());
    const std::string body =
        GlobalRulesSyncTracker::unwrapManagedBlockBody(platform::text::trim(platform::text::join(rest, "---")));
    if (body != expected) return State::drifted;
    matched = true;
  }
  // inSync needs at least one readable file, and every readable file must match.
  return matched ? State::inSync : State::missing;
}

// ---- LegacyCursorWorkspaceRulesCleanup ----

std::vector<std::string> LegacyCursorWorkspaceRulesCleanup::loadTrackedProjects() {
  return workspacetracker::load(CursorWorkspaceRulesSync::trackerFile()).value_or(std::vector<std::string>{});
}

// Strips only the legacy block; the current block is left in place.
std::string LegacyCursorWorkspaceRulesCleanup::stripManagedGitignoreBlock(std::string_view text) {
  return CursorWorkspaceRulesSync::stripManagedBlock(text, CursorWorkspaceRulesSync::legacyGitignoreBegin,
                                                     CursorWorkspaceRulesSync::legacyGitignoreEnd);
}

void LegacyCursorWorkspaceRulesCleanup::cleanupProject(const std::string& projectRoot) {
  const std::string root = platform::pathtext::standardize(projectRoot);
  CursorWorkspaceRulesSync::removeProjectFile(root);
  auto project = FolderHandle::open(root, {});
  if (!project) return;
  // A linked ".gitignore" is not read here, so it is never changed.
  auto text = project->read(kGitignore, kProjectFileBudget);
  if (!text || !platform::text::isValidUtf8(*text)) return;
  const std::string stripped = stripManagedGitignoreBlock(*text);
  if (stripped == *text) return;
  auto entry = project->entry(kGitignore);
  // Changed only when the owner write bit is set; otherwise the file is left as it is.
  if (!entry || !(entry->permissions & S_IWUSR)) return;
  // A file left empty is deleted instead of written as a lone newline.
  if (stripped.empty()) (void)project->remove(kGitignore);
  else (void)project->replaceKeepingMode(kGitignore, stripped + "\n");
}

void LegacyCursorWorkspaceRulesCleanup::cleanupAllTracked() {
  for (const auto& project : loadTrackedProjects()) cleanupProject(project);
  removeQuietly(CursorWorkspaceRulesSync::legacyCanonicalRulesURL());
  // The tracker file itself is deleted after every project has been cleaned.
  removeQuietly(CursorWorkspaceRulesSync::trackerFile());
}

}  // namespace flarepost
