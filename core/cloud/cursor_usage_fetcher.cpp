#include "core/cloud/cursor_usage_fetcher.h"

#include <chrono>
#include <limits>

#include "core/foundation/paths.h"
#include "platform/crypto.h"
#include "platform/cursor_user_data.h"
#include "platform/http.h"
#include "platform/json_full.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace flarepost {

namespace json = platform::json;
namespace http = platform::http;
using json::Json;

namespace {

constexpr double kWarnIntervalSec = 1800;
constexpr double kHttpWarnIntervalSec = 600;
constexpr std::string_view kAuthMissing =
    "CursorUsageFetcher: no Cursor credentials on this machine (state.vscdb missing or no accessToken). Skipping fetch.";
constexpr std::string_view kAuthRejected =
    "CursorUsageFetcher: auth rejected (401/403). User may have logged out of Cursor.";

// The first `maxBytes` bytes of a body as text, ending on a whole character; "<binary>" when
// those bytes are not UTF-8 text.
std::string bodyExcerpt(std::string_view body, std::size_t maxBytes) {
  const std::string_view prefix = platform::text::utf8PrefixBytes(body, maxBytes);
  if (!platform::text::isValidUtf8(prefix)) return "<binary>";
  return std::string(prefix);
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS" with fractional seconds when `fractional` (and only then), then "Z"
// or an offset "+HH:MM" / "-HH:MM".
std::optional<platform::clock::TimePoint> parseInternetDateTime(std::string_view s, bool fractional) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (fractional) {
    if (at >= s.size() || s[at] != '.') return std::nullopt;
    ++at;
    const std::size_t first = at;
    std::int64_t scale = 100'000'000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      fraction += std::chrono::nanoseconds((s[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  std::chrono::minutes offset{0};
  if (s[at] == 'Z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = std::chrono::minutes(oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  const auto local = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                     std::chrono::seconds(second) + fraction;
  return std::chrono::time_point_cast<platform::clock::Clock::duration>(local - offset);
}

// A whole number where the reply has an integer; a fraction or another type fails.
std::optional<std::int64_t> member(const Json& obj, const char* key, const char* path, std::int64_t*) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() >
                                                                     static_cast<std::uint64_t>(
                                                                         std::numeric_limits<std::int64_t>::max()))) {
    return it->get<std::int64_t>();
  }
  throw json::Error(std::string(path) + "." + key + ": expected an integer");
}

std::optional<bool> member(const Json& obj, const char* key, const char* path, bool*) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  throw json::Error(std::string(path) + "." + key + ": expected a Boolean");
}

std::optional<std::string> member(const Json& obj, const char* key, const char* path, std::string*) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  throw json::Error(std::string(path) + "." + key + ": expected text");
}

const Json* objectMember(const Json& obj, const char* key, const char* path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (it->is_object()) return &*it;
  throw json::Error(std::string(path) + "." + key + ": expected an object");
}

template <class T>
std::optional<T> read(const Json& obj, const char* key, const char* path) {
  return member(obj, key, path, static_cast<T*>(nullptr));
}

}  // namespace

std::shared_ptr<CursorUsageFetcher> CursorUsageFetcher::make(OnUpdate onUpdate, LogSink log,
                                                             std::optional<std::filesystem::path> cacheURL,
                                                             std::optional<std::filesystem::path> stateDbPath,
                                                             CursorUsageOptions options, UsageMeterTiming timing) {
  auto meter = std::make_shared<CursorUsageFetcher>(
      Token{}, std::move(onUpdate), std::move(log), cacheURL ? std::move(*cacheURL) : Paths::root() / "cursor_usage.json",
      stateDbPath ? std::move(*stateDbPath) : defaultStateDbPath(), std::move(options), std::move(timing));
  meter->bindSelf(meter);
  return meter;
}

CursorUsageFetcher::CursorUsageFetcher(Token, OnUpdate onUpdate, LogSink log, std::filesystem::path cacheURL,
                                       std::filesystem::path stateDbPath, CursorUsageOptions options,
                                       UsageMeterTiming timing)
    : UsageMeterLoop("CursorUsageFetcher started", std::move(onUpdate), std::move(log), std::move(cacheURL),
                     std::move(timing)),
      stateDbPath_(std::move(stateDbPath)),
      options_(std::move(options)) {}

std::filesystem::path CursorUsageFetcher::defaultStateDbPath() {
  return platform::cursorDefaultUserDataDir() / "User" / "globalStorage" / "state.vscdb";
}

bool CursorUsageFetcher::isBillingCycleExpired(const CursorUsageSnapshot& snapshot, platform::clock::TimePoint now) {
  if (!snapshot.billingCycleEndIso) return false;
  auto end = parseInternetDateTime(*snapshot.billingCycleEndIso, true);
  if (!end) end = parseInternetDateTime(*snapshot.billingCycleEndIso, false);
  return end && *end <= now;
}

std::optional<std::string> CursorUsageFetcher::extractWorkosId(std::string_view jwt) {
  std::vector<std::string> pieces;
  for (std::string& piece : platform::text::split(jwt, '.')) {
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  if (pieces.size() < 2) return std::nullopt;
  std::string payload = pieces[1];
  for (char& c : payload) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (payload.size() % 4 != 0) payload += '=';
  auto bytes = platform::crypto::base64Decode(payload);
  if (!bytes) return std::nullopt;
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto sub = json::getString(*parsed, "sub");
  if (!sub) return std::nullopt;
  const std::size_t bar = sub->find('|');
  std::string id = bar == std::string::npos ? *sub : sub->substr(bar + 1);
  if (id.empty()) return std::nullopt;
  return id;
}

std::expected<CursorUsageSnapshot, std::string> CursorUsageFetcher::decodeUsage(std::string_view body,
                                                                                std::int64_t fetchedAt) {
  auto parsed = json::parseOrError(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("$: expected an object"));
  try {
    const Json& root = *parsed;
    CursorUsageSnapshot s;
    s.billingCycleEndIso = read<std::string>(root, "billingCycleEnd", "$");
    s.membershipType = read<std::string>(root, "membershipType", "$");
    s.limitType = read<std::string>(root, "limitType", "$");
    s.isUnlimited = read<bool>(root, "isUnlimited", "$").value_or(false);
    std::optional<std::int64_t> used, limit, remaining;
    if (const Json* individual = objectMember(root, "individualUsage", "$")) {
      if (const Json* overall = objectMember(*individual, "overall", "$.individualUsage")) {
        const char* path = "$.individualUsage.overall";
        (void)read<bool>(*overall, "enabled", path);  // checked for its type, not used
        used = read<std::int64_t>(*overall, "used", path);
        limit = read<std::int64_t>(*overall, "limit", path);
        remaining = read<std::int64_t>(*overall, "remaining", path);
      }
    }
    s.usedCents = used.value_or(0);
    s.limitCents = limit.value_or(0);
    std::int64_t left = 0;
    if (remaining) {
      left = *remaining;
    } else if (__builtin_sub_overflow(s.limitCents, s.usedCents, &left)) {
      left = s.limitCents < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    s.remainingCents = std::max<std::int64_t>(0, left);
    s.fetchedAt = fetchedAt;
    return s;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::optional<CursorUsageFetcher::Credentials>, std::string> CursorUsageFetcher::readCredentials() const {
  namespace sqlite = platform::sqlite;
  auto db = sqlite::Reader::open(stateDbPath_, sqlite::ReadOptions{options_.busyTimeout, std::nullopt});
  if (!db) {
    if (db.error().kind == sqlite::Error::Kind::noFile) return std::nullopt;
    return std::unexpected("state.vscdb: " + db.error().message);
  }
  auto value = db->value("SELECT value FROM ItemTable WHERE key = ?1", {std::string("cursorAuth/accessToken")});
  if (!value) {
    // A database without Cursor's table holds no sign-in; a locked or damaged one is a failure.
    if (value.error().kind == sqlite::Error::Kind::sql && value.error().message.starts_with("no such table")) {
      return std::nullopt;
    }
    return std::unexpected("state.vscdb: " + value.error().message);
  }
  if (!*value) return std::nullopt;
  auto text = sqlite::textOf(**value);
  if (!text || !platform::text::isValidUtf8(*text)) return std::nullopt;
  std::string token = platform::text::trim(*text);
  if (token.empty()) return std::nullopt;
  auto userId = extractWorkosId(token);
  if (!userId) return std::nullopt;
  return Credentials{std::move(token), std::move(*userId)};
}

std::expected<CursorUsageSnapshot, CursorUsageFetcher::UsageError> CursorUsageFetcher::performRequest(
    const Credentials& creds) {
  if (!http::isAllowedEndpoint(options_.webBase)) {
    return std::unexpected(UsageError{UsageError::Kind::network, "bad URL"});
  }
  http::Request req;
  req.url = options_.webBase + "/api/usage-summary";
  req.timeout = options_.timeout;
  req.caFile = options_.caFile;
  req.headers = {{"Accept", "application/json, */*"},
                 {"User-Agent", "vireo-app/1.0.0"},
                 {"Cookie", "WorkosCursorSessionToken=" + creds.userId + "%3A%3A" + creds.accessToken}};
  auto reply = http::send(req);
  if (!reply) return std::unexpected(UsageError{UsageError::Kind::network, reply.error().message});
  const long status = reply->status;
  if (status == 200) {
    auto snapshot = decodeUsage(reply->body, platform::clock::unixSeconds(now()));
    if (!snapshot) {
      return std::unexpected(UsageError{UsageError::Kind::badPayload,
                                        "decode: " + snapshot.error() + " \u2014 body=" + bodyExcerpt(reply->body, 200)});
    }
    return std::move(*snapshot);
  }
  if (status == 401 || status == 403) {
    const std::string code = std::to_string(status);
    warnThrottled("CursorUsageFetcher: HTTP " + code + " body=" + bodyExcerpt(reply->body, 160), "http-" + code,
                  kHttpWarnIntervalSec);
    return std::unexpected(UsageError{UsageError::Kind::auth, {}});
  }
  return std::unexpected(UsageError{UsageError::Kind::network, "HTTP " + std::to_string(status)});
}

std::pair<CursorUsageSnapshot, double> CursorUsageFetcher::succeeded(CursorUsageSnapshot snapshot) {
  const bool ended = isBillingCycleExpired(snapshot, now());
  if (ended) {
    snapshot.stale = true;
    snapshot.staleReason = "cycle-reset-pending";
  }
  saveCached(snapshot);
  return {std::move(snapshot), ended ? cycleResetPollIntervalSec : defaultPollIntervalSec};
}

CursorUsageSnapshot CursorUsageFetcher::staleFallback(const std::string& reason) {
  CursorUsageSnapshot s;
  if (auto last = lastSnapshot()) {
    s = std::move(*last);
  } else {
    s.fetchedAt = platform::clock::unixSeconds(now());
  }
  s.stale = true;
  s.staleReason = reason;
  return s;
}

void CursorUsageFetcher::markCached(CursorUsageSnapshot& cached) {
  cached.stale = true;
  if (isBillingCycleExpired(cached, now())) cached.staleReason = "cycle-reset-pending";
  else if (!cached.staleReason) cached.staleReason = "loading";
}

std::pair<CursorUsageSnapshot, double> CursorUsageFetcher::fetchOnce() {
  try {
    auto creds = readCredentials();
    if (!creds) {
      warnThrottled("CursorUsageFetcher: unexpected \u2014 " + creds.error(), "unexpected", kWarnIntervalSec);
      return {staleFallback("unknown"), networkRetryIntervalSec};
    }
    if (!*creds) {
      warnThrottled(std::string(kAuthMissing), "auth-missing", kWarnIntervalSec);
      return {staleFallback("auth"), authRetryIntervalSec};
    }
    auto result = performRequest(**creds);
    if (result) return succeeded(std::move(*result));
    switch (result.error().kind) {
      case UsageError::Kind::auth: {
        // One retry: Cursor may have renewed its token since it was read.
        std::optional<Credentials> retry;
        const char* line = nullptr;
        if (auto again = readCredentials(); again && *again && **again != **creds) {
          retry = std::move(**again);
          line = "CursorUsageFetcher: auth retry succeeded after credential refresh";
        } else if (auto third = readCredentials(); third && *third) {
          retry = std::move(**third);
          line = "CursorUsageFetcher: auth retry succeeded (same credentials)";
        }
        if (retry) {
          if (auto second = performRequest(*retry)) {
            auto out = succeeded(std::move(*second));
            log("INFO", line);
            return out;
          }
        }
        warnThrottled(std::string(kAuthRejected), "auth-rejected", kWarnIntervalSec);
        return {staleFallback("auth"), authRetryIntervalSec};
      }
      case UsageError::Kind::network:
        warnThrottled("CursorUsageFetcher: network error \u2014 " + platform::text::prefix(result.error().message, 160),
                      "network", kWarnIntervalSec);
        return {staleFallback("offline"), networkRetryIntervalSec};
      case UsageError::Kind::badPayload:
        warnThrottled("CursorUsageFetcher: server returned unexpected payload \u2014 " + result.error().message,
                      "bad-payload", kWarnIntervalSec);
        return {staleFallback("unknown"), networkRetryIntervalSec};
    }
  } catch (const std::exception& e) {
    warnThrottled(std::string("CursorUsageFetcher: unexpected \u2014 ") + e.what(), "unexpected", kWarnIntervalSec);
  }
  return {staleFallback("unknown"), networkRetryIntervalSec};
}

}  // namespace flarepost
