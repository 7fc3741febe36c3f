#pragma once
// One resident desktop application per user. `claim` refuses when another
// instance is alive and answering on "daemon.sock"; otherwise it ends every
// other instance of ours and records this process in "daemon.pid".
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/process_table.h"

namespace flarepost {

struct PidGuard {
  struct ClaimError {
    enum class Kind { alreadyRunning, fileError };
    Kind kind = Kind::alreadyRunning;
    std::int32_t pid = 0;  // alreadyRunning: the running instance
    std::string message;   // fileError: why the pid file could not be written

    static ClaimError alreadyRunning(std::int32_t pid) { return {Kind::alreadyRunning, pid, {}}; }
    bool operator==(const ClaimError&) const = default;
  };

  // How long a stale instance has after SIGTERM before it gets SIGKILL.
  static constexpr std::chrono::milliseconds kTermGrace{200};
  // Receive time-out of the ping and status requests.
  static constexpr double kProbeTimeoutSec = 0.8;

  static std::expected<void, ClaimError> claim(const platform::ProcessTable& table = platform::ProcessTable::system());

  // A "ping" on the request socket got a reply with ok true.
  static bool vireoRespondsOnIPC();
  // The id in "daemon.pid", or none when it is missing or not a 32-bit decimal number.
  static std::optional<std::int32_t> readPidFile();
  // The pid file's text rule: trimmed, optional sign, digits only, fits 32 bits.
  static std::optional<std::int32_t> parsePid(std::string_view text);
  static std::optional<std::string> processExecutablePath(pid_t pid,
                                                          const platform::ProcessTable& table = platform::ProcessTable::system());
  // An executable path that ends in "/Flarepost" or lies in one of the app bundles.
  static bool isVireoPath(std::string_view path);
  static bool isVireoProcess(pid_t pid, const platform::ProcessTable& table = platform::ProcessTable::system());
  // Every instance in the process table, this process included when it is one.
  static std::vector<pid_t> allVireoPids(const platform::ProcessTable& table = platform::ProcessTable::system());
  // SIGTERM to every other instance of our real user, SIGKILL to those alive after kTermGrace.
  static void reapOtherVireoProcesses(pid_t keep, const platform::ProcessTable& table = platform::ProcessTable::system());
};

}  // namespace flarepost
