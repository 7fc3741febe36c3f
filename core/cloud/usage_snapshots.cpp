#include "core/cloud/usage_snapshots.h"
#include "platform/json_full.h"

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

}  // namespace flarepost
