#pragma once
// Which agent tools are present: an application in the applications folders, a
// command on the search path, or the agent's home folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost {

struct AgentInstallDetector {
  // "claude", "cursor", "codex", "sorrel", in this order.
  static const std::vector<std::string>& hubProviders();

  struct Environment {
    // The search path; nullopt means "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin", and
    // an empty text names no folder.
    std::optional<std::string> pathEnv;
    // The system's applications folder; "Applications" in the home folder is always looked at too.
    std::filesystem::path applicationsRoot = "/Applications";
  };

  // The detected ids of hubProviders(), in list order.
  static std::vector<std::string> installedProviders(const Environment& env);
  static std::vector<std::string> installedProviders() { return installedProviders(Environment{}); }
  // The provider id in any case; false for ids outside the list.
  static bool isInstalled(std::string_view provider, const Environment& env);
  static bool isInstalled(std::string_view provider) { return isInstalled(provider, Environment{}); }

  // The first folder of the search path holding an executable file of that name.
  static std::optional<std::filesystem::path> which(std::string_view command, const Environment& env);
  static bool appExists(std::string_view app, const Environment& env);
};

}  // namespace flarepost
