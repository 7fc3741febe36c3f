#pragma once
// Reading of agent transcript rows (one JSON object per line) shared by the
// pending-question readers.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace flarepost::transcript_rows {

using Json = platform::json::Json;

// The custom-answer option that always follows a structured question's options.
inline constexpr std::string_view kCustomAnswerOption = "输入回答";

// The line trimmed and parsed; nullopt for blank lines, bad JSON and non-objects.
std::optional<Json> parseRow(std::string_view line);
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
// character or the Kelvin sign (which lower-cases to "k"); such rows must be parsed.
bool hasSignificantEscape(std::string_view rawJson);
// True when the raw JSON may hold a text whose letters and digits, lower-cased, are
// exactly `word` (lower-case ASCII letters): the letters appear in order, with only
// other characters and backslash escapes between them.
bool mayHoldLooseWord(std::string_view rawJson, std::string_view word);

// Adds the tool_use_id of every "tool_result" item of a user row's message content.
void collectToolResultIds(const Json& row, std::set<std::string>& answered);

// Feeds every line of the file at path to `feed`. False when the file cannot be read
// or a line is not valid UTF-8 (the whole read then counts as failed).
bool feedValidLines(const std::string& path, const std::function<void(std::string_view)>& feed);

// "label — description", the description cut to 57 characters and "…" beyond 60.
std::string optionDisplayText(std::string_view label, const std::optional<std::string>& description);

}  // namespace flarepost::transcript_rows
