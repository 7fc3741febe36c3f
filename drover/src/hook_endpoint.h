#pragma once
// The hub endpoint that hook commands name. The server takes its own endpoint
// from its start call; the defaults here are shared by both sides.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vireo_drover {

inline constexpr std::uint16_t kDefaultHookPort = 17894;
// "/tmp/drover-" + the real user id + ".sock".
std::string default_hook_socket_path();
std::string default_hook_socket_path(uid_t uid);

namespace hook_endpoint {

struct Endpoint {
  std::string socket_path;
  std::uint16_t port = kDefaultHookPort;
  bool operator==(const Endpoint&) const = default;
};

// From DROVER_HOOK_SOCKET and DROVER_HOOK_PORT, else the defaults for the real user id.
Endpoint current();
// The same rules over given variable values (nullopt: unset) and user id.
Endpoint from_values(std::optional<std::string_view> socket_var, std::optional<std::string_view> port_var, uid_t uid);
// Digits with an optional leading "+", at most 65535; nullopt otherwise (0 included).
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace hook_endpoint
}  // namespace vireo_drover
