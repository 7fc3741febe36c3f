#pragma once
// The login agent: a launchd property list that starts the resident application
// with "--daemon-mode" at login (no keep-alive), loaded into the user's gui domain.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace flarepost::Installer {

inline constexpr std::string_view launchAgentLabel = "com.harrow.app";

// ~/Library/LaunchAgents/com.harrow.app.plist
std::filesystem::path launchAgentPath();

// Boots out and deletes legacy agents, writes the property list atomically, then
// bootstraps it (kickstart -k when the bootstrap fails). Fails when the write fails, or
// when launchd took neither (launchctl missing or refusing): the file then stays written.
std::expected<void, std::string> installLaunchAgent();
// Boots out the agent and deletes its file; never fails.
void uninstallLaunchAgent();
// True when the property list exists; launchd is not asked.
bool launchAgentInstalled();

// Steps of the install, open for tests.
void uninstallLegacyLaunchAgents();
// The property list text for the current bundle (creates the logs folder first).
std::string launchAgentPlist();
// The property list text for an application executable path.
std::string launchAgentPlist(std::string_view executablePath);
// Fails with both launchctl answers when neither the bootstrap nor the kickstart succeeded.
std::expected<void, std::string> bootstrapAgent();
// "gui/" and the real user id.
std::string launchdDomain();

}  // namespace flarepost::Installer
