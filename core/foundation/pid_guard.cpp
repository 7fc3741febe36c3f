/*
 * Decides whether this process may become the single resident instance, and clears out the others
 * when it may. claim first pings the request socket. Only when something answers does it look for
 * a live other instance, first through the pid file (checked against the process table) and then
 * through a status reply. Otherwise other matching processes of our user get SIGTERM, then SIGKILL
 * after a grace period, and the pid file is rewritten with this process's id. A process counts as
 * ours by the executable path that the process table reports.
 */
#include "core/foundation/pid_guard.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <limits>
#include <thread>
#include <unistd.h>

#include "core/foundation/ipc_client.h"
#include "core/foundation/paths.h"
#include "platform/files.h"
#include "platform/text.h"

namespace flarepost {

namespace {

// kill(0) and kill(-1) address groups of processes, so only positive ids can name one.
bool processExists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Only processes of our own real user are ever signalled.
bool isOurs(pid_t pid, const platform::ProcessTable& table) {
  // A process whose owner the table cannot report counts as not ours, so it is never signalled.
  auto uid = table.realUid(pid);
  return uid && *uid == ::getuid();
}

}  // namespace

bool PidGuard::isVireoPath(std::string_view path) {
  static constexpr std::array<std::string_view, 4> kBundles = {
      "/Harrow.app/Contents/MacOS/Flarepost",
      "/Vireo Link.app/Contents/MacOS/Flarepost",
      "/Vireo.app/Contents/MacOS/Flarepost",
      "/Flarepost.app/Contents/MacOS/Flarepost",
  };
  // Any executable named Flarepost in any folder matches; the bundle paths match anywhere inside
  // the path.
  if (path.ends_with("/Flarepost")) return true;
  for (auto bundle : kBundles) {
    if (path.find(bundle) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> PidGuard::processExecutablePath(pid_t pid, const platform::ProcessTable& table) {
  if (pid <= 0) return std::nullopt;
  return table.executablePath(pid);
}

bool PidGuard::isVireoProcess(pid_t pid, const platform::ProcessTable& table) {
  auto path = processExecutablePath(pid, table);
  return path && isVireoPath(*path);
}

std::vector<pid_t> PidGuard::allVireoPids(const platform::ProcessTable& table) {
  std::vector<pid_t> pids;
  for (pid_t pid : table.allPids()) {
    if (pid > 0 && isVireoProcess(pid, table)) pids.push_back(pid);
  }
  return pids;
}

void PidGuard::reapOtherVireoProcesses(pid_t keep, const platform::ProcessTable& table) {
  for (pid_t pid : allVireoPids(table)) {
    if (pid != keep && isOurs(pid, table)) ::kill(pid, SIGTERM);
  }
  // One sleep covers every process signalled above, not one per process.
  std::this_thread::sleep_for(kTermGrace);
  for (pid_t pid : allVireoPids(table)) {
    if (pid == keep || !processExists(pid)) continue;
    // The id may have been reused since the scan: look again right before the hard kill.
    if (isOurs(pid, table) && isVireoProcess(pid, table)) ::kill(pid, SIGKILL);
  }
}

std::optional<std::int32_t> PidGuard::parsePid(std::string_view text) {
  const std::string t = platform::text::trim(text);
  std::string_view s(t);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Digits are added one by one, and reading stops once the value passes 2^31. Allowing exactly
  // 2^31 lets "-2147483648" parse, while "2147483648" is refused by the range check below.
  std::int64_t magnitude = 0;
  for (char c : s) {
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  // A negative id is returned as parsed, e.g. "-5" gives -5; only callers that test for a positive
  // id reject it.
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> PidGuard::readPidFile() {
  auto text = platform::files::read(Paths::pidFile());
  if (!text) return std::nullopt;
  return parsePid(*text);
}

bool PidGuard::vireoRespondsOnIPC() {
  IPCRequest ping;
  ping.op = IPCOp::ping;
  auto reply = IPCClient::talk(ping, kProbeTimeoutSec);
  return reply && reply->ok;
}

std::expected<void, PidGuard::ClaimError> PidGuard::claim(const platform::ProcessTable& table) {
  Paths::ensureDirs();
  const pid_t self = ::getpid();

  if (vireoRespondsOnIPC()) {
    // The pid file's id counts only when it is not this process, is alive and runs one of the
    // bundle executables; otherwise the status reply is asked.
    if (auto filePid = readPidFile(); filePid && *filePid != self && processExists(*filePid) &&
                                      isVireoProcess(*filePid, table)) {
      return std::unexpected(ClaimError::alreadyRunning(*filePid));
    }
    IPCRequest status;
    status.op = IPCOp::status;
    // Unlike the pid file's id, the reply's id is not checked against the executable path, only
    // for range, liveness and not being this process.
    if (auto reply = IPCClient::talk(status, kProbeTimeoutSec); reply && reply->pid) {
      const std::int64_t pid = *reply->pid;
      // An id outside the range of a process id names no process.
      if (pid > 0 && pid <= std::numeric_limits<std::int32_t>::max() && pid != self &&
          processExists(static_cast<pid_t>(pid))) {
        return std::unexpected(ClaimError::alreadyRunning(static_cast<std::int32_t>(pid)));
      }
    }
  }

  // Reached when nothing answered, or when the answer named no other live instance.
  reapOtherVireoProcesses(self, table);

  std::error_code ec;
  // The old file is removed first, and a failed removal is ignored; only the write decides the
  // result.
  std::filesystem::remove(Paths::pidFile(), ec);
  auto written = platform::files::writeAtomic(Paths::pidFile(), std::to_string(self) + "\n");
  // A fileError carries pid 0 and the writer's message.
  if (!written) return std::unexpected(ClaimError{ClaimError::Kind::fileError, 0, written.error()});
  return {};
}

}  // namespace flarepost
