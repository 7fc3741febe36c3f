/*
 * Finds Cursor's newest ask-question tool call in the tail of a transcript and reports it as
 * pending only while nothing after it answers it or moves past it. The public pending walks the
 * JSON lines from newest to oldest. User rows that count as a reply set one flag, and assistant
 * rows with text or tool calls set another. The first assistant row holding a parseable
 * ask-question call decides the result. parseInput reads either the first entry of a "questions"
 * list or the input's top-level fields, and optionLabels turns strings or objects into 2 to 8
 * labels.
 */
#include "core/detection/cursor_ask_question_transcript.h"

#include "core/detection/transcript_rows.h"
#include "core/foundation/transcript_inspector.h"
#include "platform/hash.h"
#include "platform/json_full.h"
#include "platform/text.h"

namespace flarepost {

namespace {

namespace json = platform::json;
namespace text = platform::text;
namespace rows = transcript_rows;
using Json = json::Json;

constexpr std::string_view kDefaultPrompt = "Cursor is asking for a choice.";
// Labels past the eighth are dropped, not rejected.
constexpr std::size_t kMaxOptions = 8;

struct Parsed {
  std::string prompt;
  std::vector<std::string> labels;
};

// Null for a non-object or a missing key, so callers can chain lookups without type checks.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Either every element is a string or every element is an object; a mixed array yields nothing,
// and elements for which nonEmpty gives nothing are skipped.
std::optional<std::vector<std::string>> optionLabels(const Json* value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> labels;
  const bool allText = std::all_of(value->begin(), value->end(), [](const Json& e) { return e.is_string(); });
  if (allText) {
    for (const auto& e : *value)
      if (auto t = rows::nonEmpty(&e)) labels.push_back(std::move(*t));
  } else if (rows::isObjectList(*value)) {
    for (const auto& e : *value) {
      // For each object, the first of these keys that gives a nonEmpty value becomes its label; an
      // object with none of them adds nothing and does not fail the list.
      for (const char* key : {"label", "text", "title", "id"}) {
        if (auto t = rows::nonEmpty(e, key)) {
          labels.push_back(std::move(*t));
          break;
        }
      }
    }
  } else {
    return std::nullopt;
  }
  // One option is not a choice: ["Go", ""] leaves a single label and returns nothing.
  if (labels.size() < 2) return std::nullopt;
  if (labels.size() > kMaxOptions) labels.resize(kMaxOptions);
  return labels;
}

std::optional<Parsed> parseInput(const Json& input) {
  // Only the first question is read; if its options give no labels, the input's top-level fields
  // are tried instead.
  if (const Json* questions = rows::objectList(input, "questions"); questions && !questions->empty()) {
    const Json& first = questions->front();
    // Inside a question "prompt" is preferred to "question", while at the top level "question" is
    // preferred to "prompt".
    std::string prompt = rows::nonEmpty(first, "prompt").value_or(
        rows::nonEmpty(first, "question").value_or(std::string(kDefaultPrompt)));
    if (auto labels = optionLabels(member(first, "options"))) return Parsed{std::move(prompt), std::move(*labels)};
  }
  std::string prompt =
      rows::nonEmpty(input, "question").value_or(rows::nonEmpty(input, "prompt").value_or(std::string(kDefaultPrompt)));
  if (auto labels = optionLabels(member(input, "options"))) return Parsed{std::move(prompt), std::move(*labels)};
  return std::nullopt;
}

// Derived from the call's own line, not its position, so the id stays the same
// while the transcript grows and the tail window moves.
std::string syntheticId(const Parsed& parsed, std::string_view line) {
  std::string key = text::trim(line);
  // The separators keep the parts apart, so labels ["a","b"] and ["ab"] give different keys and
  // different ids.
  key += '\x1D';
  key += parsed.prompt;
  key += '\x1E';
  key += text::join(parsed.labels, "\x1F");
  return "askq-" + platform::hash::djb2Hex(key);
}

std::optional<CursorAskQuestionTranscript::Pending> extractAskQuestion(const Json& row, std::string_view line) {
  const Json* message = json::getObject(row, "message");
  if (!message) return std::nullopt;
  const Json* content = rows::objectList(*message, "content");
  if (!content) return std::nullopt;
  // Backwards, so the last qualifying call in the row wins.
  for (auto it = content->rbegin(); it != content->rend(); ++it) {
    const Json& item = *it;
    if (json::getString(item, "type") != "tool_use") continue;
    const std::string name = rows::lowerString(item, "name");
    // The name is lower-cased and matched by suffix, so "mcp_askQuestion" also qualifies.
    if (!name.ends_with("askquestion") && !name.ends_with("ask_question")) continue;
    const Json* input = json::getObject(item, "input");
    if (!input) continue;
    auto parsed = parseInput(*input);
    // A call whose input gives no question falls through to the next call back in the same row.
    if (!parsed) continue;
    std::optional<std::string> id = rows::nonEmpty(item, "id");
    return CursorAskQuestionTranscript::Pending{id ? *id : syntheticId(*parsed, line), std::move(parsed->prompt),
                                               std::move(parsed->labels)};
  }
  return std::nullopt;
}

std::optional<std::string> plainText(const Json* content) {
  if (!content) return std::nullopt;
  if (content->is_string()) return rows::nonEmpty(content);
  if (!rows::isObjectList(*content)) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& item : *content) {
    if (json::getString(item, "type") != "text") continue;
    if (auto t = rows::nonEmpty(item, "text")) parts.push_back(std::move(*t));
  }
  if (parts.empty()) return std::nullopt;
  return text::join(parts, "\n");
}

// Bare acknowledgements, compared trimmed and lower-cased, do not answer the question, so a user
// typing "Yes" leaves the call pending.
bool isContinueOnly(std::string_view s) {
  const std::string t = text::lower(text::trim(s));
  return t == "继续" || t == "continue" || t == "resume" || t == "y" || t == "yes";
}

bool userRowCountsAsReply(const Json& row) {
  const Json* message = json::getObject(row, "message");
  if (!message) return false;
  const Json* content = member(*message, "content");
  if (!content) return false;
  // A list made only of tool results is tool output, not something the user wrote.
  if (content->is_array() && !content->empty() && rows::isObjectList(*content)) {
    const bool onlyResults = std::all_of(content->begin(), content->end(), [](const Json& item) {
      return json::getString(item, "type") == "tool_result";
    });
    if (onlyResults) return false;
    auto t = plainText(content);
    return !t || !isContinueOnly(*t);  // an image without text is a reply
  }
  // String content counts unless it is only an acknowledgement.
  if (auto t = rows::nonEmpty(content)) return !isContinueOnly(*t);
  return false;
}

bool assistantHasMeaningfulContent(const Json& row) {
  const Json* message = json::getObject(row, "message");
  if (!message) return false;
  const Json* content = member(*message, "content");
  if (!content) return false;
  if (content->is_array() && !content->empty() && rows::isObjectList(*content)) {
    return std::any_of(content->begin(), content->end(), [](const Json& item) {
      auto type = json::getString(item, "type");
      return type == "tool_use" || (type == "text" && rows::nonEmpty(item, "text"));
    });
  }
  return rows::nonEmpty(content).has_value();
}

// "type" is preferred to "role" when both are present.
std::string rowKind(const Json& row) {
  if (auto t = json::getString(row, "type")) return text::lower(*t);
  return rows::lowerString(row, "role");
}

}  // namespace

std::optional<CursorAskQuestionTranscript::Pending> CursorAskQuestionTranscript::pending(
    const std::optional<std::string>& path, std::int64_t maxTailLines) {
  auto lines = rows::tailLines(path, maxTailLines);
  return lines ? pending(*lines) : std::nullopt;
}

std::optional<CursorAskQuestionTranscript::Pending> CursorAskQuestionTranscript::pending(
    const std::vector<std::string>& lines) {
  try {
    bool userReplied = false;
    bool assistantSpoke = false;
    // Newest first, so the flags already describe everything after a call when that call is
    // reached. For example, with rows [call, user "continue", assistant "done"], the assistant row
    // sets assistantSpoke, the user row sets nothing, and the call then returns nothing.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      auto row = rows::parseRow(*it);
      if (!row) continue;
      const std::string kind = rowKind(*row);
      if (kind == "user") {
        if (userRowCountsAsReply(*row)) userReplied = true;
      } else if (kind == "assistant") {
        if (auto call = extractAskQuestion(*row, *it)) {
          // Only the newest call is judged; once it is answered, older calls are not searched.
          if (userReplied || assistantSpoke) return std::nullopt;
          return call;
        }
        if (assistantHasMeaningfulContent(*row)) assistantSpoke = true;
      }
    }
  } catch (...) {
  }
  return std::nullopt;
}

bool CursorAskQuestionTranscript::injectionStillWarranted(const std::optional<std::string>& path) {
  // Without a transcript to check, injection stays warranted.
  if (!path || path->empty()) return true;
  auto lines = rows::tailLines(path, 200);
  return lines && pending(*lines).has_value();
}

}  // namespace flarepost
