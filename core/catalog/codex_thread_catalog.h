#pragma once
// Codex's own thread table ("threads" in "state_5.sqlite" of the Codex home), read
// through the SQLite library, read-only and with a deadline. Never writes, never fails.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace flarepost {

// One row of Codex's thread table.
struct CodexThreadMetadata {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> title;
  std::optional<std::string> firstUserMessage;
  std::optional<std::string> preview;
  std::optional<std::string> cwd;
  std::string source;
  std::optional<std::string> agentRole;
  std::optional<std::string> agentNickname;

  bool operator==(const CodexThreadMetadata&) const = default;

  // The first of name, title, first user message and preview that is not blank, trimmed.
  std::optional<std::string> displayTitle() const;
  // A sub-agent's thread: "subagent" or "sub_agent" in the lower-cased source, or a
  // non-empty agent role or nickname.
  bool isSubagent() const;
};

using CodexThreadMap = std::unordered_map<std::string, CodexThreadMetadata>;

struct CodexThreadCatalog {
  static constexpr std::string_view kQuery =
      "SELECT id, name, title, first_user_message, preview, cwd, source,\n"
      "       agent_role, agent_nickname\n"
      "FROM threads;";

  // Thread id → row. A missing or unreadable database, a row whose id or source is not
  // text, or the 5 s deadline gives the empty map; of two rows with one id the later wins.
  static CodexThreadMap load(const std::filesystem::path& database);
  // "state_5.sqlite" in the Codex home.
  static std::filesystem::path defaultDatabase();
};

}  // namespace flarepost
