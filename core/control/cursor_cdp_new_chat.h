#pragma once
// Starting a new conversation in Cursor's agents window for a workspace folder and
// sending it a first prompt: Cursor's own "New Chat", its project selector and
// "Recents" menu, then a check in Cursor's records that the conversation belongs to
// the folder.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/control/cursor_cdp_types.h"

namespace flarepost::CursorCDPJumpClient {

struct OpenAgentsChatResult {
  std::string composerId;     // trimmed
  std::string workspacePath;  // as Cursor records it, normalised
  bool operator==(const OpenAgentsChatResult&) const = default;
};

// What either page script reports; keys missing or of another type stay absent.
struct OpenAgentsChatPayload {
  std::optional<bool> ok;
  std::optional<std::string> stage;
  std::optional<std::string> composerId;
  std::optional<std::int64_t> index;  // position in the "Recents" menu; -1 when no menu was needed
  std::optional<bool> alreadyMatched;
  bool operator==(const OpenAgentsChatPayload&) const = default;
};

// Time limits of one call, from the caller's timeout (seconds).
struct NewChatBudget {
  double pageTimeout = 0;
  double scriptTimeout = 0;
  double keyTimeout = 0;
  bool operator==(const NewChatBudget&) const = default;
};
NewChatBudget newChatBudget(double timeout);

// How long Cursor's records get to file the new conversation under the workspace.
inline constexpr double kMembershipCheckSeconds = 2.5;

std::expected<OpenAgentsChatResult, ClientError> openNewAgentsChatAndSendPrompt(const std::string& workspacePath,
                                                                                const std::string& message,
                                                                                double timeout);

// The spellings under which the "Recents" menu may show the folder: the path, then the
// "~" form when it is the home folder or lies below it.
std::vector<std::string> agentsRecentsPathCandidates(const std::string& absolutePath);
// Opens a new chat and finds the folder in the project selector or its "Recents" menu.
std::string openNewAgentsChatPrepareExpression(const std::string& workspacePath);
// Checks the chosen project, types the prompt, submits it and reads the new id.
std::string openNewAgentsChatExpression(const std::string& workspacePath, const std::string& message);
// None when the text is not a JSON object.
std::optional<OpenAgentsChatPayload> decodeOpenAgentsChatPayload(const std::string& text);
ClientError mapOpenAgentsChatStage(const std::optional<std::string>& stage);

}  // namespace flarepost::CursorCDPJumpClient
