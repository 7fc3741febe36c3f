#pragma once
// The history catalog's records: one past (or running) agent conversation and
// its preview turns. Plain values, rebuilt from the agents' files on every
// query; they have no stored form of their own.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost {

// Seconds since 1 January 1970, with a fractional part.
using SessionTime = double;

// One displayable turn of a preview.
struct SessionTurn {
  enum class Role { user, assistant };

  Role role = Role::user;
  std::string text;

  bool operator==(const SessionTurn&) const = default;
};

// "user" / "assistant".
std::string_view rawValue(SessionTurn::Role role);
// Exact match of a raw value (case matters); nullopt for any other text.
std::optional<SessionTurn::Role> sessionTurnRole(std::string_view raw);

struct AgentSession {
  enum class AgentType { claude, codex, cursor };

  // Declaration order.
  static constexpr std::array<AgentType, 3> allAgentTypes{AgentType::claude, AgentType::codex, AgentType::cursor};
  // The order in which agents are presented.
  static constexpr std::array<AgentType, 3> agentTypeDisplayOrder{AgentType::cursor, AgentType::claude,
                                                                  AgentType::codex};
  // Number of preview turns the catalog asks for.
  static constexpr int previewTurnLimit = 10;

  std::string sessionId;
  AgentType agentType = AgentType::claude;
  std::optional<std::string> project;
  std::optional<std::string> cwd;
  std::optional<SessionTime> startedAt;
  SessionTime lastActiveAt = 0;
  std::string title;
  std::string snippet;
  std::vector<SessionTurn> recentTurns;
  std::optional<std::string> resumeCommand;
  std::optional<std::string> sourcePath;
  std::optional<std::string> model;
  bool explicitlySubagent = false;

  bool operator==(const AgentSession&) const = default;

  // "<agent type>:<session id>", the session's identity in the catalog.
  std::string id() const;
  // Explicitly a sub-agent's, or a title or session id that starts with "explore" (any case).
  bool isSubagent() const;

  // Shell command line that resumes the conversation in a terminal. Every part that
  // holds a character outside [A-Za-z0-9_./:@%+=,-] is single-quoted, because the
  // parts come from transcripts and other tools' databases and the host may run the line.
  // A session id that begins with "-" is left out (it would be an option of the agent),
  // and the folder follows "cd --".
  static std::string makeResumeCommand(AgentType agentType, std::string_view sessionId,
                                       const std::optional<std::string>& cwd);
};

// "claude" / "codex" / "cursor".
std::string_view rawValue(AgentSession::AgentType type);
// Exact match of a raw value (case matters); nullopt for any other text.
std::optional<AgentSession::AgentType> agentType(std::string_view raw);

}  // namespace flarepost
