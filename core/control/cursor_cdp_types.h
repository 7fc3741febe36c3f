#pragma once
// Shared values of the Cursor DevTools client: which surface hosts a conversation,
// the failures of its operations and the key of a remembered page.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace flarepost::CursorCDPJumpClient {

enum class Surface { agents, ide };

std::string_view rawValue(Surface surface);  // "agents" or "ide"
std::optional<Surface> surfaceFromRaw(std::string_view raw);
void to_json(platform::json::Json& j, Surface surface);
// Any value but "agents" or "ide" throws platform::json::Error.
void from_json(const platform::json::Json& j, Surface& surface);

// Returned inside results, never thrown. The platform error code is the position.
enum class ClientError {
  endpointUnavailable,
  jumpBridgeInactive,
  agentsPageMissing,
  invalidResponse,
  targetNotFound,
  verificationFailed,
  timeout,
  submissionFailed,
  workspaceNotInRecents,
  createFailed,
  membershipMismatch,
};

int errorCode(ClientError error);
std::string_view errorName(ClientError error);

struct CachedRouteKey {
  std::string composerId;
  Surface surface = Surface::agents;
  bool operator==(const CachedRouteKey&) const = default;
};

}  // namespace flarepost::CursorCDPJumpClient

template <>
struct std::hash<flarepost::CursorCDPJumpClient::CachedRouteKey> {
  std::size_t operator()(const flarepost::CursorCDPJumpClient::CachedRouteKey& key) const noexcept;
};
