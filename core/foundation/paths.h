#pragma once
// The data root and its fixed layout. Resolved afresh from the environment at
// every call, so each process sees the root of its own environment.
#include <chrono>
#include <filesystem>

namespace flarepost {

struct Paths {
  // How long a process waits for the lock of a file in the data root that several
  // processes read, change and write (platform::files::updateLocked).
  static constexpr std::chrono::milliseconds kSharedFileLockWait{2000};

  // $HARROW_HOME (a leading tilde expanded; relative to the current folder), else ~/.harrow.
  // An empty or blank HARROW_HOME counts as unset.
  static std::filesystem::path root();

  static std::filesystem::path runDir();                    // run
  static std::filesystem::path socketFile();                // run/daemon.sock
  static std::filesystem::path pidFile();                   // run/daemon.pid
  static std::filesystem::path stateFile();                 // run/state.json
  static std::filesystem::path cursorJumpSocket();          // run/cursor-jump.sock
  static std::filesystem::path cursorJumpInstancesDir();    // run/cursor-jump.d
  static std::filesystem::path logDir();                    // logs
  static std::filesystem::path daemonLog();                 // logs/daemon.log
  static std::filesystem::path cursorJumpExtensionShare();  // share/sable-cursor-jump
  static std::filesystem::path configFile();                // config.json
  static std::filesystem::path openAgentFile();             // open-agent.json
  static std::filesystem::path openAgentStickyFile();       // open-agent-sticky.json
  static std::filesystem::path cloudRulesFile();            // cloud-rules.json
  static std::filesystem::path announcementFile();          // announcement.json

  // Creates the root, run, logs, run/cursor-jump.d and share (mode 0700: the root holds
  // secrets and the request socket), first moving ~/.harrow to a root that does not exist
  // yet; an existing root or run of our own that is no link is brought to 0700. Never
  // fails; a writer that still finds its folder missing fails at its own write.
  static void ensureDirs();
};

}  // namespace flarepost
