#include "core/detection/ask_user_question_transcript.h"

#include <set>

#include "core/detection/transcript_rows.h"
#include "core/foundation/transcript_inspector.h"
#include "platform/json.h"
#include "platform/text.h"

namespace flarepost {

namespace {

namespace json = platform::json;
namespace text = platform::text;
namespace rows = transcript_rows;
using Json = json::Json;

std::optional<AskUserQuestionTranscript::Question> parseQuestion(const Json& q) {
  AskUserQuestionTranscript::Question out;
  auto questionText = rows::nonEmpty(q, "question");
  if (!questionText) return std::nullopt;
  out.text = std::move(*questionText);
  out.header = rows::nonEmpty(q, "header");
  out.multiSelect = json::getBool(q, "multiSelect").value_or(false);
  if (const Json* options = rows::objectList(q, "options")) {
    for (const auto& o : *options) {
      auto label = rows::nonEmpty(o, "label");
      if (!label) continue;
      out.options.push_back(rows::optionDisplayText(*label, rows::nonEmpty(o, "description")));
    }
  }
  out.options.emplace_back(rows::kCustomAnswerOption);
  return out;
}

std::optional<AskUserQuestionTranscript::Pending> extractAskUserQuestion(const Json& row) {
  const Json* message = json::getObject(row, "message");
  if (!message) return std::nullopt;
  const Json* content = rows::objectList(*message, "content");
  if (!content) return std::nullopt;
  for (const auto& item : *content) {
    if (json::getString(item, "type") != "tool_use") continue;
    const std::string name = rows::lowerString(item, "name");
    if (name != "askuserquestion" && name != "ask_user_question") continue;
    auto id = json::getString(item, "id");
    if (!id || id->empty()) continue;
    const Json* input = json::getObject(item, "input");
    if (!input) continue;
    const Json* questions = rows::objectList(*input, "questions");
    if (!questions) continue;
    AskUserQuestionTranscript::Pending p{*id, {}};
    for (const auto& q : *questions)
      if (auto parsed = parseQuestion(q)) p.questions.push_back(std::move(*parsed));
    if (!p.questions.empty()) return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<AskUserQuestionTranscript::Pending> AskUserQuestionTranscript::pending(
    const std::optional<std::string>& path, std::int64_t maxTailLines) {
  if (!path || path->empty()) return std::nullopt;
  auto lines = TranscriptInspector::tailLines(*path, maxTailLines, TranscriptInspector::kTailBytes);
  if (!lines) return std::nullopt;
  return pending(*lines);
}

std::optional<AskUserQuestionTranscript::Pending> AskUserQuestionTranscript::pending(
    const std::vector<std::string>& lines) {
  try {
    std::set<std::string> answered;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      auto row = rows::parseRow(*it);
      if (!row) continue;
      const std::string kind = rows::lowerString(*row, "type");
      if (kind == "user") {
        rows::collectToolResultIds(*row, answered);
      } else if (kind == "assistant") {
        auto call = extractAskUserQuestion(*row);
        if (call && !answered.contains(call->toolUseId)) return call;
      }
    }
  } catch (...) {
  }
  return std::nullopt;
}

bool AskUserQuestionTranscript::injectionStillWarranted(const std::optional<std::string>& path) {
  if (!path || path->empty()) return true;
  auto lines = TranscriptInspector::tailLines(*path, 120, TranscriptInspector::kTailBytes);
  if (!lines) return false;
  return pending(*lines).has_value();
}

}  // namespace flarepost
