#pragma once
// Results of the usage meters: one value per provider, and Cursor's spending.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // usedCents / limitCents (1.0 is the whole limit, not clamped); none when unlimited or no limit.
  std::optional<double> percentUsed() const;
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

  struct UsageWindow {
    std::string label;
    std::optional<double> percentUsed{};
    std::optional<std::string> resetsAtIso{};
    bool operator==(const UsageWindow&) const = default;
    std::optional<int> percentInt() const;
  };

  // percentUsed in whole percent (halves away from zero), held to 0...999.
  std::optional<int> percentInt() const;
  // The primary window, then the secondary one when it has a percentage and a label.
  std::vector<UsageWindow> usageWindows() const;
  // "Claude Code", "Codex", "Cursor", else the provider word itself.
  std::string displayName() const;

  static ProviderUsageSnapshot fromCursor(const CursorUsageSnapshot& c);
  // "$0.00" below $100, "$100" below $1000, "$1.0K" from there.
  static std::string formatCents(std::int64_t cents);
  // A stale placeholder without values; fetchedAt defaults to the current second.
  static ProviderUsageSnapshot missing(std::string provider, std::string reason,
                                       std::optional<std::int64_t> fetchedAt = std::nullopt);
};

}  // namespace flarepost
