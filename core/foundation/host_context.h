#pragma once
// Where a hook call (or `harrow-cli confirm`) comes from: working directory, host
// tag, terminal-multiplexer ids, parent process and terminal. Built afresh from
// the arguments, the environment and the process table; nothing is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_table.h"

namespace flarepost {

struct HostContext {
  std::optional<std::string> cwd;  // never an agent's home folder
  std::optional<std::string> host;
  std::optional<std::string> cursorSurface;  // filled by the hook bridge, never by capture
  std::optional<std::string> surfaceId;      // CMUX_SURFACE_ID
  std::optional<std::string> workspaceId;    // CMUX_WORKSPACE_ID
  std::optional<std::string> socketPath;     // CMUX_SOCKET_PATH
  std::optional<std::int64_t> pid;           // the caller's parent process
  std::optional<std::string> tty;

  bool operator==(const HostContext&) const = default;

  // Describes the current call. `source` is the host the caller claims. Never fails.
  static HostContext capture(const std::optional<std::string>& source, const std::optional<std::string>& explicitCwd,
                             const std::optional<std::string>& transcriptPath,
                             const platform::ProcessTable& table = platform::ProcessTable::system());

  // Last component of the directory, unless it is an agent's home or folder name.
  static std::optional<std::string> projectName(const std::optional<std::string>& cwd);
  // True only for the home directory itself and ~/.claude, ~/.cursor, ~/.codex, ~/.harrow, ~/.drover.
  static bool isAgentHomePath(const std::optional<std::string>& path);
  // Aliases map to "cursor" or "claude"; any other tag comes back exactly as given.
  static std::string normalizeHostTag(std::string_view tag);
  // The transcript path decides first, then the parent's executable against the claim.
  static std::optional<std::string> reconcileHost(const std::optional<std::string>& claimed,
                                                  std::optional<std::int64_t> pid,
                                                  const std::optional<std::string>& transcriptPath,
                                                  const platform::ProcessTable& table = platform::ProcessTable::system());

  static std::optional<std::string> inferHostFromTranscriptPath(const std::optional<std::string>& path);
  static std::optional<std::string> inferHostFromProcessPath(const std::optional<std::string>& path);
  static std::optional<std::string> inferHostFromPid(std::optional<std::int64_t> pid,
                                                     const platform::ProcessTable& table = platform::ProcessTable::system());
  // None for ids below 2 or beyond the range of a process id.
  static std::optional<std::string> processExecutablePath(std::optional<std::int64_t> pid,
                                                          const platform::ProcessTable& table = platform::ProcessTable::system());

  // The terminal of standard input, output or error (first that has one), else $TTY.
  static std::optional<std::string> captureTTY();
};

}  // namespace flarepost
