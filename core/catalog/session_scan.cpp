/*
 * Text and line helpers shared by the history sources. UTF-8 is decoded leniently and measured in
 * UTF-16 units, so the match radius counts the same units as the text's consumers. recordsForRule
 * and firstCwd each screen a line with a cheap substring test first. They then try the fast field
 * reader and fully parse only the lines that reader cannot judge. Clock conversions and
 * lastPathComponent complete the set.
 */
#include "core/catalog/session_scan.h"

#include <algorithm>
#include <array>
#include <functional>

#include "core/history/session_transcript_text.h"
#include "platform/json_full.h"
#include "platform/json_line.h"
#include "platform/text.h"

namespace flarepost::SessionScan {

namespace text = platform::text;
namespace json = platform::json;

namespace {

// U+2026, three bytes in UTF-8.
constexpr std::string_view kEllipsis = "\u2026";

struct CodePoint {
  char32_t cp;
  std::size_t len;
};

// Lenient decoding: a byte that does not start a well-formed sequence stands alone.
CodePoint decodeAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // need is the count of continuation bytes; 9 marks a byte that cannot start a sequence. For
  // example, 0xE2 matches 1110xxxx and so needs 2.
  std::size_t need = b0 < 0x80 ? 0 : (b0 & 0xE0) == 0xC0 ? 1 : (b0 & 0xF0) == 0xE0 ? 2 : (b0 & 0xF8) == 0xF0 ? 3 : 9;
  if (need == 0) return {b0, 1};
  // A sequence cut off by the end of the text also decodes as U+FFFD, one byte long.
  if (need == 9 || i + need >= s.size()) return {0xFFFD, 1};
  // The mask keeps the lead byte's payload bits: 0x1F for need 1, 0x0F for 2 and 0x07 for 3.
  char32_t cp = b0 & (0x3F >> need);
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

// Only code points above U+FFFF take a surrogate pair. An undecodable byte becomes U+FFFD and
// counts as one unit.
std::size_t utf16Units(char32_t cp) { return cp > 0xFFFF ? 2 : 1; }

std::size_t utf16Length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto d = decodeAt(s, i);
    units += utf16Units(d.cp);
    i += d.len;
  }
  return units;
}

// Byte offset of UTF-16 offset `units`; inside a surrogate pair it moves to the code
// point's start, or with `roundUp` past its end.
std::size_t byteOffsetOfUnits(std::string_view s, std::size_t units, bool roundUp) {
  // For "a😀b" and units 2, 'a' counts 1. The emoji would reach 3 > 2, so the result is byte 1, or
  // byte 5 with roundUp.
  std::size_t counted = 0;
  std::size_t i = 0;
  while (i < s.size() && counted < units) {
    auto d = decodeAt(s, i);
    const std::size_t next = counted + utf16Units(d.cp);
    if (next > units) return roundUp ? i + d.len : i;
    counted = next;
    i += d.len;
  }
  return i;
}

bool hasEscape(std::string_view line) { return line.find("\\u") != std::string_view::npos; }

// The rules compare their dispatch fields fully lower-cased; ASCII needs no ICU.
std::string lowered(const std::optional<std::string>& s) {
  // An absent field lowers to "", which matches no rule word.
  if (!s) return {};
  for (char c : *s) {
    // A single non-ASCII byte sends the whole string through text::lower; otherwise only A–Z
    // change.
    if (static_cast<unsigned char>(c) >= 0x80) return text::lower(*s);
  }
  std::string out = *s;
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Words that a record of a turn must spell (or escape): a line without them is passed
// over without parsing it at all.
constexpr std::array<std::string_view, 2> kSpeakerWords{"\"user\"", "\"assistant\""};
// "_message" catches user_message, agent_message and assistant_message without listing each one.
constexpr std::array<std::string_view, 4> kCodexWords{"\"user\"", "\"assistant\"", "\"message\"", "_message\""};

// True means the line may hold a turn. The needles are compared ignoring ASCII case, and any
// escape passes the line.
bool mentions(std::string_view line, std::span<const std::string_view> needles) {
  if (hasEscape(line)) return true;
  for (auto n : needles)
    if (text::containsIgnoringAsciiCase(line, n)) return true;
  return false;
}

// Claude dispatches on type, and Cursor on role falling back to type. Codex dispatches on
// payload.type when payload is an object, else on the top-level type.
bool mayHoldTurn(const platform::json::LineFields& f, TurnRule rule) {
  auto speaker = [](const std::string& s) { return s == "user" || s == "assistant"; };
  switch (rule) {
    case TurnRule::claude:
      return speaker(lowered(f.type));
    case TurnRule::cursor:
      // A role that is present but empty is still used, and type is not consulted.
      return speaker(lowered(f.role ? f.role : f.type));
    case TurnRule::codex: {
      if (f.payloadIsObject) {
        const std::string kind = lowered(f.payloadType);
        if (kind == "message") {
          // Instructions to the model, not turns.
          const std::string role = lowered(f.payloadRole);
          return role != "developer" && role != "system";
        }
        return kind == "user_message" || kind == "agent_message" || kind == "assistant_message";
      }
      const std::string kind = lowered(f.type);
      return kind == "message" || speaker(kind);
    }
  }
  // Reached only for a value outside the enumerators; such a record is kept.
  return true;
}

// What the Cursor turn rule reads of a record: the speaker and the text of its content
// items. Tool inputs and results, most of a Cursor transcript, are never built.
const json::Shape kCursorContentShape{{{"type"}, {"text"}}};
const json::Shape kCursorMessageShape{{{"content", &kCursorContentShape}}};
// Each shape points to one defined above it, so the nesting is fully built before this shape is
// used.
const json::Shape kCursorTurnShape{{{"role"}, {"type"}, {"message", &kCursorMessageShape}}};

json::FastRecord buildRecord(std::string_view line, TurnRule rule,
                             const std::function<bool(const json::LineFields&)>& keep, json::Json& out) {
  if (rule == TurnRule::cursor) return json::parseRecordShaped(line, keep, kCursorTurnShape, out);
  return json::parseRecordIf(line, keep, out);
}

}  // namespace

std::vector<std::string> queryWords(std::string_view query) {
  // The query is lowered before splitting, so the words compare directly with lowered haystacks.
  const std::string lowered = text::lower(query);
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < lowered.size();) {
    auto d = decodeAt(lowered, i);
    // White space is judged per code point, so runs of it never yield empty words.
    if (text::isWhitespace(d.cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(lowered, i, d.len);
    }
    i += d.len;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool containsAllWords(std::string_view haystack, const std::vector<std::string>& words) {
  // A plain byte search: the caller must pass a lowered haystack. An empty word list always
  // matches.
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return haystack.find(w) != std::string_view::npos; });
}

std::optional<std::string> matchContext(std::string_view original, std::string_view query, int radius) {
  const auto words = queryWords(query);
  if (words.empty()) return std::nullopt;
  const std::string lowered = text::lower(original);
  // Only the first word is located; the remaining words do not move the excerpt.
  const std::size_t at = lowered.find(words.front());
  if (at == std::string::npos) return std::nullopt;
  const std::size_t length = utf16Length(original);
  // If lowering changed the UTF-16 length, positions in the lowered text no longer map onto the
  // original.
  if (utf16Length(lowered) != length) return std::nullopt;

  const std::size_t start = utf16Length(std::string_view(lowered).substr(0, at));
  const std::size_t end = start + utf16Length(words.front());
  // With radius 60, a match at unit 100 and a 5-unit word, the excerpt runs from unit 40 to
  // min(length, 165). A negative radius acts as 0.
  const std::size_t r = static_cast<std::size_t>(std::max(radius, 0));
  const std::size_t from = start > r ? start - r : 0;
  const std::size_t to = std::min(length, end + r);
  const std::size_t fromByte = byteOffsetOfUnits(original, from, false);
  // The start rounds down and the end rounds up, so a split surrogate pair is kept whole. The max
  // keeps the byte range from running backwards.
  const std::size_t toByte = std::max(fromByte, byteOffsetOfUnits(original, to, true));

  std::string excerpt;
  if (fromByte > 0) excerpt += kEllipsis;
  excerpt.append(original.substr(fromByte, toByte - fromByte));
  if (toByte < original.size()) excerpt += kEllipsis;
  // The ellipses are added first, so the 200-character limit counts them too.
  return SessionTranscriptText::truncate(excerpt, static_cast<int>(SessionTranscriptText::snippetLimit));
}

std::vector<json::Json> recordsForRule(std::span<const std::string> lines, TurnRule rule) {
  const std::span<const std::string_view> needles =
      rule == TurnRule::codex ? std::span<const std::string_view>(kCodexWords) : std::span<const std::string_view>(kSpeakerWords);
  const std::function<bool(const json::LineFields&)> keep = [rule](const json::LineFields& f) {
    return f.isObject && mayHoldTurn(f, rule);
  };
  std::vector<json::Json> records;
  for (const auto& line : lines) {
    // Every row of a Cursor transcript names a speaker: the text search would only cost.
    if (rule != TurnRule::cursor && !mentions(line, needles)) continue;
    json::Json value;
    // built: the fast reader decoded a record worth keeping. skipped: its dispatch fields ruled
    // the line out. unknown: it could not judge the line.
    switch (buildRecord(line, rule, keep, value)) {
      case json::FastRecord::built:
        records.push_back(std::move(value));
        break;
      case json::FastRecord::skipped:
        break;
      case json::FastRecord::unknown: {
        // As the transcript rules read a line themselves.
        if (!text::isValidUtf8(line)) break;
        const std::string trimmed = text::trim(line);
        if (trimmed.empty()) break;
        if (auto parsed = json::parse(trimmed); parsed && parsed->is_object()) records.push_back(std::move(*parsed));
        break;
      }
    }
  }
  return records;
}

std::optional<std::string> firstCwd(std::span<const std::string> lines, std::size_t maxLines, bool viaPayload,
                                    bool trimmed) {
  // With trimmed, the trimmed text is returned; without it, the text must only be non-empty and is
  // returned as it stands.
  auto usableText = [&](std::optional<std::string> cwd) -> std::optional<std::string> {
    if (!cwd) return std::nullopt;
    if (trimmed) {
      std::string t = text::trim(*cwd);
      if (t.empty()) return std::nullopt;
      return t;
    }
    if (cwd->empty()) return std::nullopt;
    return cwd;
  };
  auto usable = [&](const json::Json& obj) { return usableText(json::getString(obj, "cwd")); };
  // At most maxLines lines are read, counting lines skipped by the screen below.
  const std::size_t n = std::min(maxLines, lines.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& line = lines[i];
    // Only a line that spells the key (or could, through an escape) can hold it.
    if (line.find("\"cwd\"") == std::string::npos && !hasEscape(line)) continue;
    const auto fields = platform::json::lineFields(line);
    // When the fast reader understood the line, the full parse is never attempted. The top-level
    // cwd is tried before payload.cwd.
    if (fields.parsed) {
      if (!fields.isObject) continue;
      if (auto cwd = usableText(fields.cwd)) return cwd;
      if (viaPayload && fields.payloadIsObject) {
        if (auto cwd = usableText(fields.payloadCwd)) return cwd;
      }
      // A blank or non-text cwd moves on to the next line rather than ending the search.
      continue;
    }
    // The fallback mirrors the fast path, using a full parse of the trimmed line.
    const std::string t = text::trim(line);
    if (t.empty()) continue;
    auto record = json::parse(t);
    if (!record || !record->is_object()) continue;
    if (auto cwd = usable(*record)) return cwd;
    if (viaPayload) {
      if (const json::Json* payload = json::getObject(*record, "payload")) {
        if (auto cwd = usable(*payload)) return cwd;
      }
    }
  }
  return std::nullopt;
}

std::chrono::system_clock::time_point timePoint(double seconds) {
  using namespace std::chrono;
  // The cast truncates toward zero to the system clock's tick.
  return system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(seconds)));
}

double secondsOf(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace flarepost::SessionScan
