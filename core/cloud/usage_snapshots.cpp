#include "core/cloud/usage_snapshots.h"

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

}  // namespace flarepost
