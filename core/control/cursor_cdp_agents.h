#pragma once
// Cursor's agents window: selecting a conversation in its sidebar, selecting it again
// after a relaunch, reading the sidebar's titles, and Cursor's own record of the
// selected conversation.
#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/cursor_cdp_types.h"

namespace flarepost::CursorCDPJumpClient {

// CSS selectors of the sidebar rows, in the order the scripts try them.
inline constexpr std::array<std::string_view, 8> kSidebarSelectors{
    ".ui-sidebar-menu-button",
    "[class*=\"sidebar-menu-button\"]",
    ".ui-sidebar-menu-item",
    ".glass-sidebar-agent-list-container button",
    ".glass-sidebar-agent-menu-btn",
    "[data-testid*=\"sidebar-agent\"]",
    ".glass-sidebar [role=\"listitem\"] button",
    ".glass-sidebar button[class*=\"agent\"]",
};

// The page script that clicks the sidebar row of a conversation (after expanding "More"
// groups and scrolling when needed) and resolves to whether it did.
std::string selectionExpression(const std::string& composerId);
// The page script that returns the sidebar's titles as a JSON object text.
std::string sidebarTitlesExpression();

// Selects the conversation in the first agents window that has it.
std::expected<void, ClientError> jump(const std::string& composerId, double timeout);
// Keeps trying jump (3 s each) for max(timeoutSec, 2) seconds.
bool restoreAgentsSession(const std::string& composerId, double timeoutSec);
// Conversation id → title from the first agents window that answers; empty when none.
std::map<std::string, std::string> agentsSidebarTitles(double timeout);

// Cursor's record of the selected conversation, in the user-data folder named by the
// first Cursor command line's "--user-data-dir", else the default folder.
std::optional<std::string> selectedAgent(const std::vector<std::string>& commands);
std::optional<std::string> persistedSelectedAgent();
// True once Cursor records the conversation as selected; checks at least once.
bool waitForSelection(const std::string& composerId, const std::vector<std::string>& commands, double timeout);

}  // namespace flarepost::CursorCDPJumpClient
