#pragma once
// Client of the local request channel ("daemon.sock"). No state, no retries:
// every call opens one connection and closes it on every path.
#include <expected>
#include <string>

#include "core/foundation/ipc.h"

namespace flarepost {

struct IPCClientError {
  enum class Kind { ioError, badReply, noSocket };
  Kind kind;
  std::string message;  // empty for noSocket

  bool operator==(const IPCClientError&) const = default;
  // "noSocket", or e.g. `ioError("socket path too long")`.
  std::string describe() const;
  // The failure in a person's words, naming the socket, e.g. "the desktop application is
  // not running (no socket at /…/run/daemon.sock)".
  std::string explain() const;
};

struct IPCClient {
  // Largest reply collected before reading stops.
  static constexpr std::size_t kReplyLimit = 1'000'000;

  // The whole of fireAndForget (connect and write) ends within this many seconds.
  static constexpr double kFireAndForgetTimeoutSec = 2.0;

  // Sends the request and reads one reply. Connect, write and read together end within
  // timeoutSec: a peer that never accepts, never reads or never answers cannot hold a hook.
  static std::expected<IPCReply, IPCClientError> talk(const IPCRequest& request, double timeoutSec);
  // Sends the request and closes without reading, within kFireAndForgetTimeoutSec. A request
  // that could not be written completely is reported as an ioError rather than as delivered.
  static std::expected<void, IPCClientError> fireAndForget(const IPCRequest& request);
};

}  // namespace flarepost
