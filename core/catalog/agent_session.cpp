#include "core/catalog/agent_session.h"

#include "platform/shell.h"
#include "platform/text.h"

namespace flarepost {

namespace text = platform::text;

std::string_view rawValue(SessionTurn::Role role) {
  switch (role) {
    case SessionTurn::Role::user: return "user";
    case SessionTurn::Role::assistant: return "assistant";
  }
  return "user";
}

std::optional<SessionTurn::Role> sessionTurnRole(std::string_view raw) {
  if (raw == "user") return SessionTurn::Role::user;
  if (raw == "assistant") return SessionTurn::Role::assistant;
  return std::nullopt;
}

std::string_view rawValue(AgentSession::AgentType type) {
  switch (type) {
    case AgentSession::AgentType::claude: return "claude";
    case AgentSession::AgentType::codex: return "codex";
    case AgentSession::AgentType::cursor: return "cursor";
  }
  return "claude";
}

std::optional<AgentSession::AgentType> agentType(std::string_view raw) {
  for (auto type : AgentSession::allAgentTypes) {
    if (rawValue(type) == raw) return type;
  }
  return std::nullopt;
}

std::string AgentSession::id() const {
  std::string out(rawValue(agentType));
  out += ':';
  out += sessionId;
  return out;
}

bool AgentSession::isSubagent() const {
  if (explicitlySubagent) return true;
  auto startsWithExplore = [](std::string_view s) {
    return text::startsWith(text::lower(text::trim(s)), "explore");
  };
  return startsWithExplore(title) || startsWithExplore(sessionId);
}

std::string AgentSession::makeResumeCommand(AgentType agentType, std::string_view sessionId,
                                            const std::optional<std::string>& cwd) {
  std::string command;
  switch (agentType) {
    case AgentType::claude: command = "claude -r "; break;
    case AgentType::codex: command = "codex resume "; break;
    case AgentType::cursor: command = "agent --resume "; break;
  }
  // An empty id adds nothing, as the unquoted form always did; an id that begins with "-"
  // would be read as an option of the agent ("--dangerously-skip-permissions"), so it adds
  // nothing either.
  if (!sessionId.empty() && !sessionId.starts_with('-')) command += platform::shell::quote(sessionId);
  if (!cwd || cwd->empty()) return command;
  // "--": a folder named "-" must not become "cd -" (the previous folder).
  return "cd -- " + platform::shell::quote(*cwd) + " && " + command;
}

}  // namespace flarepost
