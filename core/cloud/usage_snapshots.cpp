#include "core/cloud/usage_snapshots.h"
#include "platform/json_full.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include <type_traits>

namespace flarepost {

namespace json = platform::json;

namespace {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

// Every field under its JSON key, in the order written; one list serves reading and
// writing. Optional fields may be missing, the others are required.
template <class Snapshot, class Visit>
void forEachCursorField(Snapshot& s, Visit&& f) {
  f("usedCents", s.usedCents);
  f("limitCents", s.limitCents);
  f("remainingCents", s.remainingCents);
  f("isUnlimited", s.isUnlimited);
  f("limitType", s.limitType);
  f("membershipType", s.membershipType);
  f("billingCycleEndIso", s.billingCycleEndIso);
  f("fetchedAt", s.fetchedAt);
  f("stale", s.stale);
  f("staleReason", s.staleReason);
}

template <class Snapshot, class Visit>
void forEachProviderField(Snapshot& s, Visit&& f) {
  f("provider", s.provider);
  f("percentUsed", s.percentUsed);
  f("windowLabel", s.windowLabel);
  f("resetsAtIso", s.resetsAtIso);
  f("detail", s.detail);
  f("membershipType", s.membershipType);
  f("stale", s.stale);
  f("staleReason", s.staleReason);
  f("fetchedAt", s.fetchedAt);
  f("secondaryPercentUsed", s.secondaryPercentUsed);
  f("secondaryWindowLabel", s.secondaryWindowLabel);
  f("secondaryResetsAtIso", s.secondaryResetsAtIso);
}

template <class Field>
void readField(const json::Json& j, const char* key, Field& field) {
  if constexpr (IsOptional<Field>::value) {
    field = json::opt<typename Field::value_type>(j, key);
  } else {
    field = json::req<Field>(j, key);
  }
}

}  // namespace

CursorUsageSnapshot CursorUsageSnapshot::fromJson(const json::Json& j) {
  CursorUsageSnapshot s;
  forEachCursorField(s, [&j](const char* key, auto& field) { readField(j, key, field); });
  return s;
}

json::Json CursorUsageSnapshot::toJson() const {
  json::Json j = json::Json::object();
  forEachCursorField(*this, [&j](const char* key, const auto& field) { json::put(j, key, field); });
  return j;
}

ProviderUsageSnapshot ProviderUsageSnapshot::fromJson(const json::Json& j) {
  ProviderUsageSnapshot s;
  forEachProviderField(s, [&j](const char* key, auto& field) { readField(j, key, field); });
  return s;
}

json::Json ProviderUsageSnapshot::toJson() const {
  json::Json j = json::Json::object();
  forEachProviderField(*this, [&j](const char* key, const auto& field) { json::put(j, key, field); });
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

std::optional<double> CursorUsageSnapshot::percentUsed() const {
  if (isUnlimited || limitCents <= 0) return std::nullopt;
  return static_cast<double>(usedCents) / static_cast<double>(limitCents);
}

ProviderUsageSnapshot ProviderUsageSnapshot::fromCursor(const CursorUsageSnapshot& c) {
  ProviderUsageSnapshot s;
  s.provider = "cursor";
  s.percentUsed = c.percentUsed();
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
