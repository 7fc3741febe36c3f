#include "core/cloud/usage_snapshots.h"
#include "platform/json_full.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace flarepost {

namespace json = platform::json;

CursorUsageSnapshot CursorUsageSnapshot::fromJson(const json::Json& j) {
  CursorUsageSnapshot s;
  s.usedCents = json::req<std::int64_t>(j, "usedCents");
  s.limitCents = json::req<std::int64_t>(j, "limitCents");
  s.remainingCents = json::req<std::int64_t>(j, "remainingCents");
  s.isUnlimited = json::req<bool>(j, "isUnlimited");
  s.limitType = json::opt<std::string>(j, "limitType");
  s.membershipType = json::opt<std::string>(j, "membershipType");
  s.billingCycleEndIso = json::opt<std::string>(j, "billingCycleEndIso");
  s.fetchedAt = json::req<std::int64_t>(j, "fetchedAt");
  s.stale = json::req<bool>(j, "stale");
  s.staleReason = json::opt<std::string>(j, "staleReason");
  return s;
}

json::Json CursorUsageSnapshot::toJson() const {
  json::Json j = json::Json::object();
  json::put(j, "usedCents", usedCents);
  json::put(j, "limitCents", limitCents);
  json::put(j, "remainingCents", remainingCents);
  json::put(j, "isUnlimited", isUnlimited);
  json::put(j, "limitType", limitType);
  json::put(j, "membershipType", membershipType);
  json::put(j, "billingCycleEndIso", billingCycleEndIso);
  json::put(j, "fetchedAt", fetchedAt);
  json::put(j, "stale", stale);
  json::put(j, "staleReason", staleReason);
  return j;
}

ProviderUsageSnapshot ProviderUsageSnapshot::fromJson(const json::Json& j) {
  ProviderUsageSnapshot s;
  s.provider = json::req<std::string>(j, "provider");
  s.percentUsed = json::opt<double>(j, "percentUsed");
  s.windowLabel = json::req<std::string>(j, "windowLabel");
  s.resetsAtIso = json::opt<std::string>(j, "resetsAtIso");
  s.detail = json::opt<std::string>(j, "detail");
  s.membershipType = json::opt<std::string>(j, "membershipType");
  s.stale = json::req<bool>(j, "stale");
  s.staleReason = json::opt<std::string>(j, "staleReason");
  s.fetchedAt = json::req<std::int64_t>(j, "fetchedAt");
  s.secondaryPercentUsed = json::opt<double>(j, "secondaryPercentUsed");
  s.secondaryWindowLabel = json::opt<std::string>(j, "secondaryWindowLabel");
  s.secondaryResetsAtIso = json::opt<std::string>(j, "secondaryResetsAtIso");
  return s;
}

json::Json ProviderUsageSnapshot::toJson() const {
  json::Json j = json::Json::object();
  json::put(j, "provider", provider);
  json::put(j, "percentUsed", percentUsed);
  json::put(j, "windowLabel", windowLabel);
  json::put(j, "resetsAtIso", resetsAtIso);
  json::put(j, "detail", detail);
  json::put(j, "membershipType", membershipType);
  json::put(j, "stale", stale);
  json::put(j, "staleReason", staleReason);
  json::put(j, "fetchedAt", fetchedAt);
  json::put(j, "secondaryPercentUsed", secondaryPercentUsed);
  json::put(j, "secondaryWindowLabel", secondaryWindowLabel);
  json::put(j, "secondaryResetsAtIso", secondaryResetsAtIso);
  return j;
}

std::string ProviderUsageSnapshot::defaultWindow(std::string_view provider) {
  return provider == "cursor" ? "monthly" : "weekly";
}

namespace {

std::optional<int> wholePercent(std::optional<double> fraction) {
  if (!fraction || std::isnan(*fraction)) return std::nullopt;
  double p = std::round(*fraction * 100.0);
  if (!(p > 0)) return 0;
  if (p > 999) return 999;
  return static_cast<int>(p);
}

}  // namespace

std::optional<int> ProviderUsageSnapshot::UsageWindow::percentInt() const { return wholePercent(percentUsed); }

std::optional<int> ProviderUsageSnapshot::percentInt() const { return wholePercent(percentUsed); }

std::vector<ProviderUsageSnapshot::UsageWindow> ProviderUsageSnapshot::usageWindows() const {
  std::vector<UsageWindow> out{UsageWindow{windowLabel, percentUsed, resetsAtIso}};
  if (secondaryPercentUsed && secondaryWindowLabel && !secondaryWindowLabel->empty()) {
    out.push_back(UsageWindow{*secondaryWindowLabel, secondaryPercentUsed, secondaryResetsAtIso});
  }
  return out;
}

std::string ProviderUsageSnapshot::displayName() const {
  if (provider == "claude") return "Claude Code";
  if (provider == "codex") return "Codex";
  if (provider == "cursor") return "Cursor";
  return provider;
}

ProviderUsageSnapshot ProviderUsageSnapshot::fromCursor(const CursorUsageSnapshot& c) {
  ProviderUsageSnapshot s;
  s.provider = "cursor";
  if (!c.isUnlimited && c.limitCents > 0) {
    s.percentUsed = static_cast<double>(c.usedCents) / static_cast<double>(c.limitCents);
  }
  s.windowLabel = "monthly";
  s.resetsAtIso = c.billingCycleEndIso;
  if (c.isUnlimited) {
    s.detail = "unlimited";
  } else if (c.limitCents > 0) {
    s.detail = formatCents(c.usedCents) + " / " + formatCents(c.limitCents);
  }
  s.membershipType = c.membershipType;
  s.stale = c.stale;
  s.staleReason = c.staleReason;
  s.fetchedAt = c.fetchedAt;
  return s;
}

std::string ProviderUsageSnapshot::formatCents(std::int64_t cents) {
  const double d = static_cast<double>(cents) / 100.0;
  char buf[64];
  if (d >= 1000) {
    std::snprintf(buf, sizeof buf, "$%.1fK", d / 1000.0);
  } else if (d >= 100) {
    std::snprintf(buf, sizeof buf, "$%.0f", d);
  } else {
    std::snprintf(buf, sizeof buf, "$%.2f", d);
  }
  return buf;
}

ProviderUsageSnapshot ProviderUsageSnapshot::missing(std::string provider, std::string reason,
                                                     std::optional<std::int64_t> fetchedAt) {
  ProviderUsageSnapshot s;
  s.windowLabel = defaultWindow(provider);
  s.provider = std::move(provider);
  s.stale = true;
  s.staleReason = std::move(reason);
  s.fetchedAt = fetchedAt ? *fetchedAt
                          : std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  return s;
}

}  // namespace flarepost
