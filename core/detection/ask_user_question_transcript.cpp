/*
 * Finds Claude Code's newest unanswered ask-user-question tool call in transcript lines and turns
 * it into questions with display options. extractAskUserQuestion reads one parsed row and returns
 * the first qualifying tool_use item in it, and parseQuestion builds each question.
 * transcript_rows::newestUnansweredCall decides which call still counts as unanswered. The path
 * overloads read the tail first, and injectionStillWarranted answers true when there is no path to
 * check.
 */
#include "core/detection/ask_user_question_transcript.h"

#include <set>

#include "core/detection/transcript_rows.h"
#include "core/foundation/transcript_inspector.h"
#include "platform/json_full.h"
#include "platform/text.h"

namespace flarepost {

namespace {

namespace json = platform::json;
namespace text = platform::text;
namespace rows = transcript_rows;
using Json = json::Json;

// A question without non-empty "question" text is dropped. Options without a label are skipped,
// but the custom-answer option is still appended, so a question with no usable options yields
// exactly one entry.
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
    // The name is compared lowercased, so "AskUserQuestion" and "ask_user_question" both match.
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
    // A call whose questions all fail to parse does not end the scan; the next tool_use item of
    // the same row is tried.
    if (!p.questions.empty()) return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<AskUserQuestionTranscript::Pending> AskUserQuestionTranscript::pending(
    const std::optional<std::string>& path, std::int64_t maxTailLines) {
  auto lines = rows::tailLines(path, maxTailLines);
  return lines ? pending(*lines) : std::nullopt;
}

std::optional<AskUserQuestionTranscript::Pending> AskUserQuestionTranscript::pending(
    const std::vector<std::string>& lines) {
  return rows::newestUnansweredCall(lines, extractAskUserQuestion);
}

bool AskUserQuestionTranscript::injectionStillWarranted(const std::optional<std::string>& path) {
  // With no path there is nothing to check against, so the answer is true; an unreadable tail
  // gives false.
  if (!path || path->empty()) return true;
  auto lines = rows::tailLines(path, 120);
  return lines && pending(*lines).has_value();
}

}  // namespace flarepost
