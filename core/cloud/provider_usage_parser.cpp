/*
 * Parses two providers' JSON usage replies into ProviderUsageSnapshot. claude and codex first turn
 * the body into JSON with parseBody. They then find up to two rate-limit objects, which window
 * reduces to a fraction, a length label and an optional reset time. pick orders the windows by
 * label rank, then by usage. build copies the first into the primary fields and the second into
 * the secondary fields. Errors are either the JSON reader's message or one of four fixed
 * badPayload texts.
 */
#include "core/cloud/provider_usage_parser.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "platform/json_full.h"

namespace flarepost {

namespace json = platform::json;
using json::Json;

namespace {

struct Window {
  double percent = 0;  // fraction, held to 0...10
  std::string label;
  std::optional<std::string> resetsAtIso;
};

// Yields null when obj is null, not an object, or lacks the key. This lets lookups chain without
// checks.
const Json* member(const Json* obj, const char* key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// Any JSON number, whole or not, is read as a double. Other types give nullopt.
std::optional<double> number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> isoFromSeconds(double seconds) {
  const double whole = std::floor(seconds);
  // Seconds are floored first, so 1700000000.9 becomes 1700000000.
  if (!std::isfinite(whole) || whole > 253402300799.0) return std::nullopt;  // past year 9999
  std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::nullopt;
  char buf[32];
  // The output looks like 2023-11-14T22:13:20Z. A zero return from strftime, meaning the buffer is
  // too small, yields nullopt.
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return std::nullopt;
  return std::string(buf);
}

// Non-empty text is passed through unchecked.
std::optional<std::string> iso(const Json* v) {
  if (v && v->is_string()) {
    auto text = v->get<std::string>();
    if (!text.empty()) return text;
  }
  auto n = number(v);
  // Numbers of 1,000,000 or less are rejected. Values above ten billion are read as milliseconds,
  // so 1700000000000 becomes 1700000000 seconds.
  if (!n || !(*n > 1'000'000)) return std::nullopt;
  return isoFromSeconds(*n > 10'000'000'000.0 ? *n / 1000.0 : *n);
}

std::optional<std::string> string(const Json* obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Thresholds are in minutes. 300 gives "5-hour", 1440 gives "daily", 10080 gives "weekly", 43200
// gives "monthly". No duration at all also gives "weekly".
std::string labelForMinutes(std::optional<double> minutes) {
  if (!minutes) return "weekly";
  if (*minutes <= 360) return "5-hour";
  if (*minutes <= 1800) return "daily";
  if (*minutes <= 20000) return "weekly";
  return "monthly";
}

// The usage is the first numeric value among the three key spellings. Without one the object is
// not a window. A given label wins over any duration found in the object.
std::optional<Window> window(const Json* v, std::optional<std::string> label) {
  if (!v || !v->is_object()) return std::nullopt;
  std::optional<double> p;
  for (const char* key : {"utilization", "used_percent", "usedPercent"}) {
    if ((p = number(member(v, key)))) break;
  }
  if (!p) return std::nullopt;
  Window w;
  if (label) {
    w.label = std::move(*label);
  } else {
    std::optional<double> minutes = number(member(v, "windowDurationMins"));
    if (!minutes) minutes = number(member(v, "window_duration_mins"));
    if (!minutes) {
      // limit_window_seconds is only consulted when neither minutes key is present. 18000 seconds
      // gives 300 minutes, which is "5-hour".
      if (auto secs = number(member(v, "limit_window_seconds"))) minutes = *secs / 60.0;
    }
    w.label = labelForMinutes(minutes);
  }
  for (const char* key : {"resets_at", "resetsAt", "reset_at"}) {
    if ((w.resetsAtIso = iso(member(v, key)))) break;
  }
  // Input is a percentage. 85 gives 0.85, 0 or a negative value gives 0, and 1500 is held at 10.
  double f = *p / 100.0;
  if (!(f > 0)) f = 0;
  if (f > 10) f = 10;
  w.percent = f;
  return w;
}

int rank(const std::string& label) {
  if (label == "5-hour") return 0;
  if (label == "daily") return 1;
  if (label == "weekly") return 2;
  if (label == "monthly") return 3;
  // Any other label sorts after the four known ones.
  return 50;
}

// Stable sort, so windows with equal rank and usage keep their input order. For weekly at 0.4 and
// 5-hour at 0.9, the primary is 5-hour and the secondary is weekly. Two weekly windows put the
// higher usage first. Any window past the second is dropped.
std::optional<std::pair<Window, std::optional<Window>>> pick(std::vector<Window> windows) {
  if (windows.empty()) return std::nullopt;
  std::stable_sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) {
    int ra = rank(a.label), rb = rank(b.label);
    if (ra != rb) return ra < rb;
    return a.percent > b.percent;
  });
  std::optional<Window> second;
  if (windows.size() > 1) second = std::move(windows[1]);
  return std::make_pair(std::move(windows[0]), std::move(second));
}

ProviderUsageParser::Result badPayload(const char* text) {
  return std::unexpected(ProviderUsageParser::ParseError{ProviderUsageParser::ParseError::Kind::badPayload, text});
}

std::optional<Json> parseBody(std::string_view body, ProviderUsageParser::ParseError& error) {
  auto parsed = json::parseOrError(body);
  if (parsed) return std::move(*parsed);
  // The reader's text quotes the last token read; keep only its position part.
  std::string what = parsed.error();
  if (auto cut = what.find("; last read"); cut != std::string::npos) what.erase(cut);
  error = {ProviderUsageParser::ParseError::Kind::notJson, std::move(what)};
  return std::nullopt;
}

ProviderUsageSnapshot build(std::string provider, const std::pair<Window, std::optional<Window>>& picked,
                            std::optional<std::string> membership, std::int64_t fetchedAt) {
  ProviderUsageSnapshot s;
  s.provider = std::move(provider);
  s.percentUsed = picked.first.percent;
  s.windowLabel = picked.first.label;
  s.resetsAtIso = picked.first.resetsAtIso;
  s.membershipType = std::move(membership);
  // A freshly parsed snapshot is never marked stale. Secondary fields stay unset when only one
  // window was found.
  s.stale = false;
  s.fetchedAt = fetchedAt;
  if (picked.second) {
    s.secondaryPercentUsed = picked.second->percent;
    s.secondaryWindowLabel = picked.second->label;
    s.secondaryResetsAtIso = picked.second->resetsAtIso;
  }
  return s;
}

}  // namespace

// The five_hour and seven_day objects get fixed labels whatever durations they carry. At least one
// must hold a usage number.
ProviderUsageParser::Result ProviderUsageParser::claude(std::string_view body, std::int64_t fetchedAt) {
  ParseError error;
  auto root = parseBody(body, error);
  if (!root) return std::unexpected(error);
  if (!root->is_object()) return badPayload("claude: not an object");
  std::vector<Window> windows;
  const Json* fiveHour = member(&*root, "five_hour");
  if (auto w = window(fiveHour, "5-hour")) windows.push_back(std::move(*w));
  if (auto w = window(member(&*root, "seven_day"), "weekly")) windows.push_back(std::move(*w));
  auto picked = pick(std::move(windows));
  if (!picked) return badPayload("claude: no rate-limit windows");
  // The plan name inside five_hour is preferred, then the top-level one.
  auto membership = string(fiveHour, "subscription_type");
  if (!membership) membership = string(&*root, "subscription_type");
  return build("claude", *picked, std::move(membership), fetchedAt);
}

ProviderUsageParser::Result ProviderUsageParser::codex(std::string_view body, std::int64_t fetchedAt) {
  ParseError error;
  auto root = parseBody(body, error);
  if (!root) return std::unexpected(error);
  if (!root->is_object()) return badPayload("codex: not an object");
  const Json* top = &*root;
  // The first rate-limit key whose value is an object holds the windows. A value of another type
  // is skipped, and with none found the root itself is searched.
  const Json* limits = top;
  for (const char* key : {"rate_limit", "rateLimits", "rate_limits"}) {
    const Json* v = member(top, key);
    if (v && v->is_object()) {
      limits = v;
      break;
    }
  }
  const Json* primary = member(limits, "primary_window");
  if (!primary) primary = member(limits, "primary");
  const Json* secondary = member(limits, "secondary_window");
  if (!secondary) secondary = member(limits, "secondary");
  std::vector<Window> windows;
  // Codex windows have no fixed labels. Each label comes from the window's own duration fields.
  if (auto w = window(primary, std::nullopt)) windows.push_back(std::move(*w));
  if (auto w = window(secondary, std::nullopt)) windows.push_back(std::move(*w));
  auto picked = pick(std::move(windows));
  if (!picked) return badPayload("codex: no rate-limit windows");
  // The plan is taken from the top-level plan_type, then limits.planType, then credits.planType.
  auto membership = string(top, "plan_type");
  if (!membership) membership = string(limits, "planType");
  if (!membership) membership = string(member(top, "credits"), "planType");
  return build("codex", *picked, std::move(membership), fetchedAt);
}

}  // namespace flarepost
