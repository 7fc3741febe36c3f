/*
 * Walks a transcript's lines from newest to oldest and decides whether the latest relevant turn is
 * an unanswered question. Each line is parsed as a JSON object, Codex response items are rewrapped
 * into the same {"message": ...} shape, and the row's role, or its type when it has no user or
 * assistant role, picks the user or assistant path. The first user row that counts as a real reply
 * ends the scan with nothing pending. The first assistant row with a question-tool call gives a
 * structured question, and the first assistant row with final text gives a prose question only
 * when detect() matches it. All six public functions share pendingKind, differ only in which part
 * of its result they return, and turn any exception into nullopt.
 */
#include "core/detection/pending_prose_question.h"

#include <utility>
#include <variant>

#include "core/detection/hook_error_detector.h"
#include "core/detection/multi_choice_prompt_detector.h"
#include "core/foundation/transcript_inspector.h"
#include "platform/json_full.h"
#include "platform/text.h"

namespace flarepost::MultiChoicePromptDetector {

namespace json = platform::json;
namespace text = platform::text;
using Json = json::Json;

namespace {

// 262144 is 256 × 1024, the byte window handed to tailLines together with the caller's line limit.
constexpr std::int64_t kTailBytes = 262144;

// Carries nothing, because a pending tool question shows the fixed pendingStructuredQuestionText
// instead.
struct StructuredQuestion {};
// Keeps both the detector's snippet and the text it came from, since pendingProseUserReply and
// pendingProseAssistantText each return one of them.
struct ProseQuestion {
  Match match;
  std::string assistantText;
};
using PendingKind = std::variant<StructuredQuestion, ProseQuestion>;

// A key that getString yields nothing for reads as "", so comparisons against expected names
// simply fail.
std::string lowerStringAt(const Json& obj, std::string_view key) {
  return text::lower(json::getString(obj, key).value_or(""));
}

// The list at key when every element is an object, else nullptr.
const Json* objectListAt(const Json& obj, std::string_view key) {
  const Json* list = json::getArray(obj, key);
  if (!list) return nullptr;
  for (const auto& e : *list) {
    // One non-object element rejects the whole list, so callers can read fields of every item
    // without checking each item's kind.
    if (!e.is_object()) return nullptr;
  }
  return list;
}

// An empty array counts as an object list; userRowCountsAsReply checks empty() itself.
bool isObjectList(const Json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_object()) return false;
  }
  return true;
}

// Content is either a plain string or a list of typed parts. Only text, output_text and input_text
// parts in any letter case contribute, each trimmed, with blank ones dropped, joined by newlines:
// [{type:"text",text:" A "},{type:"image"},{type:"Text",text:"B"}] gives "A\nB". Null, a blank
// string, other JSON kinds or no usable part give nullopt.
std::optional<std::string> extractPlainText(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) {
    std::string t = text::trim(value->get<std::string>());
    if (t.empty()) return std::nullopt;
    return t;
  }
  if (!isObjectList(*value)) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& item : *value) {
    std::string type = lowerStringAt(item, "type");
    if (type != "text" && type != "output_text" && type != "input_text") continue;
    auto t = json::getString(item, "text");
    if (!t) continue;
    std::string trimmed = text::trim(*t);
    if (!trimmed.empty()) parts.push_back(std::move(trimmed));
  }
  if (parts.empty()) return std::nullopt;
  return text::join(parts, "\n");
}

// nullptr when the message has no content key; the value found can be of any JSON kind.
const Json* contentOf(const Json& message) {
  auto it = message.find("content");
  return it == message.end() ? nullptr : &*it;
}

// Bare continuation prompts are no answer: "  Yes " trims and lowers to "yes" and matches, while
// "yes please" does not.
bool isContinueOnly(std::string_view t) {
  std::string s = text::lower(text::trim(t));
  return s == "继续" || s == "continue" || s == "resume" || s == "y" || s == "yes";
}

// Rows that return false here do not end the scan in pendingKind, which keeps looking further back
// past them: aborts, all-tool_result lists, blank strings and bare continue prompts.
bool userRowCountsAsReply(const Json& row) {
  const Json* message = json::getObject(row, "message");
  if (!message) return false;
  const Json* content = contentOf(*message);
  auto plain = extractPlainText(content);
  if (HookErrorDetector::isUserAbort(plain)) return false;
  if (!content) return false;
  // A list mixing tool results with other parts is a reply unless its text parts together read as
  // a continue prompt; a list with no text part at all, such as only an image, still counts as a
  // reply.
  if (isObjectList(*content) && !content->empty()) {
    bool allToolResults = true;
    for (const auto& item : *content) {
      if (json::getString(item, "type") != "tool_result") allToolResults = false;
    }
    if (allToolResults) return false;
    return !plain || !isContinueOnly(*plain);
  }
  if (content->is_string()) {
    const std::string& s = content->get_ref<const std::string&>();
    if (text::trim(s).empty()) return false;
    return !isContinueOnly(s);
  }
  // Any other content kind, such as a number, an object or an empty list, is no reply.
  return false;
}

// Only list content is searched. Names are lowered and match either exactly or by their ending, so
// prefixed tool names count too.
bool pendingAskUserQuestionTool(const Json& row) {
  const Json* message = json::getObject(row, "message");
  const Json* content = message ? objectListAt(*message, "content") : nullptr;
  if (!content) return false;
  for (const auto& item : *content) {
    if (json::getString(item, "type") != "tool_use") continue;
    std::string name = lowerStringAt(item, "name");
    if (name == "askuserquestion" || name == "ask_user_question" || name == "askquestion" || name == "ask_question" ||
        name.ends_with("askquestion") || name.ends_with("ask_question")) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> assistantText(const Json& row) {
  const Json* message = json::getObject(row, "message");
  if (!message) return std::nullopt;
  std::string stop = lowerStringAt(*message, "stop_reason");
  // Any other stop reason means the turn went on with a tool call or was cut off.
  if (!stop.empty() && stop != "end_turn" && stop != "stop_sequence") return std::nullopt;
  // A row flagged isApiErrorMessage is skipped even when it ended with end_turn.
  if (json::getBool(row, "isApiErrorMessage") == true) return std::nullopt;
  return extractPlainText(contentOf(*message));
}

std::optional<PendingKind> pendingKind(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = text::trim(*it);
    if (line.empty()) continue;
    // Blank lines and lines that are not JSON objects are skipped, so a partially written line
    // does not stop the scan.
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) continue;
    Json row = std::move(*parsed);

    std::optional<std::string> role;
    if (auto r = json::getString(row, "role")) role = text::lower(*r);
    std::string type = lowerStringAt(row, "type");

    // Codex wraps messages in response items.
    if (type == "response_item") {
      if (const Json* payload = json::getObject(row, "payload")) {
        std::string payloadRole = lowerStringAt(*payload, "role");
        if (lowerStringAt(*payload, "type") == "message" && (payloadRole == "user" || payloadRole == "assistant")) {
          // Rewrapping the payload as {message: payload} lets the shared user and assistant code
          // read Codex rows; the payload's role replaces any outer one.
          Json wrapped = Json::object();
          wrapped["message"] = *payload;
          row = std::move(wrapped);
          role = payloadRole;
        }
      }
    }

    // A top-level user or assistant role wins; otherwise the row's type decides, so rows of any
    // other kind fall through and are skipped.
    std::string kind;
    if (role && (*role == "user" || *role == "assistant")) {
      kind = *role;
    } else {
      kind = type;
    }

    if (kind == "user") {
      if (userRowCountsAsReply(row)) return std::nullopt;
    } else if (kind == "assistant") {
      // A pending tool call wins over any prose in the same row.
      if (pendingAskUserQuestionTool(row)) return StructuredQuestion{};
      auto t = assistantText(row);
      // Assistant rows that ended in a tool call, errored or held no text are passed over, and the
      // scan goes on to older rows.
      if (!t) continue;
      if (auto match = detect(*t)) return ProseQuestion{std::move(*match), std::move(*t)};
      // The newest final assistant text decides alone: when it holds no question, older rows are
      // not read.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A missing or empty path gives nullopt without touching the file system.
std::optional<std::vector<std::string>> tailOf(const std::optional<std::string>& path, std::int64_t maxTailLines) {
  if (!path || path->empty()) return std::nullopt;
  return TranscriptInspector::tailLines(*path, maxTailLines, kTailBytes);
}

}  // namespace

std::optional<std::string> pendingUserReply(const std::vector<std::string>& lines) {
  // Any exception, for example from reading a JSON value of an unexpected kind, means nothing is
  // pending.
  try {
    auto kind = pendingKind(lines);
    if (!kind) return std::nullopt;
    if (std::holds_alternative<StructuredQuestion>(*kind)) return std::string(pendingStructuredQuestionText);
    return std::get<ProseQuestion>(*kind).match.snippet;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> pendingProseUserReply(const std::vector<std::string>& lines) {
  try {
    auto kind = pendingKind(lines);
    if (!kind || !std::holds_alternative<ProseQuestion>(*kind)) return std::nullopt;
    return std::get<ProseQuestion>(*kind).match.snippet;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> pendingProseAssistantText(const std::vector<std::string>& lines) {
  try {
    auto kind = pendingKind(lines);
    if (!kind || !std::holds_alternative<ProseQuestion>(*kind)) return std::nullopt;
    return std::get<ProseQuestion>(*kind).assistantText;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> pendingUserReply(const std::optional<std::string>& path, std::int64_t maxTailLines) {
  try {
    auto lines = tailOf(path, maxTailLines);
    return lines ? pendingUserReply(*lines) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> pendingProseUserReply(const std::optional<std::string>& path, std::int64_t maxTailLines) {
  try {
    auto lines = tailOf(path, maxTailLines);
    return lines ? pendingProseUserReply(*lines) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> pendingProseAssistantText(const std::optional<std::string>& path,
                                                     std::int64_t maxTailLines) {
  try {
    auto lines = tailOf(path, maxTailLines);
    return lines ? pendingProseAssistantText(*lines) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace flarepost::MultiChoicePromptDetector
