/*
 * Converts Surface to and from its text and JSON forms, names the ClientError values, and hashes
 * CachedRouteKey so it can key unordered maps. Text other than "agents" or "ide" never becomes a
 * Surface.
 */
#include "platform/json_full.h"
#include "core/control/cursor_cdp_types.h"

#include <array>

namespace flarepost::CursorCDPJumpClient {

// Every value other than agents maps to "ide".
std::string_view rawValue(Surface surface) { return surface == Surface::agents ? "agents" : "ide"; }

std::optional<Surface> surfaceFromRaw(std::string_view raw) {
  if (raw == "agents") return Surface::agents;
  if (raw == "ide") return Surface::ide;
  return std::nullopt;
}

void to_json(platform::json::Json& j, Surface surface) { j = std::string(rawValue(surface)); }

void from_json(const platform::json::Json& j, Surface& surface) {
  // A non-string JSON value fails the same way as unknown text.
  auto parsed = j.is_string() ? surfaceFromRaw(j.get_ref<const std::string&>()) : std::nullopt;
  if (!parsed) platform::json::fail("surface", "expected \"agents\" or \"ide\"");
  surface = *parsed;
}

int errorCode(ClientError error) { return static_cast<int>(error); }

std::string_view errorName(ClientError error) {
  // The entries must stay in the order of the ClientError enumerators, because an error's position
  // indexes this array.
  static constexpr std::array<std::string_view, 11> names{
      "endpointUnavailable", "jumpBridgeInactive", "agentsPageMissing",     "invalidResponse",
      "targetNotFound",      "verificationFailed", "timeout",               "submissionFailed",
      "workspaceNotInRecents", "createFailed",     "membershipMismatch"};
  auto i = static_cast<std::size_t>(error);
  // Out-of-range values, for example one cast from 11, give "unknown".
  return i < names.size() ? names[i] : "unknown";
}

}  // namespace flarepost::CursorCDPJumpClient

std::size_t std::hash<flarepost::CursorCDPJumpClient::CachedRouteKey>::operator()(
    const flarepost::CursorCDPJumpClient::CachedRouteKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.composerId);
  std::size_t s = std::hash<std::string_view>{}(flarepost::CursorCDPJumpClient::rawValue(key.surface));
  // Mixes the surface-text hash into the id hash with shifted copies of h, so the same id under
  // agents and ide usually hashes apart.
  return h ^ (s + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
