/*
 * Registers the application as a per-user launchd login agent. Installing first boots out and
 * deletes the plists of older labels. It then writes a plist that starts the bundle executable
 * with --daemon-mode at load, and asks launchctl to bootstrap it into the user's GUI domain, with
 * kickstart as the fallback. Uninstalling boots the agent out and deletes its plist; "installed"
 * means only that the plist exists.
 */
#include "core/installer/launch_agent.h"

#include <array>
#include <unistd.h>

#include "core/foundation/paths.h"
#include "core/installer/bundle_locations.h"
#include "core/installer/command_runner.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace flarepost::Installer {

namespace fs = std::filesystem;

namespace {

// Older labels removed at install; a label equal to the current one is skipped so the new agent is
// never removed.
constexpr std::array<std::string_view, 2> kLegacyLabels{"com.harrow.app", "com.harrow.daemon"};

fs::path launchAgentsDir() { return platform::files::homeDir() / "Library" / "LaunchAgents"; }

// Escapes the five XML special characters so a path containing them cannot break the plist; "/A&B"
// becomes "/A&amp;B".
std::string xmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Errors are ignored, so a missing file is not a failure.
void removeFile(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

fs::path launchAgentPath() { return launchAgentsDir() / (std::string(launchAgentLabel) + ".plist"); }

// The per-user GUI domain, for example "gui/501" for uid 501.
std::string launchdDomain() { return "gui/" + std::to_string(::getuid()); }

std::string launchAgentPlist(std::string_view executablePath) {
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n";
  text += " \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  text += "<plist version=\"1.0\">\n";
  text += "<dict>\n";
  text += "    <key>Label</key>\n";
  text += "    <string>" + xmlEscaped(launchAgentLabel) + "</string>\n";
  text += "    <key>ProgramArguments</key>\n";
  text += "    <array>\n";
  text += "        <string>" + xmlEscaped(executablePath) + "</string>\n";
  text += "        <string>--daemon-mode</string>\n";
  text += "    </array>\n";
  text += "    <key>RunAtLoad</key>\n";
  text += "    <true/>\n";
  text += "    <!-- Login item only \u2014 no KeepAlive. A normal menubar app should stay\n";
  text += "         alive on its own; launchd must not resurrect after the user quits. -->\n";
  text += "    <key>ProcessType</key>\n";
  text += "    <string>Interactive</string>\n";
  text += "    <key>StandardOutPath</key>\n";
  text += "    <string>/dev/null</string>\n";
  text += "    <key>StandardErrorPath</key>\n";
  text += "    <string>/dev/null</string>\n";
  text += "</dict>\n";
  text += "</plist>";
  return text;
}

std::string launchAgentPlist() {
  // The log folder is created with mode 0700 before the plist is built; the result is ignored.
  platform::files::createDirectories(Paths::logDir(), 0700);  // the data root holds secrets
  return launchAgentPlist(bundlePath() + "/Contents/MacOS/Harrow");
}

void uninstallLegacyLaunchAgents() {
  for (auto label : kLegacyLabels) {
    if (label == launchAgentLabel) continue;
    fs::path plist = launchAgentsDir() / (std::string(label) + ".plist");
    // The bootout result is ignored: a label that was never loaded just fails here, and its plist
    // is still deleted.
    runCommand({platform::tools::path("launchctl"), "bootout", launchdDomain(), plist.string()});
    removeFile(plist);
  }
}

std::expected<void, std::string> bootstrapAgent() {
  std::string launchctl = platform::tools::path("launchctl");
  auto bootstrap = runCommand({launchctl, "bootstrap", launchdDomain(), launchAgentPath().string()});
  // Only exit status 0 counts as success.
  if (bootstrap.code == 0) return {};
  // Already loaded: restart the running instance instead.
  auto kickstart = runCommand({launchctl, "kickstart", "-k", launchdDomain() + "/" + std::string(launchAgentLabel)});
  if (kickstart.code == 0) return {};
  // Falls back to the exit status when launchctl printed nothing, so the message names a cause for
  // both attempts.
  auto said = [](const CommandResult& r) {
    // launchctl's own words, within a budget: enough for its one-line reasons.
    std::string out = platform::text::trim(platform::text::utf8PrefixBytes(r.out, 300));
    return out.empty() ? "exit status " + std::to_string(r.code) : out;
  };
  return std::unexpected("launchd did not load " + launchAgentPath().string() + " (launchctl bootstrap: " +
                         said(bootstrap) + "; kickstart: " + said(kickstart) + ")");
}

std::expected<void, std::string> installLaunchAgent() {
  try {
    uninstallLegacyLaunchAgents();
    std::string plist = launchAgentPlist();
    fs::path path = launchAgentPath();
    platform::files::createDirectories(path.parent_path());
    // The plist must be on disk before bootstrap, which reads it by path.
    if (auto written = platform::files::writeAtomic(path, plist, 0644); !written) return written;
    return bootstrapAgent();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void uninstallLaunchAgent() {
  try {
    // Bootout failures and exceptions are ignored, so the plist is removed even when the agent was
    // not loaded.
    runCommand({platform::tools::path("launchctl"), "bootout", launchdDomain(), launchAgentPath().string()});
  } catch (...) {
  }
  removeFile(launchAgentPath());
}

// Checks only the plist file, not whether launchd has the agent loaded.
bool launchAgentInstalled() { return platform::files::exists(launchAgentPath()); }

}  // namespace flarepost::Installer
