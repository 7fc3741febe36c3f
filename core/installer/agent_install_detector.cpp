/*
 * Decides which of the four agent tools are present by probing the applications folders,
 * executables on the search path and agent home folders. An Environment lets callers swap the
 * search path and the applications root. installedProviders asks the private detect dispatcher
 * about each id of hubProviders in order, and isInstalled lowercases its id before the same
 * dispatch. which and appExists are the shared probes that the per-agent checks combine.
 */
#include "core/installer/agent_install_detector.h"

#include <unistd.h>

#include <system_error>

#include "core/installer/agent_paths.h"
#include "platform/files.h"
#include "platform/text.h"

namespace flarepost {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin";

// A refused claudeConfigDir adds nothing here, so only the command and app probes decide; an
// existing folder alone is enough otherwise.
bool isClaudeInstalled(const AgentInstallDetector::Environment& env) {
  const auto folder = Installer::claudeConfigDir();
  return AgentInstallDetector::which("claude", env) || (folder && platform::files::isDirectory(*folder)) ||
         AgentInstallDetector::appExists("Claude.app", env);
}

bool isCodexInstalled(const AgentInstallDetector::Environment& env) {
  return AgentInstallDetector::which("codex", env) || platform::files::exists(Installer::codexHomeDir()) ||
         AgentInstallDetector::appExists("Codex.app", env);
}

bool detect(std::string_view id, const AgentInstallDetector::Environment& env) {
  if (id == "cursor") return AgentInstallDetector::appExists("Cursor.app", env);
  if (id == "claude") return isClaudeInstalled(env);
  if (id == "codex") return isCodexInstalled(env);
  if (id == "sorrel")
    return AgentInstallDetector::appExists("Sorrel.app", env) || AgentInstallDetector::appExists("Sorrel CN.app", env);
  return false;
}

}  // namespace

const std::vector<std::string>& AgentInstallDetector::hubProviders() {
  static const std::vector<std::string> providers{"claude", "cursor", "codex", "sorrel"};
  return providers;
}

std::optional<fs::path> AgentInstallDetector::which(std::string_view command, const Environment& env) {
  // An empty pathEnv splits into empty folders that are all skipped, so which then finds nothing.
  const std::string searchPath = env.pathEnv ? *env.pathEnv : std::string(kDefaultSearchPath);
  for (const auto& folder : platform::text::split(searchPath, ':')) {
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / command;
    std::error_code ec;
    // Both tests are needed: a directory or a non-executable file of that name is passed over, and
    // the error_code overload keeps an unreadable folder from throwing.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool AgentInstallDetector::appExists(std::string_view app, const Environment& env) {
  return platform::files::exists(env.applicationsRoot / app) ||
         platform::files::exists(platform::files::homeDir() / "Applications" / app);
}

std::vector<std::string> AgentInstallDetector::installedProviders(const Environment& env) {
  std::vector<std::string> found;
  for (const auto& id : hubProviders())
    if (detect(id, env)) found.push_back(id);
  return found;
}

bool AgentInstallDetector::isInstalled(std::string_view provider, const Environment& env) {
  // Example: "Claude" becomes "claude" and is checked; an unknown id falls through detect to
  // false.
  return detect(platform::text::lower(provider), env);
}

}  // namespace flarepost
