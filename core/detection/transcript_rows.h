#pragma once
// Reading of agent transcript rows (one JSON object per line) shared by the
// pending-question readers.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_full.h"
#include "platform/json_line.h"

namespace flarepost::transcript_rows {

using Json = platform::json::Json;

// The custom-answer option that always follows a structured question's options.
inline constexpr std::string_view kCustomAnswerOption = "输入回答";

// The line trimmed and parsed; nullopt for blank lines, bad JSON and non-objects.
std::optional<Json> parseRow(std::string_view line);
// parseRow() of a line of which a reader uses only the parts `shape` names: those parts
// are as parseRow() gives them, the rest may be missing.
std::optional<Json> parseRowShaped(std::string_view line, const platform::json::Shape& shape);
// The text at key, lower-cased; empty when absent or not text.
std::string lowerString(const Json& obj, std::string_view key);
// A text value trimmed of white space and line breaks; nullopt when not text or blank.
std::optional<std::string> nonEmpty(const Json* value);
std::optional<std::string> nonEmpty(const Json& obj, std::string_view key);
// The list at key when every element is an object, else nullptr.
const Json* objectList(const Json& obj, std::string_view key);
bool isObjectList(const Json& value);
// Row prefilters for whole-file readers, so that most rows of a large rollout are
// never parsed. Exact: a row they reject cannot match once parsed.
// True when the raw JSON holds a \uXXXX escape that may spell a printable ASCII
// character, U+0130 or the Kelvin sign (which lower-case to "i" and "k"); such rows
// must be parsed.
bool hasSignificantEscape(std::string_view rawJson);
// True when the raw JSON may hold a text whose letters and digits, lower-cased, are
// exactly `word` (lower-case ASCII letters): the letters appear in order, with only
// other characters and escapes between them. Escapes count as what they spell, and
// U+0130 and the Kelvin sign, raw or escaped, as "i" and "k".
bool mayHoldLooseWord(std::string_view rawJson, std::string_view word);

// Adds the tool_use_id of every "tool_result" item of a user row's message content.
void collectToolResultIds(const Json& row, std::set<std::string>& answered);

// The last lines of the transcript at path (the tail reader's byte window); nullopt when
// no path is given or the file cannot be read.
std::optional<std::vector<std::string>> tailLines(const std::optional<std::string>& path, std::int64_t maxLines);

// Walks Claude Code rows newest first and returns the newest call that `extract` finds in an
// assistant row and that no later user row answered with a tool_result. `extract` returns an
// optional record with a `toolUseId`.
template <class Extract>
auto newestUnansweredCall(const std::vector<std::string>& lines, Extract extract)
    -> decltype(extract(std::declval<const Json&>())) {
  try {
    std::set<std::string> answered;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      auto row = parseRow(*it);
      if (!row) continue;
      const std::string kind = lowerString(*row, "type");
      if (kind == "user") {
        collectToolResultIds(*row, answered);
      } else if (kind == "assistant") {
        auto call = extract(*row);
        if (call && !answered.contains(call->toolUseId)) return call;
      }
    }
  } catch (...) {
  }
  return std::nullopt;
}

// Feeds every valid UTF-8 line of the file at path to `feed`, in file order. A line that is
// not (one a crash cut off mid-character) is passed over and the rest still counts, as Codex
// reads its rollouts. False only when the file cannot be opened or read.
bool feedValidLines(const std::string& path, const std::function<void(std::string_view)>& feed);
// feedValidLines() for readers with a fast parser that checks UTF-8 itself: `fast`
// returns false when it could not read a line (and did nothing with it); such a line
// goes to `slow` when it is valid UTF-8, and is passed over otherwise.
bool feedLines(const std::string& path, const std::function<bool(std::string_view)>& fast,
               const std::function<void(std::string_view)>& slow);

// "label — description", the description cut to 57 characters and "…" beyond 60.
std::string optionDisplayText(std::string_view label, const std::optional<std::string>& description);

}  // namespace flarepost::transcript_rows
