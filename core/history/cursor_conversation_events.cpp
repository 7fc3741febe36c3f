// Cursor's bubbles and agent-transcript lines as phone events.
#include <deque>

#include "core/detection/cursor_ask_question_transcript.h"
#include "core/history/cursor_session_mirror_source.h"
#include "core/history/session_transcript_text.h"
#include "platform/json_full.h"
#include "platform/line_reader.h"
#include "platform/text.h"

namespace flarepost {

namespace {

using Json = platform::json::Json;
using MirrorSource = CursorSessionMirrorSource;
using Kind = WireSessionEventKind;

// Cap on image references kept per bubble. The image count used in titles still reflects every
// entry of the images array.
constexpr std::size_t kMaxImages = 4;

// Builds one event whose id is the hash of idBase, so the same bubble part yields the same id on
// every load. Text longer than maxPayloadBytes is cut by boundedUTF8 and marked truncated; without
// text, neither field is set.
WireSessionEvent makeEvent(Kind kind, const std::string& idBase, const std::string& sessionId,
                           std::optional<std::int64_t> ts, std::optional<std::string> text) {
  WireSessionEvent e;
  e.id = MirrorSource::stableId(idBase);
  e.sessionId = sessionId;
  e.kind = kind;
  e.ts = ts;
  if (text) {
    e.truncated = text->size() > MirrorSource::maxPayloadBytes;
    e.text = *e.truncated ? MirrorSource::boundedUTF8(*text) : std::move(*text);
  }
  return e;
}

// Returns a pointer to the member or null, so callers can tell an absent member from a present
// JSON null.
const Json* eventMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Only string members count, and a whitespace-only string is treated as missing.
std::optional<std::string> trimmedNonEmpty(const Json& obj, const char* key) {
  auto s = platform::json::getString(obj, key);
  if (!s) return std::nullopt;
  std::string t = platform::text::trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

// An empty array passes this test.
bool isArrayOfObjects(const Json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_object(); });
}

struct Images {
  std::optional<std::vector<std::string>> list;
  std::optional<std::size_t> count;
};

// count is the raw array length whenever images is an array, even when no reference can be built.
// list is set only for a non-empty array whose entries are all objects.
Images imagesOf(const Json& bubble) {
  Images out;
  const Json* images = eventMember(bubble, "images");
  if (!images || !images->is_array()) return out;
  out.count = images->size();
  if (images->empty() || !isArrayOfObjects(*images)) return out;
  std::vector<std::string> refs;
  for (const auto& image : *images) {
    // Stops at kMaxImages references. Entries with neither base64 nor url are skipped and do not
    // use up a slot.
    if (refs.size() == kMaxImages) break;
    auto base64 = platform::json::getString(image, "base64");
    if (base64 && !base64->empty()) {
      auto mime = platform::json::getString(image, "mimeType");
      // Inline base64 wins over url and becomes a data URL, using image/jpeg when mimeType is
      // missing.
      refs.push_back("data:" + (mime ? *mime : std::string("image/jpeg")) + ";base64," + *base64);
      continue;
    }
    auto url = platform::json::getString(image, "url");
    if (url && !url->empty()) refs.push_back(*url);
  }
  out.list = std::move(refs);
  return out;
}

struct DiffMember {
  const char* member;
  const char* title;
};
// A member is reported only when it is a non-empty array. It becomes a diff event titled with the
// paired text, with an id suffixed by the member name.
constexpr DiffMember kDiffs[] = {
    {"assistantSuggestedDiffs", "Suggested diff"},
    {"gitDiffs", "Git diff"},
    {"diffsSinceLastApply", "Applied diff"},
    {"fileDiffTrajectories", "File changes"},
};

// These are the bubble members the conversions here read. Bubble rows are parsed for these plus
// createdAt and bubbleId only, so any member read here must also appear in this list.
constexpr std::string_view kEventMembers[] = {
    "type",    "thinking", "toolFormerData", "assistantSuggestedDiffs", "gitDiffs", "diffsSinceLastApply",
    "fileDiffTrajectories", "images",   "text",           "richText",                "conversationState"};

std::string imageTitle(std::size_t count) { return std::to_string(count) + " 张图片"; }

}  // namespace

std::span<const std::string_view> CursorSessionMirrorSource::eventMembers() { return kEventMembers; }

// Turns one bubble into events in a fixed order: thinking, tool call and result, diffs, then the
// message or image event. A status event is added only when nothing else came out. Each id is
// baseId plus a part suffix, so each part keeps its id across loads.
std::vector<WireSessionEvent> CursorSessionMirrorSource::events(const Json& bubble, const std::string& sessionId,
                                                                const std::string& baseId,
                                                                std::optional<std::int64_t> timestamp) {
  std::vector<WireSessionEvent> out;
  if (!bubble.is_object()) return out;
  const Json* type = eventMember(bubble, "type");
  // Only an integer type of 1 marks a user bubble; any other or missing type is handled as the
  // assistant's.
  const bool isUser = type && type->is_number_integer() && type->get<std::int64_t>() == 1;

  if (const Json* thinking = platform::json::getObject(bubble, "thinking")) {
    if (auto text = trimmedNonEmpty(*thinking, "text")) {
      out.push_back(makeEvent(Kind::thinking, baseId + ":thinking", sessionId, timestamp, text));
    }
  }

  if (const Json* tool = platform::json::getObject(bubble, "toolFormerData")) {
    // The title falls back from name to tool to the literal Tool.
    std::string title = "Tool";
    if (auto name = trimmedNonEmpty(*tool, "name")) {
      title = *name;
    } else if (auto toolName = trimmedNonEmpty(*tool, "tool")) {
      title = *toolName;
    }
    std::optional<std::string> status;
    // Status keeps non-string values as text, for example a boolean true becomes "true".
    if (const Json* s = eventMember(*tool, "status")) status = plainDescription(*s);
    const Json* params = eventMember(*tool, "params");
    // params wins whenever it is present, even as null, which jsonText renders as the text null.
    // rawArgs is used only when params is absent.
    auto call = makeEvent(Kind::toolCall, baseId + ":tool", sessionId, timestamp,
                          jsonText(params ? params : eventMember(*tool, "rawArgs")));
    call.title = title;
    call.status = status;
    out.push_back(std::move(call));
    // The result shares the call's title and status so the two read as a pair.
    if (const Json* result = eventMember(*tool, "result")) {
      auto res = makeEvent(Kind::toolResult, baseId + ":result", sessionId, timestamp, jsonText(result));
      res.title = title;
      res.status = status;
      out.push_back(std::move(res));
    }
  }

  for (const auto& diff : kDiffs) {
    const Json* value = platform::json::getArray(bubble, diff.member);
    if (!value || value->empty()) continue;
    auto e = makeEvent(Kind::diff, baseId + ":" + diff.member, sessionId, timestamp, jsonText(value));
    e.title = diff.title;
    out.push_back(std::move(e));
  }

  const Images images = imagesOf(bubble);
  std::string text;
  if (auto plain = plainText(bubble)) {
    // User text passes through SessionTranscriptText::displayText before trimming; assistant text
    // is used as stored.
    text = isUser ? SessionTranscriptText::displayText(*plain) : std::move(*plain);
    text = platform::text::trim(text);
  }
  // Images count only for user bubbles. An assistant bubble still carries the image list but gets
  // no image title.
  const bool hasImages = isUser && images.count && *images.count > 0;
  if (!text.empty()) {
    auto e = makeEvent(isUser ? Kind::userMessage : Kind::assistantMessage, baseId + ":text", sessionId, timestamp,
                       std::move(text));
    e.images = images.list;
    if (hasImages) e.title = imageTitle(*images.count);
    out.push_back(std::move(e));
  } else if (hasImages) {
    auto e = makeEvent(Kind::userImage, baseId + ":text", sessionId, timestamp,
                       "[图片 × " + std::to_string(*images.count) + "]");
    e.title = imageTitle(*images.count);
    e.images = images.list;
    out.push_back(std::move(e));
  }

  // conversationState is a fallback and appears only for bubbles that produced no other event.
  if (out.empty()) {
    if (auto state = trimmedNonEmpty(bubble, "conversationState")) {
      auto e = makeEvent(Kind::status, baseId + ":status", sessionId, timestamp, std::nullopt);
      e.status = *state;
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Reads an agent transcript of one JSON object per line into events. A limit of 0 or less gives no
// events, and so does a failed read or invalid UTF-8 on any line.
std::vector<WireSessionEvent> CursorSessionMirrorSource::loadTranscript(const std::string& path,
                                                                        const std::string& sessionId,
                                                                        std::int64_t limit) {
  std::vector<WireSessionEvent> out;
  if (limit <= 0) return out;
  const std::size_t keep = static_cast<std::size_t>(limit);

  // The last `keep` non-empty lines with their index counted from the file's start,
  // so that an event keeps its id while the transcript grows.
  struct Line {
    std::size_t index;
    std::string text;
  };
  // The deque keeps memory bounded to keep lines, however long the file is.
  std::deque<Line> kept;
  std::size_t index = 0;
  // The reader raises overlong for each line it skips as too long, through the pointer passed
  // below. overlongSeen is how many of those skipped lines index already accounts for.
  std::size_t overlong = 0;
  std::size_t overlongSeen = 0;
  bool valid = true;
  const bool read = platform::lines::forEachLine(
      path,
      [&](std::string_view line) {
        if (overlong != overlongSeen) {  // skipped lines still take their place
          index += overlong - overlongSeen;
          overlongSeen = overlong;
        }
        // Empty lines take no index, so indices count non-empty lines: for the lines "a", "", "b",
        // the kept lines get 0 and 1.
        if (line.empty()) return true;
        if (!platform::text::isValidUtf8(line)) {
          valid = false;
          return false;
        }
        kept.push_back(Line{index++, std::string(line)});
        if (kept.size() > keep) kept.pop_front();
        return true;
      },
      std::size_t{1} << 20, platform::lines::kMaxLineBytes, &overlong);
  if (!read || !valid) return out;

  for (const Line& line : kept) {
    auto parsed = platform::json::parse(line.text);
    if (!parsed || !parsed->is_object()) continue;
    const Json& row = *parsed;
    std::optional<double> time;
    // The first of these keys that is present decides the time, even when its value does not
    // parse.
    for (const char* key : {"createdAt", "timestamp", "ts"}) {
      if (const Json* v = eventMember(row, key)) {
        time = parseCreatedAt(v);
        break;
      }
    }
    const auto ts = wholeSeconds(time);
    // Ids derive from the line index and, for content blocks, the block's position. Appending
    // lines therefore leaves earlier ids unchanged.
    const std::string lineBase = "jsonl:" + std::to_string(line.index);

    auto role = platform::json::getString(row, "role");
    const Json* message = platform::json::getObject(row, "message");
    const Json* content = message ? platform::json::getArray(*message, "content") : nullptr;
    // Rows with a role and an all-object message.content are chat lines. Any other row is checked
    // only for turn_ended.
    if (role && content && isArrayOfObjects(*content)) {
      const bool isUser = platform::text::lower(*role) == "user";
      std::size_t blockIndex = 0;
      for (const auto& block : *content) {
        // blockIndex advances for every block, including skipped ones, so a block's id does not
        // depend on the types of its neighbours.
        const std::string base = lineBase + ":" + std::to_string(blockIndex++);
        auto type = platform::json::getString(block, "type");
        if (!type) continue;
        if (*type == "text") {
          auto text = platform::json::getString(block, "text");
          if (!text) continue;
          std::string shown = platform::text::trim(isUser ? SessionTranscriptText::displayText(*text) : *text);
          if (shown.empty()) continue;
          out.push_back(
              makeEvent(isUser ? Kind::userMessage : Kind::assistantMessage, base, sessionId, ts, shown));
        } else if (*type == "tool_use") {
          // tool_use input is rendered through jsonText; block types other than text and tool_use
          // give no event.
          auto e = makeEvent(Kind::toolCall, base, sessionId, ts, jsonText(eventMember(block, "input")));
          e.title = platform::json::getString(block, "name");
          out.push_back(std::move(e));
        }
      }
      continue;
    }
    if (platform::json::getString(row, "type") == std::optional<std::string>("turn_ended")) {
      auto e = makeEvent(Kind::status, lineBase, sessionId, ts, std::nullopt);
      e.status = platform::json::getString(row, "status");
      out.push_back(std::move(e));
    }
  }

  // The texts are moved out only after the parse loop, which was the last reader of kept.
  std::vector<std::string> lines;
  lines.reserve(kept.size());
  for (auto& line : kept) lines.push_back(std::move(line.text));
  // An unanswered question found by CursorAskQuestionTranscript goes last. It has no time, an id
  // hashed from its tool use id, and answered set to false.
  if (auto pending = CursorAskQuestionTranscript::pending(lines)) {
    WireSessionEvent e;
    e.id = stableId("cursor-ask:" + pending->toolUseId);
    e.sessionId = sessionId;
    e.kind = Kind::askUser;
    e.text = pending->prompt;
    e.options = pending->options;
    e.multiSelect = false;
    e.answered = false;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace flarepost
