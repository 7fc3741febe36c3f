#pragma once
// The stored login: tokens, ids, relay and the access token's expiry, kept in
// "account.json" with camelCase keys and the expiry in seconds since 2001.
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/json.h"

namespace flarepost {

struct HarrowAccountSession {
  std::string accessToken;
  std::string refreshToken;
  std::string userId;
  std::string deviceId;
  std::string role;  // "mac" or "phone"; not checked on reading
  std::string relayWS;
  platform::clock::TimePoint accessExpiresAt{};
  std::optional<std::string> identityLabel;  // for display, see maskedIdentity

  bool operator==(const HarrowAccountSession&) const = default;
  static HarrowAccountSession fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;

  // More than 30 s left before the access token expires.
  bool accessValid(platform::clock::TimePoint now = platform::clock::Clock::now()) const;

  // "a***@example.com" for an e-mail address, "*******5678" for a phone number;
  // anything too short to mask comes back trimmed.
  static std::string maskedIdentity(std::string_view label);
};

}  // namespace flarepost
