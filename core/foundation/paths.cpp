#include "core/foundation/paths.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "platform/files.h"

namespace flarepost {

namespace fs = std::filesystem;

namespace {

// Empty or blank counts as unset: it would make the current folder (often the user's
// project) the data root.
const char* harrowHome() {
  const char* v = std::getenv("HARROW_HOME");
  if (!v) return nullptr;
  for (const char* c = v; *c; ++c)
    if (!std::isspace(static_cast<unsigned char>(*c))) return v;
  return nullptr;
}

}  // namespace

fs::path Paths::root() {
  if (const char* v = harrowHome()) {
    fs::path p(platform::files::expandTilde(v));
    if (p.is_relative()) {
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      if (!ec) p = cwd / p;
    }
    return p;
  }
  return platform::files::homeDir() / ".harrow";
}

fs::path Paths::runDir() { return root() / "run"; }
fs::path Paths::socketFile() { return root() / "run" / "daemon.sock"; }
fs::path Paths::pidFile() { return root() / "run" / "daemon.pid"; }
fs::path Paths::stateFile() { return root() / "run" / "state.json"; }
fs::path Paths::cursorJumpSocket() { return root() / "run" / "cursor-jump.sock"; }
fs::path Paths::cursorJumpInstancesDir() { return root() / "run" / "cursor-jump.d"; }
fs::path Paths::logDir() { return root() / "logs"; }
fs::path Paths::daemonLog() { return root() / "logs" / "daemon.log"; }
fs::path Paths::cursorJumpExtensionShare() { return root() / "share" / "sable-cursor-jump"; }
fs::path Paths::configFile() { return root() / "config.json"; }
fs::path Paths::openAgentFile() { return root() / "open-agent.json"; }
fs::path Paths::openAgentStickyFile() { return root() / "open-agent-sticky.json"; }
fs::path Paths::cloudRulesFile() { return root() / "cloud-rules.json"; }
fs::path Paths::announcementFile() { return root() / "announcement.json"; }

void Paths::ensureDirs() {
  const fs::path r = root();
  if (!platform::files::exists(r)) {
    fs::path legacy = platform::files::homeDir() / ".harrow";
    if (platform::files::isDirectory(legacy)) {
      std::error_code ec;
      fs::create_directories(r.parent_path(), ec);
      // Losing a race with another process doing the same move is fine.
      std::rename(legacy.c_str(), r.c_str());
    }
  }
  constexpr mode_t kPrivate = 0700;
  for (const fs::path& dir : {r, r / "run", r / "logs", r / "run" / "cursor-jump.d", r / "share"}) {
    platform::files::createDirectories(dir, kPrivate);
  }
  // Folders made earlier with a wider mode: the root holds secrets and hook payloads,
  // "run" the request socket.
  for (const fs::path& dir : {r, r / "run"}) platform::files::restrictOwnDirectory(dir, kPrivate);
}

}  // namespace flarepost
