/*
 * Works out the socket path and TCP port that hook commands use. The socket is a well-formed,
 * nonblank DROVER_HOOK_SOCKET value or a per-user path in /tmp, and the port is a valid
 * DROVER_HOOK_PORT or the default. from_values holds the rules, and current only supplies the
 * environment and the real user id.
 */
#include "drover/src/hook_endpoint.h"

#include <cstdlib>
#include <unistd.h>

#include "drover/src/env_text.h"

namespace vireo_drover {

std::string default_hook_socket_path(uid_t uid) { return "/tmp/drover-" + std::to_string(uid) + ".sock"; }

std::string default_hook_socket_path() { return default_hook_socket_path(::getuid()); }

namespace hook_endpoint {

// Overflow is caught digit by digit: "65536" fails at its last digit, and long inputs fail early.
// Leading zeros pass, so "080" gives 80.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Endpoint from_values(std::optional<std::string_view> socket_var, std::optional<std::string_view> port_var, uid_t uid) {
  Endpoint e;
  if (socket_var && env_text::is_valid_utf8(*socket_var) && !env_text::is_blank(*socket_var))
    e.socket_path = std::string(*socket_var);
  else
    e.socket_path = default_hook_socket_path(uid);
  // An unparsable port keeps the default instead of failing.
  if (port_var) {
    if (auto port = parse_port(*port_var)) e.port = *port;
  }
  return e;
}

Endpoint current() {
  auto var = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string_view>(v) : std::nullopt;
  };
  return from_values(var("DROVER_HOOK_SOCKET"), var("DROVER_HOOK_PORT"), ::getuid());
}

}  // namespace hook_endpoint
}  // namespace vireo_drover
