#pragma once
// The hub's hook server: a per-user Unix socket and a loopback TCP port on which
// bridges write one JSON object per line; events update the session store, and
// permission requests, questions and plan approvals are held until the host
// answers them, a newer request takes their key, their bridge hangs up or the
// hold limit passes. Events on the TCP port, which any local user can reach, are
// never held.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drover/src/hook_dispatch.h"
#include "drover/src/session_store.h"

namespace vireo_drover {

class Runtime;

struct HookServerOptions {
  // How long a held request waits for its answer.
  std::chrono::milliseconds hold_limit = std::chrono::hours(6);
  // A connection's first line must arrive within first_line_limit of the accept, and each later
  // one within idle_limit of the previous line while nothing of the connection is held.
  std::chrono::milliseconds first_line_limit = std::chrono::seconds(10);
  std::chrono::milliseconds idle_limit = std::chrono::seconds(60);
  // Connections open at once per listener. A newcomer past it is still served: the connection
  // of that listener idle longest, holding no request, is closed to make room.
  std::size_t max_connections = 512;
  // Bytes waiting in connection buffers (beyond 16 KiB each), per listener: the Unix socket's
  // budget is its own. Past it, the connections holding the most are closed.
  std::size_t max_buffered_bytes = std::size_t{64} << 20;
};

class HookServer : public std::enable_shared_from_this<HookServer> {
 public:
  // A port of 0 lets the system pick one (see bound_port).
  static std::shared_ptr<HookServer> create(Runtime& runtime, SessionStore store, std::string socket_path,
                                            std::uint16_t port, HookServerOptions options = {});
  ~HookServer();

  // Raises the descriptor soft limit, binds the Unix socket (mode 0600) and then
  // 127.0.0.1:port and starts both accept loops. Call once; the error names the reason.
  std::expected<void, std::string> start();

  const std::string& socket_path() const { return socket_path_; }
  std::uint16_t bound_port() const { return bound_port_; }

  // Hands value to the request of that kind held under key; false when none waits there.
  // Never blocks on the runtime: safe from any thread, the sessions callback included.
  bool resolve_question(std::string_view key, Json value);
  bool resolve_permission(std::string_view key, Json value);
  bool resolve_plan(std::string_view key, Json value);

  struct Held;        // held-request bookkeeping (hook_server.cpp)
  struct Connection;  // one accepted stream (hook_server.cpp)

 private:
  HookServer(Runtime& runtime, SessionStore store, std::string socket_path, std::uint16_t port,
             HookServerOptions options);
  struct Listeners;

  Runtime& runtime_;
  SessionStore store_;
  std::string socket_path_;
  std::uint16_t port_;
  std::uint16_t bound_port_ = 0;
  HookServerOptions options_;
  std::unique_ptr<Listeners> listeners_;
  std::unique_ptr<Held> held_;

  friend struct HookServerAccess;
};

}  // namespace vireo_drover
