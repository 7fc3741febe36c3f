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
#include "platform/path_text.h"
#include "platform/text.h"

namespace flarepost {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFrontMatter = "---\ndescription: Vireo global rules\nalwaysApply: true\n---\n\n";

fs::path rulesDir(const std::string& root) { return fs::path(root) / ".cursor" / "rules"; }
fs::path rulesFile(const std::string& root) { return rulesDir(root) / CursorWorkspaceRulesSync::projectRulesFileName; }
fs::path legacyRulesFile(const std::string& root) {
  return rulesDir(root) / CursorWorkspaceRulesSync::legacyProjectRulesFileName;
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string_view stripLineBreaks(std::string_view s) {
  auto b = s.find_first_not_of("\n\r");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of("\n\r");
  return s.substr(b, e - b + 1);
}

// The project's ".gitignore": "" when missing; an error when it exists but is not readable UTF-8.
std::expected<std::string, std::string> readGitignore(const std::string& root) {
  auto text = platform::files::readOrErrno(fs::path(root) / ".gitignore");
  if (!text) {
    if (text.error() == ENOENT) return std::string();
    return std::unexpected(".gitignore cannot be read");
  }
  if (!platform::text::isValidUtf8(*text)) return std::unexpected(".gitignore is not UTF-8 text");
  return *text;
}

// The body of an existing rules file that has our front matter, unwrapped.
std::optional<std::string> existingBody(const std::string& root) {
  auto text = platform::files::read(rulesFile(root));
  if (!text || !platform::text::isValidUtf8(*text) || !text->starts_with(kFrontMatter) || !text->ends_with('\n')) {
    return std::nullopt;
  }
  return GlobalRulesSyncTracker::unwrapManagedBlockBody(std::string_view(*text).substr(kFrontMatter.size()));
}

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

bool isSymlink(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

fs::path CursorWorkspaceRulesSync::trackerFile() { return Paths::root() / "cursor-project-rules-tracker.json"; }
fs::path CursorWorkspaceRulesSync::legacyCanonicalRulesURL() { return Paths::root() / "cursor-project-rules.mdc"; }

bool CursorWorkspaceRulesSync::isEnabled(const Config& config) {
  return config.globalRulesEnabled && config.globalRulesCursorFile && !config.agentIntegrationsDisabled;
}
bool CursorWorkspaceRulesSync::isEnabled() { return isEnabled(Config::load()); }

std::vector<std::string> CursorWorkspaceRulesSync::trackedProjects() {
  return workspacetracker::load(trackerFile()).value_or(std::vector<std::string>{});
}
std::size_t CursorWorkspaceRulesSync::trackedProjectCount() { return trackedProjects().size(); }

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
  return platform::text::contains(text, gitignoreEntryLine) || platform::text::contains(text, "# BEGIN SABLE") ||
         platform::text::contains(text, "# END SABLE");
}

std::string CursorWorkspaceRulesSync::mergeGitignoreBlock(std::string_view existing) {
  if (gitignoreAlreadyIgnoresHarrow(existing)) return std::string(existing);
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
  auto text = readGitignore(projectRoot);
  if (!text) return std::unexpected(text.error());
  const std::string merged = mergeGitignoreBlock(*text);
  if (merged == *text) return {};
  const fs::path file = fs::path(projectRoot) / ".gitignore";
  if (merged.empty()) {
    removeQuietly(file);
    return {};
  }
  return platform::files::replaceKeepingMode(file, merged + "\n");
}

bool CursorWorkspaceRulesSync::gitignoreBlockPresent(const std::string& projectRoot) {
  auto text = platform::files::read(fs::path(projectRoot) / ".gitignore");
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
  // A ".gitignore" we cannot merge into safely, or that its owner made read-only while it
  // lacks the block, keeps the whole project out.
  auto gitignore = readGitignore(root);
  if (!gitignore) return std::unexpected(gitignore.error());
  if (mergeGitignoreBlock(*gitignore) != *gitignore) {
    if (auto writable = platform::files::ownerMayWrite(fs::path(root) / ".gitignore"); !writable) return writable;
  }
  if (!platform::files::createDirectories(rulesDir(root))) {
    return std::unexpected("could not create " + rulesDir(root).string());
  }
  removeQuietly(legacyRulesFile(root));
  const fs::path file = rulesFile(root);
  if (isSymlink(file)) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return std::unexpected("could not remove the link " + file.string() + ": " + ec.message());
  }
  const std::string trimmed = platform::text::trim(body);
  // A fresh stamp only when the rules changed, so Cursor events do not rewrite the file each time.
  if (existingBody(root) != trimmed) {
    const std::string text = std::string(kFrontMatter) +
                             GlobalRulesSyncTracker::wrapBodyForManagedBlock(trimmed, std::chrono::system_clock::now()) +
                             "\n";
    if (auto written = platform::files::writeAtomic(file, text); !written) return written;
  }
  if (auto ignored = ensureGitignoreBlock(root); !ignored) return ignored;
  auto tracked = workspacetracker::load(trackerFile());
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
  if (!isEnabled(config)) return;
  const std::string trimmed = platform::text::trim(composedText);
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
  for (const auto& project : trackedProjects()) (void)writeProjectRules(project, trimmed);
  CursorGlobalRulesFile::remove(CursorGlobalRulesFile::defaultURL());
  removeQuietly(legacyCanonicalRulesURL());
}

void CursorWorkspaceRulesSync::removeProjectFile(const std::string& projectRoot) {
  removeQuietly(rulesFile(projectRoot));
  removeQuietly(legacyRulesFile(projectRoot));
}

void CursorWorkspaceRulesSync::removeFromProject(const std::string& projectRoot) {
  const std::string root = platform::pathtext::standardize(projectRoot);
  removeProjectFile(root);
  workspacetracker::remove(trackerFile(), root);
}

void CursorWorkspaceRulesSync::removeAllTracked() {
  for (const auto& project : trackedProjects()) {
    const std::string root = platform::pathtext::standardize(project);
    removeProjectFile(root);
    workspacetracker::remove(trackerFile(), root);
  }
  Paths::ensureDirs();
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
  if (projects.empty()) return State::missing;
  bool matched = false;
  for (const auto& project : projects) {
    auto text = platform::files::read(rulesFile(project));
    if (!text || !platform::text::isValidUtf8(*text)) continue;
    auto pieces = splitAt(*text, "---");
    if (pieces.size() < 3) return State::drifted;
    std::vector<std::string> rest(pieces.begin() + 2, pieces.end());
    const std::string body =
        GlobalRulesSyncTracker::unwrapManagedBlockBody(platform::text::trim(platform::text::join(rest, "---")));
    if (body != expected) return State::drifted;
    matched = true;
  }
  return matched ? State::inSync : State::missing;
}

// ---- LegacyCursorWorkspaceRulesCleanup ----

std::vector<std::string> LegacyCursorWorkspaceRulesCleanup::loadTrackedProjects() {
  return workspacetracker::load(CursorWorkspaceRulesSync::trackerFile()).value_or(std::vector<std::string>{});
}

std::string LegacyCursorWorkspaceRulesCleanup::stripManagedGitignoreBlock(std::string_view text) {
  return CursorWorkspaceRulesSync::stripManagedBlock(text, CursorWorkspaceRulesSync::legacyGitignoreBegin,
                                                     CursorWorkspaceRulesSync::legacyGitignoreEnd);
}

void LegacyCursorWorkspaceRulesCleanup::cleanupProject(const std::string& projectRoot) {
  const std::string root = platform::pathtext::standardize(projectRoot);
  CursorWorkspaceRulesSync::removeProjectFile(root);
  const fs::path file = fs::path(root) / ".gitignore";
  auto text = platform::files::read(file);
  if (!text || !platform::text::isValidUtf8(*text)) return;
  const std::string stripped = stripManagedGitignoreBlock(*text);
  if (stripped == *text) return;
  if (!platform::files::ownerMayWrite(file)) return;
  if (stripped.empty()) removeQuietly(file);
  else (void)platform::files::replaceKeepingMode(file, stripped + "\n");
}

void LegacyCursorWorkspaceRulesCleanup::cleanupAllTracked() {
  for (const auto& project : loadTrackedProjects()) cleanupProject(project);
  removeQuietly(CursorWorkspaceRulesSync::legacyCanonicalRulesURL());
  removeQuietly(CursorWorkspaceRulesSync::trackerFile());
}

}  // namespace flarepost
