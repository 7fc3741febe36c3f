/*
 * Loads one Cursor conversation as numbered events. The rich path reads the cursorDiskKV table of
 * the SQLite state database. The composerData row gives the canonical bubble order, and the
 * matching bubbleId rows are parsed for the few members that events needs; without an order,
 * bubbles are sorted by creation time. load prefers this path and falls back to the agent
 * transcript, while loadPreferringTranscript does the opposite, and both number events from 1. The
 * file also provides the fingerprint that decides when to reload, plus time, text and truncation
 * helpers.
 */
#include "core/history/cursor_session_mirror_source.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <map>
#include <sys/stat.h>
#include <unordered_set>

#include "platform/cursor_user_data.h"
#include "platform/file_stat.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/json_full.h"
#include "platform/json_line.h"
#include "platform/number_text.h"
#include "platform/text.h"

namespace flarepost {

namespace {

using Json = platform::json::Json;
namespace sqlite = platform::sqlite;

// Accepts 8 to 80 ASCII letters, digits and hyphens. richBubbleQuery relies on this to embed the
// id in a GLOB pattern, and canonicalRichBubbleQuery to embed it in keys.
bool validSessionId(std::string_view id) {
  if (id.size() < 8 || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// strtod over the whole text in the C locale, whatever the process's locale is.
std::optional<double> strtodWhole(const std::string& text) {
  // The C locale is created once and reused; if creating it failed, every call returns none.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (text.empty() || !cLocale) return std::nullopt;
  const unsigned char first = static_cast<unsigned char>(text.front());
  // strtod would skip leading whitespace, so it is refused here. Together with the end check, both
  // " 12" and "12 " fail.
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  char* end = nullptr;
  const double v = strtod_l(text.c_str(), &end, cLocale);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// Requires exactly count ASCII digits starting at at, after a bounds check. For example,
// digitsAt("T09", 1, 2, v) sets v to 9.
bool digitsAt(std::string_view s, std::size_t at, std::size_t count, int& out) {
  if (at + count > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Returns the day count of a proleptic Gregorian date relative to the Unix epoch, negative before
// it, with the epoch itself giving 0. Years are shifted to begin in March so the leap day falls at
// a year's end. era counts 400-year cycles of 146097 days, and 719468 moves the origin to the
// epoch.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// An internet date-time: YYYY-MM-DDTHH:MM:SS, an optional fraction, then "Z" or an offset.
std::optional<double> parseInternetDateTime(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The year is checked by digitsAt first, which bounds-checks on its own, so a short string fails
  // before s.size() is tested.
  if (!digitsAt(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digitsAt(s, 5, 2, month) || s[7] != '-' ||
      !digitsAt(s, 8, 2, day) || s[10] != 'T' || !digitsAt(s, 11, 2, hour) || s[13] != ':' ||
      !digitsAt(s, 14, 2, minute) || s[16] != ':' || !digitsAt(s, 17, 2, second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February 29 is accepted only in leap years, and seconds stop at 59, so a leap second is
  // rejected.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::size_t pos = 19;
  double fraction = 0;
  // Any number of fraction digits is accepted, but a dot must be followed by at least one.
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    double scale = 0.1;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A zone is required, so a bare local time is rejected.
  if (pos >= s.size()) return std::nullopt;
  int offsetSeconds = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int sign = s[pos] == '-' ? -1 : 1;
    int oh, om;
    if (!digitsAt(s, pos + 1, 2, oh)) return std::nullopt;
    std::size_t minutesAt = pos + 3;
    // The colon in the offset is optional: +05:30 and +0530 both give 19800 seconds.
    if (minutesAt < s.size() && s[minutesAt] == ':') ++minutesAt;
    if (!digitsAt(s, minutesAt, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offsetSeconds = sign * (oh * 3600 + om * 60);
    pos = minutesAt + 2;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC: T10:00:00+02:00 counts as 08:00:00.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  return static_cast<double>(secs) + fraction;
}

// One bubble row, unwrapped.
struct BubbleRecord {
  std::string bubbleId;
  // The row's full key text. It is the id base for the bubble's events and the tie-breaker when
  // times are equal.
  std::string key;
  // Creation time in seconds, or minus infinity when missing, so undated bubbles sort first.
  double sortTime = 0;
  std::vector<WireSessionEvent> events;
};

// Returns the last non-empty colon-separated part: "bubbleId:s1:b7" gives "b7".
std::string lastNonEmptyPart(std::string_view key) {
  std::string last;
  for (const auto& part : platform::text::split(key, ':')) {
    if (!part.empty()) last = part;
  }
  return last;
}

std::optional<BubbleRecord> bubbleRecord(const sqlite::Row& row, const std::string& sessionId) {
  // A row needs a key and a value column; a value that is neither text nor blob drops the row.
  if (row.size() < 2) return std::nullopt;
  auto key = sqlite::textOf(row[0]);
  // The value is read in place: it is the bulk of the row.
  std::string_view value;
  if (const auto* s = std::get_if<std::string>(&row[1])) {
    value = *s;
  } else if (const auto* b = std::get_if<sqlite::Blob>(&row[1])) {
    value = b->bytes;
  } else {
    return std::nullopt;
  }
  if (!key) return std::nullopt;
  // Bubbles carry many large members nothing here reads.
  static const std::vector<std::string_view> kMembers = [] {
    std::vector<std::string_view> keys{"createdAt", "bubbleId"};
    for (auto key : CursorSessionMirrorSource::eventMembers()) keys.push_back(key);
    return keys;
  }();
  bool hadMembers = false;
  // kMembers lists createdAt, bubbleId and eventMembers(). A member that events reads but that is
  // missing from the list would always arrive absent.
  auto bubble = platform::json::parseMembers(value, kMembers, &hadMembers);
  // A row is dropped when it fails to parse, is not an object, or the parser reports none of the
  // listed members.
  if (!bubble || !bubble->is_object() || !hadMembers) return std::nullopt;
  BubbleRecord record;
  record.key = std::move(*key);
  auto created = bubble->find("createdAt");
  const auto createdAt =
      CursorSessionMirrorSource::parseCreatedAt(created == bubble->end() ? nullptr : &*created);
  const auto timestamp = CursorSessionMirrorSource::wholeSeconds(createdAt);
  std::string bubbleId;
  if (auto id = platform::json::getString(*bubble, "bubbleId")) bubbleId = platform::text::trim(*id);
  // A blank or missing bubbleId falls back to the last part of the key.
  record.bubbleId = bubbleId.empty() ? lastNonEmptyPart(record.key) : std::move(bubbleId);
  record.sortTime = createdAt.value_or(-std::numeric_limits<double>::infinity());
  record.events = CursorSessionMirrorSource::events(*bubble, sessionId, record.key, timestamp);
  return record;
}

// Each call starts a fresh deadline from now, so each of loadRich's two readers gets the full
// budget.
sqlite::ReadOptions optionsWithin(std::chrono::milliseconds deadline) {
  sqlite::ReadOptions options;
  options.busyTimeout = deadline;
  options.deadline = std::chrono::steady_clock::now() + deadline;
  return options;
}

CursorReadFailure failureOf(const sqlite::Error& e) { return CursorReadFailure{e.message}; }

}  // namespace

MirroredCursorSession::MirroredCursorSession(std::string sessionId_, std::optional<std::string> cwd_,
                                             std::optional<std::string> title_,
                                             std::vector<WireSessionEvent> events_)
    : sessionId(std::move(sessionId_)), cwd(std::move(cwd_)), title(std::move(title_)), events(std::move(events_)) {
  // latestSeq is the last event's seq; events from number end with seq n.
  latestSeq = events.empty() ? 0 : events.back().seq;
}

std::filesystem::path CursorSessionMirrorSource::databasePath() {
  return platform::cursorUserDataDir() / "User" / "globalStorage" / "state.vscdb";
}

namespace {

std::optional<std::string> cwdOf(const std::optional<std::string>& transcriptPath) {
  if (!transcriptPath) return std::nullopt;
  // The working directory is taken as the transcript's grandparent directory.
  return std::filesystem::path(*transcriptPath).parent_path().parent_path().string();
}

}  // namespace

std::expected<MirroredCursorSession, CursorReadFailure> CursorSessionMirrorSource::load(
    const std::string& sessionId, const std::optional<std::string>& transcriptPath, std::int64_t limit,
    std::chrono::milliseconds deadline) {
  // Rich events come first, and the transcript is read only when the database gave none or failed.
  // A failure is returned only when the transcript also gave nothing, so an empty success is
  // possible.
  auto rich = loadRich(sessionId, limit, deadline);
  std::vector<WireSessionEvent> events;
  if (rich) events = std::move(*rich);
  if (events.empty() && transcriptPath) events = loadTranscript(*transcriptPath, sessionId, limit);
  if (events.empty() && !rich) return std::unexpected(rich.error());
  return MirroredCursorSession(sessionId, cwdOf(transcriptPath), std::nullopt, number(std::move(events), sessionId));
}

MirroredCursorSession CursorSessionMirrorSource::loadPreferringTranscript(
    const std::string& sessionId, const std::optional<std::string>& transcriptPath, std::int64_t limit,
    std::chrono::milliseconds deadline) {
  std::vector<WireSessionEvent> events;
  if (transcriptPath) events = loadTranscript(*transcriptPath, sessionId, limit);
  // Database errors are swallowed here; a failed rich read simply yields no events.
  if (events.empty()) events = loadRich(sessionId, limit, deadline).value_or(std::vector<WireSessionEvent>{});
  return MirroredCursorSession(sessionId, cwdOf(transcriptPath), std::nullopt, number(std::move(events), sessionId));
}

std::expected<std::vector<WireSessionEvent>, CursorReadFailure> CursorSessionMirrorSource::loadRich(
    const std::string& sessionId, std::int64_t limit, std::chrono::milliseconds deadline) {
  // An invalid id or a missing database is not a failure. Both give an empty success, which lets
  // load fall back to the transcript.
  auto fallback = richBubbleQuery(sessionId);
  if (!fallback) return {};
  const auto database = databasePath();
  if (!platform::files::exists(database)) return {};

  std::vector<std::string> canonicalOrder;
  {
    // The first reader only fetches the composerData row and is closed before the bubble query
    // opens its own reader.
    auto reader = sqlite::Reader::open(database, optionsWithin(deadline));
    if (!reader) {
      // A database that vanished between the existence check and the open is treated as empty too.
      if (reader.error().kind == sqlite::Error::Kind::noFile) return {};
      return std::unexpected(failureOf(reader.error()));
    }
    auto value = reader->value("SELECT value FROM cursorDiskKV WHERE key = ?1 LIMIT 1",
                               {std::string("composerData:") + sessionId});
    if (!value) return std::unexpected(failureOf(value.error()));
    if (*value) {
      // A value that is not valid UTF-8 text leaves the order empty, which selects the time-sorted
      // path.
      if (auto text = sqlite::textOf(**value); text && platform::text::isValidUtf8(*text)) {
        canonicalOrder = canonicalBubbleOrder(platform::text::trim(*text));
      }
    }
  }

  // With an order, only the last keep ids are fetched by key. Otherwise every bubble row of the
  // session is scanned with the GLOB query.
  auto canonical = canonicalRichBubbleQuery(sessionId, canonicalOrder, limit);
  const sqlite::Statement& query = canonical ? *canonical : *fallback;
  std::vector<BubbleRecord> records;
  {
    auto reader = sqlite::Reader::open(database, optionsWithin(deadline));
    if (!reader) {
      if (reader.error().kind == sqlite::Error::Kind::noFile) return {};
      return std::unexpected(failureOf(reader.error()));
    }
    auto done = reader->forEach(query.sql, query.params, [&](const sqlite::Row& row) {
      // Rows that bubbleRecord rejects are skipped without stopping the scan.
      if (auto record = bubbleRecord(row, sessionId)) records.push_back(std::move(*record));
      return true;
    });
    if (!done) return std::unexpected(failureOf(done.error()));
  }

  // A limit of 0 or less still keeps one bubble.
  const std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(limit, 1));
  // Each record is taken at most once, so its events can be moved out.
  std::vector<BubbleRecord*> taken;
  if (!canonicalOrder.empty()) {
    // A second row with a bubble id already seen is ignored.
    std::map<std::string, BubbleRecord*> byId;
    std::set<std::string> available;
    for (auto& r : records) {
      // Only the first row for each bubble id enters byId and available, so later duplicates are
      // never taken.
      if (byId.emplace(r.bubbleId, &r).second) available.insert(r.bubbleId);
    }
    // Ids are taken in canonical order, limited to the last keep available ones. byId[id] always
    // finds an entry because every id comes from available.
    for (const auto& id : boundedCanonicalBubbleIDs(canonicalOrder, available, limit)) taken.push_back(byId[id]);
  } else {
    for (auto& r : records) taken.push_back(&r);
    // Without an order, bubbles sort by creation time and then key, and the last keep remain. With
    // limit 2 and times 5, 1, 3, the bubbles at 3 and 5 are kept.
    std::stable_sort(taken.begin(), taken.end(), [](const BubbleRecord* a, const BubbleRecord* b) {
      if (a->sortTime != b->sortTime) return a->sortTime < b->sortTime;
      return a->key < b->key;
    });
    if (taken.size() > keep) taken.erase(taken.begin(), taken.end() - static_cast<std::ptrdiff_t>(keep));
  }
  std::vector<WireSessionEvent> out;
  for (BubbleRecord* r : taken) {
    for (auto& e : r->events) out.push_back(std::move(e));
  }
  return out;
}

std::optional<sqlite::Statement> CursorSessionMirrorSource::richBubbleQuery(const std::string& sessionId) {
  if (!validSessionId(sessionId)) return std::nullopt;
  // The id holds no GLOB metacharacters (the pattern above).
  return sqlite::Statement{"SELECT key, value FROM cursorDiskKV WHERE key GLOB ?1",
                           {std::string("bubbleId:") + sessionId + ":*"}};
}

std::optional<sqlite::Statement> CursorSessionMirrorSource::canonicalRichBubbleQuery(
    const std::string& sessionId, const std::vector<std::string>& canonicalOrder, std::int64_t limit) {
  if (!richBubbleQuery(sessionId)) return std::nullopt;
  const std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(limit, 1));
  if (canonicalOrder.empty()) return std::nullopt;
  // Only the last keep entries of the order are requested: with 10 ids and limit 4, the zero-based
  // ids 6 through 9.
  const std::size_t from = canonicalOrder.size() > keep ? canonicalOrder.size() - keep : 0;
  Json keys = Json::array();
  for (std::size_t i = from; i < canonicalOrder.size(); ++i) {
    keys.push_back(std::string("bubbleId:") + sessionId + ":" + canonicalOrder[i]);
  }
  // The keys travel as one JSON array parameter that json_each expands, so the statement has a
  // single placeholder however many ids there are.
  return sqlite::Statement{"SELECT key, value FROM cursorDiskKV WHERE key IN (SELECT value FROM json_each(?1))",
                           {platform::json::compact(keys)}};
}

std::vector<std::string> CursorSessionMirrorSource::canonicalBubbleOrder(std::string_view conversationRecord) {
  std::vector<std::string> out;
  auto record = platform::json::parse(conversationRecord);
  if (!record || !record->is_object()) return out;
  const Json* headers = platform::json::getArray(*record, "fullConversationHeadersOnly");
  if (!headers) return out;
  for (const auto& h : *headers) {
    // A single non-object header discards the whole order, which falls back to time sorting.
    if (!h.is_object()) return {};
  }
  std::unordered_set<std::string> seen;
  for (const auto& h : *headers) {
    auto id = platform::json::getString(h, "bubbleId");
    if (!id) continue;
    std::string trimmed = platform::text::trim(*id);
    // Ids are trimmed, and blanks and repeats are skipped, so each id keeps its first position.
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

// Filters the order down to ids actually fetched, then keeps the last keep of them in order.
std::vector<std::string> CursorSessionMirrorSource::boundedCanonicalBubbleIDs(
    const std::vector<std::string>& canonicalOrder, const std::set<std::string>& availableIDs, std::int64_t limit) {
  std::vector<std::string> out;
  for (const auto& id : canonicalOrder) {
    if (availableIDs.contains(id)) out.push_back(id);
  }
  const std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(limit, 1));
  if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
  return out;
}

std::vector<WireSessionEvent> CursorSessionMirrorSource::number(std::vector<WireSessionEvent> events,
                                                                const std::string& /*sessionId*/) {
  std::int64_t seq = 0;
  // Numbering starts at 1 on every call; the mirror's merge later restores the seqs of known ids
  // across loads.
  for (auto& e : events) e.seq = ++seq;
  return events;
}

std::string CursorSessionMirrorSource::fileFingerprint(const std::string& path) {
  auto st = platform::files::statFile(path);
  // A missing file still yields a fingerprint, so a file appearing or disappearing changes it.
  if (!st) return path + ":missing";
  return path + ":" + std::to_string(st->size) + ":" + platform::numbers::shortestText(st->modifiedSec);
}

std::string CursorSessionMirrorSource::inputFingerprint(const std::optional<std::string>& transcriptPath) {
  const std::string database = databasePath().string();
  // The -wal file is included because SQLite writes there before checkpointing into the main file.
  // The transcript part is "-" when there is no transcript path.
  return fileFingerprint(database) + "|" + fileFingerprint(database + "-wal") + "|" +
         (transcriptPath ? fileFingerprint(*transcriptPath) : std::string("-"));
}

std::optional<double> CursorSessionMirrorSource::parseCreatedAt(const Json* value) {
  if (!value) return std::nullopt;
  std::optional<double> number;
  if (value->is_number()) {
    number = value->get<double>();
  } else if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    // Numeric text is tried first, then an internet date-time. A date-time is returned as it is,
    // skipping the millisecond rule below.
    number = strtodWhole(text);
    if (!number) {
      auto date = parseInternetDateTime(text);
      if (date && std::isfinite(*date)) return date;
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Values above 1e10 are taken as milliseconds, so 1.7e12 becomes 1.7e9 seconds; smaller values
  // are already seconds.
  double seconds = *number > 1e10 ? *number / 1000.0 : *number;
  if (!std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

std::optional<std::int64_t> CursorSessionMirrorSource::wholeSeconds(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  // Truncation goes toward zero, so -1.5 gives -1.
  const double whole = std::trunc(*seconds);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

std::string CursorSessionMirrorSource::boundedUTF8(std::string_view text) {
  if (text.size() <= maxPayloadBytes) return std::string(text);
  // Only the two bytes on either side of the limit decide whether the fast path applies.
  const auto before = static_cast<unsigned char>(text[maxPayloadBytes - 1]);
  const auto at = static_cast<unsigned char>(text[maxPayloadBytes]);
  // Between two ASCII characters there is always a cluster boundary, except inside CR LF.
  if (before < 0x80 && at < 0x80 && !(before == '\r' && at == '\n')) return std::string(text.substr(0, maxPayloadBytes));
  // Cluster boundaries before the window's end are those of the whole text, and the
  // window reaches one code point past the limit.
  const std::string_view window = platform::text::utf8PrefixBytes(text, maxPayloadBytes + 4);
  const std::size_t index = platform::text::graphemeIndexAtByte(window, maxPayloadBytes);
  // The end of the last cluster that ends at or before the limit.
  return std::string(text.substr(0, platform::text::byteOffsetOfGrapheme(window, index)));
}

std::string CursorSessionMirrorSource::stableId(std::string_view text) { return platform::hash::sha256Hex(text); }

std::string CursorSessionMirrorSource::plainDescription(const Json& value) {
  // Strings are returned untrimmed here, unlike in jsonText.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_null()) return "null";
  // Unsigned is tested before signed so that values above the int64 range print correctly.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return platform::numbers::shortestText(value.get<double>());
  // Objects and arrays become compact JSON.
  return platform::json::compact(value);
}

std::optional<std::string> CursorSessionMirrorSource::jsonText(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) {
    std::string trimmed = platform::text::trim(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  return plainDescription(*value);
}

// text wins when it is non-blank. richText is used only when it does not start with { or [, so a
// structured rich-text document is never shown raw.
std::optional<std::string> CursorSessionMirrorSource::plainText(const Json& bubble) {
  if (auto text = platform::json::getString(bubble, "text")) {
    std::string trimmed = platform::text::trim(*text);
    if (!trimmed.empty()) return trimmed;
  }
  if (auto rich = platform::json::getString(bubble, "richText")) {
    std::string trimmed = platform::text::trim(*rich);
    if (!trimmed.empty() && trimmed.front() != '{' && trimmed.front() != '[') return trimmed;
  }
  return std::nullopt;
}

}  // namespace flarepost
