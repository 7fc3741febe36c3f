/*
 * Finds Claude Code's newest plan-exit tool call that has no result after it. It hands the lines
 * to rows::newestUnansweredCall and passes extractExitPlanMode as the per-row extractor. That
 * extractor turns a matching call into a Pending holding the id, the plan text, a title and the
 * compact input.
 */
#include "core/detection/exit_plan_mode_transcript.h"

#include <set>
#include <string_view>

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

// Only spaces and tabs are stripped, unlike text::trim.
std::string_view trimSpacesAndTabs(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Uses the first level-1 to level-3 heading that has text. "## " with nothing after it is skipped,
// and "#### Deep" matches no prefix, so "#### Deep\n# Top" gives "Top".
std::string planTitle(std::string_view content) {
  for (const std::string& raw : text::split(content, '\n')) {
    const std::string_view line = trimSpacesAndTabs(raw);
    for (std::string_view prefix : {"### ", "## ", "# "}) {
      if (!line.starts_with(prefix)) continue;
      const std::string_view rest = trimSpacesAndTabs(line.substr(prefix.size()));
      if (!rest.empty()) return std::string(rest);
      break;
    }
  }
  return "Plan";
}

std::optional<ExitPlanModeTranscript::Pending> extractExitPlanMode(const Json& row) {
  const Json* message = json::getObject(row, "message");
  if (!message) return std::nullopt;
  const Json* content = rows::objectList(*message, "content");
  if (!content) return std::nullopt;
  for (const auto& item : *content) {
    if (json::getString(item, "type") != "tool_use") continue;
    // The comparison runs on the output of lowerLettersAndDigits, so names that differ only in
    // what that function removes or folds still match.
    if (text::lowerLettersAndDigits(json::getString(item, "name").value_or("")) != "exitplanmode") continue;
    auto id = json::getString(item, "id");
    // A call without an id is skipped, and the next matching call in the row is tried.
    if (!id || id->empty()) continue;
    const Json* inputPtr = json::getObject(item, "input");
    // A missing input becomes an empty object, so the lookups below work and toolInputJSON stays
    // absent.
    const Json input = inputPtr ? *inputPtr : Json::object();
    ExitPlanModeTranscript::Pending p;
    p.toolUseId = *id;
    // "plan" is preferred to "planContent"; with neither, the content is empty and the title falls
    // back to "Plan".
    p.content = rows::nonEmpty(input, "plan").value_or(rows::nonEmpty(input, "planContent").value_or(""));
    auto title = rows::nonEmpty(input, "planTitle");
    p.title = title ? *title : planTitle(p.content);
    if (!input.empty()) p.toolInputJSON = json::compact(input);
    return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ExitPlanModeTranscript::Pending> ExitPlanModeTranscript::pending(const std::optional<std::string>& path,
                                                                               std::int64_t maxTailLines) {
  auto lines = rows::tailLines(path, maxTailLines);
  return lines ? pending(*lines) : std::nullopt;
}

std::optional<ExitPlanModeTranscript::Pending> ExitPlanModeTranscript::pending(const std::vector<std::string>& lines) {
  return rows::newestUnansweredCall(lines, extractExitPlanMode);
}

bool ExitPlanModeTranscript::injectionStillWarranted(const std::optional<std::string>& path) {
  // Unlike the Cursor check, no path means injection is not warranted.
  if (!path || path->empty()) return false;
  auto lines = rows::tailLines(path, 160);
  return lines && pending(*lines).has_value();
}

}  // namespace flarepost
