#pragma once
// Results of the usage meters: one value per provider, and Cursor's spending.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace flarepost {

struct CursorUsageSnapshot {
  std::int64_t usedCents = 0;
  std::int64_t limitCents = 0;
  std::int64_t remainingCents = 0;
  bool isUnlimited = false;
  std::optional<std::string> limitType{};
  std::optional<std::string> membershipType{};
  std::optional<std::string> billingCycleEndIso{};
  std::int64_t fetchedAt = 0;  // seconds since 1970
  bool stale = false;          // a fallback after a failed fetch
  std::optional<std::string> staleReason{};

  bool operator==(const CursorUsageSnapshot&) const = default;
  static CursorUsageSnapshot fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

struct ProviderUsageSnapshot {
  std::string provider{};
  std::optional<double> percentUsed{};  // fraction of the primary window; 1.0 is all of it
  std::string windowLabel{};
  std::optional<std::string> resetsAtIso{};
  std::optional<std::string> detail{};
  std::optional<std::string> membershipType{};
  bool stale = false;
  std::optional<std::string> staleReason{};
  std::int64_t fetchedAt = 0;  // seconds since 1970
  std::optional<double> secondaryPercentUsed{};
  std::optional<std::string> secondaryWindowLabel{};
  std::optional<std::string> secondaryResetsAtIso{};

  bool operator==(const ProviderUsageSnapshot&) const = default;
  static ProviderUsageSnapshot fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;

  // "monthly" for exactly "cursor", "weekly" for anything else.
  static std::string defaultWindow(std::string_view provider);
};

}  // namespace flarepost
