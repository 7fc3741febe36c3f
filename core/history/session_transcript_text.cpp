#include "core/history/session_transcript_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>

#include "platform/text.h"
#include "platform/text_lines.h"
#include "platform/json_full.h"

namespace flarepost {

namespace text = platform::text;
namespace json = platform::json;
using Json = json::Json;

namespace {

// ---------------------------------------------------------------------------
// Small text steps

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Byte offset of needle in haystack at or after `from`, ASCII letters compared
// without case. The needles are the system's own ASCII tags, so a match has the
// needle's length and its end can be computed.
std::size_t findNoCase(std::string_view haystack, std::string_view needle, std::size_t from = 0) {
  if (needle.empty()) return from <= haystack.size() ? from : std::string_view::npos;
  if (haystack.size() < needle.size()) return std::string_view::npos;
  const std::size_t last = haystack.size() - needle.size();
  const char first = needle.front();
  // Tags start with '<', which has one case: memchr finds the candidates.
  const bool firstHasOneCase = asciiLower(first) == first && !(first >= 'a' && first <= 'z');
  for (std::size_t i = from; i <= last; ++i) {
    if (firstHasOneCase) {
      const void* hit = std::memchr(haystack.data() + i, first, last - i + 1);
      if (!hit) return std::string_view::npos;
      i = static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
    }
    std::size_t k = 0;
    while (k < needle.size() && asciiLower(haystack[i + k]) == asciiLower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool isAsciiWhitespace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// text::trim without a copy when the ends are plain ASCII characters (the usual case).
std::string_view trimmedView(std::string_view s, std::string& storage) {
  if (!s.empty()) {
    const auto front = static_cast<unsigned char>(s.front());
    const auto back = static_cast<unsigned char>(s.back());
    if (front < 0x80 && back < 0x80 && !isAsciiWhitespace(front) && !isAsciiWhitespace(back)) return s;
  }
  storage = text::trim(s);
  return storage;
}

// The kinds of character that collapseWhitespace tells apart.
enum class Blank { none, space, lineBreak };

// The line breaks (U+0085, U+2028, U+2029) and horizontal spaces (U+00A0, U+1680,
// U+2000..U+200A, U+202F, U+205F, U+3000) beyond ASCII, by their UTF-8 bytes. Any
// other byte from 0x80 up belongs to some other character, or is not UTF-8 at all.
Blank nonAsciiBlank(const unsigned char* p, std::size_t n, std::size_t& len) {
  len = 1;
  if (p[0] == 0xC2 && n >= 2) {
    if (p[1] == 0x85) return len = 2, Blank::lineBreak;
    if (p[1] == 0xA0) return len = 2, Blank::space;
    return Blank::none;
  }
  if (n < 3 || p[0] < 0xE1 || p[0] > 0xE3) return Blank::none;
  const unsigned b1 = p[1], b2 = p[2];
  Blank kind = Blank::none;
  if (p[0] == 0xE1) {
    if (b1 == 0x9A && b2 == 0x80) kind = Blank::space;
  } else if (p[0] == 0xE2) {
    if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xAF) && b2 >= 0x80) kind = Blank::space;
    else if (b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9)) kind = Blank::lineBreak;
    else if (b1 == 0x81 && b2 == 0x9F) kind = Blank::space;
  } else if (b1 == 0x80 && b2 == 0x80) {
    kind = Blank::space;
  }
  if (kind != Blank::none) len = 3;
  return kind;
}

// Whether any of 8 bytes is ASCII white space, a control character or not ASCII.
bool anyBelowBangOrHigh(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  return (((w - kOnes * 0x21) | w) & kHigh) != 0;
}

// Checked against the head of the lower-cased text.
constexpr std::size_t kHead = 32;  // bytes, more than any prefix checked below has

bool startsWithAnyLowered(std::string_view trimmed, std::span<const std::string_view> prefixes) {
  // Only ASCII letters, U+0130 and U+212A lower-case to ASCII, and each of them by
  // itself, so an ASCII head lower-cases alone to the head of the lower-cased text.
  const std::string_view head = trimmed.substr(0, kHead);
  const bool asciiHead = std::all_of(head.begin(), head.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered;
  if (asciiHead) {
    lowered.assign(head);
    for (char& c : lowered) c = asciiLower(c);
  } else {
    lowered = text::lower(trimmed);
  }
  for (auto prefix : prefixes) {
    if (text::startsWith(lowered, prefix)) return true;
  }
  return false;
}

std::string openTag(std::string_view tag) { return "<" + std::string(tag) + ">"; }
std::string closeTag(std::string_view tag) { return "</" + std::string(tag) + ">"; }

// Removes, left to right, each span from `open` to the end of the first `close` after
// it, as the removal patterns "<in-app-browser-context[\s\S]*?</in-app-browser-context>"
// and "<image[^>]*>" do. Once an opening has no closing after it, no later one has, so
// a plain search is exact and linear where the regular expression rescans the rest of
// the text from every unclosed opening (and gives up at its time limit).
std::string removeSpans(std::string_view s, std::string_view open, std::string_view close) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = s.find(open, from);
    if (at == std::string_view::npos) break;
    const std::size_t end = s.find(close, at + open.size());
    if (end == std::string_view::npos) break;
    out.append(s.substr(from, at - from));
    from = end + close.size();
  }
  out.append(s.substr(from));
  return out;
}

std::string removeBrowserContext(std::string_view s) {
  return removeSpans(s, "<in-app-browser-context", "</in-app-browser-context>");
}
std::string removeImageOpenTags(std::string_view s) { return removeSpans(s, "<image", ">"); }

// Checked against the lower-cased trimmed text; such a message is context, not conversation.
// Claude Code spells its reminder with a hyphen; Codex sends its environment, skills and
// permissions as messages before every prompt.
constexpr std::array<std::string_view, 11> kHiddenContextPrefixes{
    "<mcp_server_catalog",  "<agent_skills",        "<user_info",           "<git_status",
    "<rules",               "<system_reminder",     "<system-reminder",     "<system_notification",
    "<environment_context", "<skills_instructions", "<permissions instructions"};

static_assert(std::all_of(kHiddenContextPrefixes.begin(), kHiddenContextPrefixes.end(),
                          [](std::string_view p) { return p.size() <= kHead; }));

constexpr std::array<std::string_view, 4> kStrippedTags{"timestamp", "system_reminder", "system-reminder",
                                                        "system_notification"};

constexpr std::string_view kCheck = "\u2713 ";
constexpr std::string_view kHourglass = "\u23F3 ";
constexpr std::string_view kCross = "\u2717 ";

std::optional<std::string_view> taskStatusMark(std::string_view status) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kMarks{{
      {"completed", kCheck}, {"success", kCheck}, {"ok", kCheck}, {"done", kCheck},
      {"running", kHourglass}, {"in_progress", kHourglass}, {"pending", kHourglass}, {"started", kHourglass},
      {"failed", kCross}, {"error", kCross}, {"cancelled", kCross}, {"canceled", kCross},
  }};
  for (const auto& [word, mark] : kMarks) {
    if (word == status) return mark;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Record steps

constexpr std::array<const char*, 3> kCodexTextKeys{"text", "content", "message"};
constexpr std::array<std::string_view, 4> kCodexContextWrappers{
    "<realtime_delegation>", "<app-context>", "<multi_agent_mode>", "<recommended_plugins>"};
constexpr std::string_view kComplete = "[COMPLETE] ";
constexpr std::string_view kDone = "[DONE] ";

const Json* textMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The value of key lower-cased when it is text, else the empty text.
std::string lowerString(const Json& obj, const char* key) {
  auto s = json::getString(obj, key);
  return s ? text::lower(*s) : std::string();
}

bool isToolResultOnly(const Json* content) {
  if (!content || !content->is_array() || content->empty()) return false;
  for (const auto& block : *content) {
    if (!block.is_object()) return false;
    auto type = json::getString(block, "type");
    if (!type || *type != "tool_result") return false;
  }
  return true;
}

// The first Codex text key whose value is text that is not blank, trimmed.
std::optional<std::string> firstCodexKeyText(const Json& payload) {
  for (const char* key : kCodexTextKeys) {
    auto s = json::getString(payload, key);
    if (!s) continue;
    auto trimmed = text::trim(*s);
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

std::string dropCompletionMarkers(std::string s) {
  if (text::startsWith(s, kComplete)) s.erase(0, kComplete.size());
  if (text::startsWith(s, kDone)) s.erase(0, kDone.size());
  return s;
}

// The cleaned text of a Codex user or agent message: the first text key, else the content.
std::optional<std::string> codexMessageText(const Json& payload, bool dropMarkers) {
  auto clean = [&](std::string_view raw) {
    auto cleaned = SessionTranscriptText::displayText(raw);
    return dropMarkers ? dropCompletionMarkers(std::move(cleaned)) : cleaned;
  };
  if (auto raw = firstCodexKeyText(payload)) {
    auto cleaned = clean(*raw);
    if (!cleaned.empty()) return cleaned;
  }
  auto plain = SessionTranscriptText::plainText(textMember(payload, "content"));
  if (!plain) return std::nullopt;
  auto cleaned = clean(*plain);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

// The user's request inside a Codex context wrapper, or the text itself.
std::optional<std::string> unwrapCodexContext(const std::string& cleaned) {
  for (auto wrapper : kCodexContextWrappers) {
    if (!text::startsWith(cleaned, wrapper)) continue;
    constexpr std::string_view kOpen = "<input>";
    constexpr std::string_view kClose = "</input>";
    auto open = cleaned.find(kOpen);
    if (open == std::string::npos) return std::nullopt;
    auto bodyStart = open + kOpen.size();
    auto close = cleaned.find(kClose, bodyStart);
    if (close == std::string::npos) return std::nullopt;
    auto inner = SessionTranscriptText::displayText(std::string_view(cleaned).substr(bodyStart, close - bodyStart));
    if (inner.empty()) return std::nullopt;
    return inner;
  }
  if (text::startsWith(cleaned, kComplete)) return cleaned.substr(kComplete.size());
  return cleaned;
}

std::optional<SessionTurn> makeTurn(SessionTurn::Role role, std::optional<std::string> textValue) {
  if (!textValue) return std::nullopt;
  return SessionTurn{role, std::move(*textValue)};
}

// Calls f with each record of the lines that decodes to a JSON object.
template <class F>
void forEachRecord(std::span<const std::string> lines, F&& f) {
  for (const auto& line : lines) {
    // A line that is not UTF-8 is not JSON text.
    if (!text::isValidUtf8(line)) continue;
    auto trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    auto record = json::parse(trimmed);
    if (!record || !record->is_object()) continue;
    f(*record);
  }
}

// Extractors come from callers; a throwing one must not escape.
std::optional<SessionTurn> extract(const SessionTranscriptText::Extractor& extractor, const Json& record) {
  if (!extractor) return std::nullopt;
  try {
    return extractor(record);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Lines to turns

namespace {

// Calls f with each object among already decoded records.
template <class F>
void forEachObject(std::span<const Json> records, F&& f) {
  for (const auto& record : records) {
    if (record.is_object()) f(record);
  }
}

template <class ForEach>
std::vector<SessionTurn> turnsOf(ForEach&& forEach, const SessionTranscriptText::Extractor& extractor, int limit) {
  std::deque<SessionTurn> kept;
  if (limit <= 0) return {};
  auto max = static_cast<std::size_t>(limit);
  forEach([&](const Json& record) {
    auto turn = extract(extractor, record);
    if (!turn) return;
    kept.push_back(std::move(*turn));
    if (kept.size() > max) kept.pop_front();
  });
  return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
}

template <class ForEach>
SessionTranscriptText::Summary summaryOf(ForEach&& forEach, const SessionTranscriptText::Extractor& extractor) {
  using STT = SessionTranscriptText;
  std::optional<std::string> firstUser;
  std::optional<std::string> lastUser;
  std::optional<std::string> firstNotification;
  std::optional<std::string> last;
  std::deque<std::string> recent;

  forEach([&](const Json& record) {
    auto turn = extract(extractor, record);
    if (!turn) return;
    if (turn->role == SessionTurn::Role::user) {
      if (STT::isTaskNotification(turn->text)) {
        if (!firstNotification) firstNotification = turn->text;
      } else {
        if (!firstUser) firstUser = turn->text;
        lastUser = turn->text;
      }
    }
    last = turn->text;
    recent.push_back(std::move(turn->text));
    if (recent.size() > STT::searchableTurnLimit) recent.pop_front();
  });

  STT::Summary out;
  if (auto* t = firstUser ? &firstUser : firstNotification ? &firstNotification : last ? &last : nullptr) {
    out.title = STT::truncate(**t, STT::titleLimit);
  } else {
    out.title = "(untitled)";
  }
  if (auto* s = lastUser ? &lastUser : firstNotification ? &firstNotification : last ? &last : nullptr) {
    out.snippet = STT::truncate(**s, STT::snippetLimit);
  }
  for (std::size_t i = 0; i < recent.size(); ++i) {
    if (i) out.searchable += '\n';
    out.searchable += recent[i];
  }
  return out;
}

}  // namespace

std::vector<SessionTurn> SessionTranscriptText::parseTurns(std::span<const std::string> lines,
                                                           const Extractor& extractor, int limit) {
  return turnsOf([&](auto&& f) { forEachRecord(lines, f); }, extractor, limit);
}

std::vector<SessionTurn> SessionTranscriptText::parseTurnsOfRecords(std::span<const Json> records,
                                                                    const Extractor& extractor, int limit) {
  return turnsOf([&](auto&& f) { forEachObject(records, f); }, extractor, limit);
}

SessionTranscriptText::Summary SessionTranscriptText::firstAndLastSnippets(std::span<const std::string> lines,
                                                                           const Extractor& extractor) {
  return summaryOf([&](auto&& f) { forEachRecord(lines, f); }, extractor);
}

SessionTranscriptText::Summary SessionTranscriptText::firstAndLastSnippetsOfRecords(std::span<const Json> records,
                                                                                    const Extractor& extractor) {
  return summaryOf([&](auto&& f) { forEachObject(records, f); }, extractor);
}

// ---------------------------------------------------------------------------
// Line rules

std::optional<SessionTurn> SessionTranscriptText::claudeTurn(const Json& record) {
  auto type = lowerString(record, "type");
  if (type != "user" && type != "assistant") return std::nullopt;
  const Json* message = json::getObject(record, "message");
  if (!message) return std::nullopt;
  const Json* content = textMember(*message, "content");
  auto plain = plainText(content);
  if (!plain) return std::nullopt;
  auto cleaned = displayText(*plain);
  if (cleaned.empty()) return std::nullopt;
  if (type == "user") {
    // Claude Code writes its own note when the user stops a turn; it is not something the user said.
    if (text::contains(cleaned, "[Request interrupted by user")) return std::nullopt;
    if (isToolResultOnly(content)) return std::nullopt;
    return SessionTurn{SessionTurn::Role::user, std::move(cleaned)};
  }
  return SessionTurn{SessionTurn::Role::assistant, std::move(cleaned)};
}

std::optional<SessionTurn> SessionTranscriptText::cursorTurn(const Json& record) {
  std::string speaker;
  if (auto role = json::getString(record, "role")) {
    speaker = text::lower(*role);
  } else if (auto type = json::getString(record, "type")) {
    speaker = text::lower(*type);
  }
  if (speaker != "user" && speaker != "assistant") return std::nullopt;
  const Json* message = json::getObject(record, "message");
  if (!message) return std::nullopt;
  const Json* content = textMember(*message, "content");
  auto plain = plainText(content);
  if (!plain) return std::nullopt;
  bool user = speaker == "user";
  if (user && isToolResultOnly(content)) return std::nullopt;
  auto cleaned = displayText(*plain);
  if (cleaned.empty() || cleaned == "[REDACTED]") return std::nullopt;
  return SessionTurn{user ? SessionTurn::Role::user : SessionTurn::Role::assistant, std::move(cleaned)};
}

std::optional<SessionTurn> SessionTranscriptText::codexTurn(const Json& record) {
  if (const Json* payload = json::getObject(record, "payload")) {
    auto kind = lowerString(*payload, "type");
    auto speaker = lowerString(*payload, "role");
    if (kind == "user_message") {
      return makeTurn(SessionTurn::Role::user, codexMessageText(*payload, false));
    }
    if (kind == "agent_message" || kind == "assistant_message") {
      return makeTurn(SessionTurn::Role::assistant, codexMessageText(*payload, true));
    }
    if (kind == "message") {
      // Codex's developer and system messages are instructions to the model, not turns.
      if (speaker == "developer" || speaker == "system") return std::nullopt;
      auto raw = firstCodexKeyText(*payload);
      if (!raw) raw = plainText(textMember(*payload, "content"));
      if (!raw) return std::nullopt;
      auto cleaned = displayText(*raw);
      if (cleaned.empty()) return std::nullopt;
      // Other non-assistant speakers read as the user's side.
      auto role = speaker == "assistant" ? SessionTurn::Role::assistant : SessionTurn::Role::user;
      return makeTurn(role, unwrapCodexContext(cleaned));
    }
    return std::nullopt;
  }

  auto kind = lowerString(record, "type");
  auto speaker = lowerString(record, "role");
  if (kind == "message" && (speaker == "user" || speaker == "assistant")) {
    auto plain = plainText(textMember(record, "content"));
    if (!plain) return std::nullopt;
    auto cleaned = displayText(*plain);
    if (cleaned.empty()) return std::nullopt;
    auto role = speaker == "assistant" ? SessionTurn::Role::assistant : SessionTurn::Role::user;
    return makeTurn(role, unwrapCodexContext(cleaned));
  }
  return claudeTurn(record);
}

std::optional<std::string> SessionTranscriptText::plainText(const Json* content) {
  if (!content) return std::nullopt;
  if (content->is_string()) {
    auto trimmed = text::trim(content->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  if (!content->is_array()) return std::nullopt;
  for (const auto& block : *content) {
    if (!block.is_object()) return std::nullopt;
  }
  std::string joined;
  bool any = false;
  for (const auto& block : *content) {
    if (auto type = json::getString(block, "type")) {
      auto lowered = text::lower(*type);
      if (lowered == "tool_result" || lowered == "tool_use") continue;
    }
    auto words = json::getString(block, "text");
    if (!words) continue;
    auto trimmed = text::trim(*words);
    if (trimmed.empty()) continue;
    if (any) joined += '\n';
    joined += trimmed;
    any = true;
  }
  auto out = text::trim(joined);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string SessionTranscriptText::truncate(std::string_view value, int max) {
  if (max < 1) return {};
  return text::cut(text::trim(value), static_cast<std::size_t>(max));
}

// ---------------------------------------------------------------------------
// Display text

std::string SessionTranscriptText::displayText(std::string_view input) {
  std::string storage;
  const std::string_view trimmed = trimmedView(input, storage);
  if (trimmed.empty()) return {};
  if (auto prompt = codexTranscriptPrompt(trimmed)) return *prompt;
  if (auto request = codexUserRequest(trimmed)) return *request;
  if (auto body = firstTagBody(trimmed, "user_query")) {
    auto collapsed = collapseWhitespace(*body);
    if (!collapsed.empty()) return collapsed;
  }
  if (auto notification = formatTaskNotification(trimmed)) return *notification;
  // Every hidden prefix starts with '<', and nothing else lower-cases to it.
  if (trimmed.front() == '<' && startsWithAnyLowered(trimmed, kHiddenContextPrefixes)) return {};
  std::string_view rest = trimmed;
  std::string stripped;
  for (auto tag : kStrippedTags) {
    // Without an opening tag the text stays as it is: spare the copy.
    if (findNoCase(rest, openTag(tag)) == std::string_view::npos) continue;
    stripped = stripTagBlocks(rest, tag);
    rest = stripped;
  }
  return collapseWhitespace(rest);
}

bool SessionTranscriptText::isTaskNotification(std::string_view input) {
  auto trimmed = text::trim(input);
  auto lowered = text::lower(trimmed);
  if (text::contains(lowered, "<task-notification") || lowered == "task notification" ||
      text::startsWith(lowered, "task \u00B7")) {
    return true;
  }
  if (text::startsWith(trimmed, kCheck) || text::startsWith(trimmed, kHourglass) ||
      text::startsWith(trimmed, kCross) || text::contains(lowered, " finished")) {
    return text::contains(lowered, "agent \"") || text::contains(lowered, "agent \u201C") ||
           text::contains(lowered, "agent '");
  }
  return false;
}

std::string SessionTranscriptText::collapseWhitespace(std::string_view input) {
  // One pass: each line without its horizontal space at both ends, blank lines
  // dropped, joined by single spaces (CR LF is two breaks around a dropped line).
  std::string out;
  out.reserve(input.size());
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t n = input.size();
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t lineStart = kNone;  // first character of the line that is not space
  std::size_t lineEnd = 0;        // end of its last character that is not space
  auto endLine = [&] {
    if (lineStart == kNone) return;
    if (!out.empty()) out += ' ';
    out.append(input.substr(lineStart, lineEnd - lineStart));
    lineStart = kNone;
  };
  for (std::size_t i = 0; i < n;) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!anyBelowBangOrHigh(w)) {
        if (lineStart == kNone) lineStart = i;
        i += 8;
        lineEnd = i;
        continue;
      }
    }
    std::size_t len = 1;
    Blank kind;
    if (p[i] < 0x80) {
      kind = (p[i] >= 0x0A && p[i] <= 0x0D) ? Blank::lineBreak
             : (p[i] == '\t' || p[i] == ' ') ? Blank::space
                                              : Blank::none;
    } else {
      kind = nonAsciiBlank(p + i, n - i, len);
    }
    if (kind == Blank::lineBreak) {
      endLine();
    } else if (kind == Blank::none) {
      if (lineStart == kNone) lineStart = i;
      lineEnd = i + len;
    }
    i += len;
  }
  endLine();
  // Lines start and end with characters that are neither space nor break, which is
  // all trim() removes; it runs only where a non-ASCII end makes that less obvious.
  if (out.empty() || (static_cast<unsigned char>(out.front()) < 0x80 && static_cast<unsigned char>(out.back()) < 0x80)) {
    return out;
  }
  return text::trim(out);
}

std::optional<std::string> SessionTranscriptText::codexTranscriptPrompt(std::string_view trimmed) {
  if (!text::contains(trimmed, ">>> TRANSCRIPT START")) return std::nullopt;
  auto lines = text::splitAtLineBreaks(trimmed);
  std::size_t marker = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = text::trimHorizontalSpace(lines[i]);
    if (text::startsWith(line, "[") && text::contains(line, "] user:")) {
      marker = i;
      break;
    }
  }
  if (marker == lines.size()) return std::nullopt;

  std::string joined;
  for (std::size_t i = marker + 1; i < lines.size(); ++i) {
    auto line = text::trim(lines[i]);
    if (line == ">>> TRANSCRIPT END") break;
    if (text::startsWith(line, "[") &&
        (text::contains(line, "] assistant:") || text::contains(line, "] developer:"))) {
      break;
    }
    if (i > marker + 1) joined += '\n';
    joined += lines[i];
  }
  constexpr std::string_view kRequest = "My request:";
  if (auto at = joined.find(kRequest); at != std::string::npos) joined.erase(0, at + kRequest.size());
  auto cleaned = removeImageOpenTags(removeBrowserContext(joined));
  auto collapsed = collapseWhitespace(cleaned);
  if (collapsed.empty()) return std::nullopt;
  return collapsed;
}

std::optional<std::string> SessionTranscriptText::codexUserRequest(std::string_view trimmed) {
  std::size_t start = std::string_view::npos;
  for (std::string_view heading : {std::string_view("## My request:"), std::string_view("# My request:")}) {
    if (auto at = trimmed.find(heading); at != std::string_view::npos) {
      start = at + heading.size();
      break;
    }
  }
  if (start == std::string_view::npos) {
    // A prompt that only lists attached files carries no request of the user's. Of the
    // characters beyond ASCII only U+0130 ("i" and a combining dot) and U+212A ("k")
    // lower-case to ASCII letters, and neither can complete this heading, so the ASCII
    // comparison finds it exactly where the lower-cased text has it.
    if (text::containsIgnoringAsciiCase(trimmed, "# files mentioned by the user:")) return std::string();
    return std::nullopt;
  }
  auto rest = removeImageOpenTags(trimmed.substr(start));
  rest = text::replaceAll(rest, "</image>", "");
  rest = removeBrowserContext(rest);
  return collapseWhitespace(rest);
}

std::optional<std::string> SessionTranscriptText::firstTagBody(std::string_view input, std::string_view tag) {
  auto open = openTag(tag);
  auto at = findNoCase(input, open);
  if (at == std::string_view::npos) return std::nullopt;
  auto bodyStart = at + open.size();
  auto end = findNoCase(input, closeTag(tag), bodyStart);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(input.substr(bodyStart, end - bodyStart));
}

std::optional<std::string> SessionTranscriptText::formatTaskNotification(std::string_view trimmed) {
  if (findNoCase(trimmed, "<task-notification") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> summary;
  if (auto body = firstTagBody(trimmed, "summary")) {
    auto collapsed = collapseWhitespace(*body);
    if (!collapsed.empty()) summary = std::move(collapsed);
  }
  std::string status;
  if (auto body = firstTagBody(trimmed, "status")) status = text::lower(collapseWhitespace(*body));

  if (summary) {
    if (auto mark = taskStatusMark(status)) return std::string(*mark) + *summary;
    if (!status.empty()) return *summary + " \u00B7 " + status;
    return *summary;
  }
  if (!status.empty()) return "Task \u00B7 " + status;
  return std::string("Task notification");
}

std::string SessionTranscriptText::stripTagBlocks(std::string_view input, std::string_view tag) {
  // Each removal restarts the search at the beginning of the text. No opening tag lies
  // wholly in what was kept before a removal, so a new one can only straddle the seam:
  // checking the seam keeps the work linear.
  const auto open = openTag(tag);
  const auto close = closeTag(tag);
  std::string out;
  out.reserve(input.size());
  std::string_view rest = input;
  while (true) {
    const std::size_t kept = std::min(out.size(), open.size() - 1);
    const std::string seam = out.substr(out.size() - kept) + std::string(rest.substr(0, open.size() - 1));
    const std::size_t straddle = findNoCase(seam, open);
    if (straddle != std::string::npos && straddle < kept) {
      const std::size_t end = findNoCase(rest, close, open.size() - (kept - straddle));
      if (end == std::string_view::npos) break;
      out.resize(out.size() - kept + straddle);
      rest.remove_prefix(end + close.size());
      continue;
    }
    const std::size_t at = findNoCase(rest, open);
    if (at == std::string_view::npos) break;
    const std::size_t end = findNoCase(rest, close, at + open.size());
    if (end == std::string_view::npos) break;
    out.append(rest.substr(0, at));
    rest.remove_prefix(end + close.size());
  }
  out.append(rest);
  return out;
}

}  // namespace flarepost
