#include "platform/json_full.h"
#include "core/cloud/harrow_account_session.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/text.h"

namespace flarepost {

namespace json = platform::json;
using json::Json;

HarrowAccountSession HarrowAccountSession::fromJson(const Json& j) {
  HarrowAccountSession s;
  s.accessToken = json::req<std::string>(j, "accessToken");
  s.refreshToken = json::req<std::string>(j, "refreshToken");
  s.userId = json::req<std::string>(j, "userId");
  s.deviceId = json::req<std::string>(j, "deviceId");
  s.role = json::req<std::string>(j, "role");
  s.relayWS = json::req<std::string>(j, "relayWS");
  s.accessExpiresAt = platform::clock::fromSecondsSince2001(json::req<double>(j, "accessExpiresAt"));
  s.identityLabel = json::opt<std::string>(j, "identityLabel");
  return s;
}

Json HarrowAccountSession::toJson() const {
  Json j = Json::object();
  json::put(j, "accessToken", accessToken);
  json::put(j, "refreshToken", refreshToken);
  json::put(j, "userId", userId);
  json::put(j, "deviceId", deviceId);
  json::put(j, "role", role);
  json::put(j, "relayWS", relayWS);
  json::put(j, "accessExpiresAt", platform::clock::secondsSince2001(accessExpiresAt));
  json::put(j, "identityLabel", identityLabel);
  return j;
}

bool HarrowAccountSession::accessValid(platform::clock::TimePoint now) const {
  return platform::clock::secondsBetween(now, accessExpiresAt) > 30.0;
}

std::string HarrowAccountSession::maskedIdentity(std::string_view label) {
  std::string t = platform::text::trim(label);
  std::vector<std::string> chars = platform::text::graphemeClusters(t);
  auto isAt = [](const std::string& c) { return c == "@"; };

  if (std::any_of(chars.begin(), chars.end(), isAt)) {
    // At most two non-empty pieces: leading "@" skipped, the first piece up to the
    // next "@", the second everything after it.
    auto begin = std::find_if_not(chars.begin(), chars.end(), isAt);
    auto split = std::find_if(begin, chars.end(), isAt);
    if (begin == split || split == chars.end() || std::next(split) == chars.end()) return t;
    if (std::distance(begin, split) < 2) return t;
    std::string out = *begin + "***@";
    for (auto it = std::next(split); it != chars.end(); ++it) out += *it;
    return out;
  }

  std::vector<std::string> digits;
  for (const std::string& c : chars) {
    if (platform::text::isNumericCluster(c)) digits.push_back(c);
  }
  const std::size_t n = digits.size();
  if (n < 4) return t;
  std::string out(std::max<std::size_t>(n - 4, 3), '*');
  for (std::size_t i = n - 4; i < n; ++i) out += digits[i];
  return out;
}

}  // namespace flarepost
