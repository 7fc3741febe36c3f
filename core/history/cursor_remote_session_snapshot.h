#pragma once
// The live Cursor sessions among the live agent sessions: the Cursor editor, the Cursor
// agent command line and the VS Code host; one entry per session id, those that wait
// for the user first.
#include <optional>
#include <string_view>
#include <vector>

#include "core/phonelink/wire_records.h"

namespace flarepost {

struct CursorRemoteSessionSnapshot {
  // Cursor sessions only; a later session with the same id (canonically equivalent
  // text) replaces an earlier one. Sessions needing attention first, then by id in
  // code-point order of its canonical composition.
  static std::vector<WireSession> make(const std::vector<WireSession>& sessions);
  // "cursor", "cursor-cli" or "vscode" after trimming and lower-casing.
  static bool isCursor(const std::optional<std::string>& agentType);
};

}  // namespace flarepost
