#pragma once
// Switches our MCP server back on in a Cursor workspace: removes our names from
// the workspace's "cursor/disabledMcpServers" list in Cursor's per-workspace
// state database, ensures the project's own MCP registration, and remembers the
// workspace in "mcp-workspace-enabled.json" so the work is done once.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flarepost {

struct Config;

struct CursorWorkspaceMcpEnabler {
  struct WorkspaceMatch {
    std::filesystem::path storageDirectory;
    std::string folderPath;
    bool operator==(const WorkspaceMatch&) const = default;
  };

  static const std::set<std::string>& vireoDisabledNames();
  // mcp-workspace-enabled.json in the data root.
  static std::filesystem::path trackerFile();
  // Cursor's workspace storage under its user-data folder.
  static std::filesystem::path workspaceStorageDir();

  // Loads the settings itself; the second form takes the caller's.
  static void ensureVireoEnabled(const std::optional<std::string>& workspacePath);
  static void ensureVireoEnabled(const std::optional<std::string>& workspacePath, const Config& config);

  // The standardised path, mapped to the workspace root that contains it when Cursor
  // has storage for one; none for an absent or blank path. Memoised per process.
  static std::optional<std::string> resolveWorkspaceFolder(const std::optional<std::string>& path);
  // A folder the Cursor steps may write into: absolute, an existing directory owned
  // by this user, and neither "/", the home folder nor the data root.
  static bool isWritableWorkspaceFolder(const std::string& folder);

  static std::optional<WorkspaceMatch> findWorkspaceStorageDirectory(std::string_view folder);
  static std::optional<std::string> workspaceFolderPath(const std::filesystem::path& workspaceJson);

  // Our names removed, order kept; the flag tells whether anything went.
  static std::pair<std::vector<std::string>, bool> filteredDisabledList(const std::vector<std::string>& servers);
};

}  // namespace flarepost
