#pragma once
// The one way outside text (ids, prompts, answers, paths) enters a page script: as a
// JSON value, never as script text.
#include <string>
#include <string_view>

#include "platform/json.h"

namespace flarepost::CursorCDPJumpClient {

// A one-element JSON array holding text, for a script piece that continues with "[0]".
// U+2028 and U+2029 are escaped as well; text that is not UTF-8 gives [""].
std::string embedText(std::string_view text);
// A compact JSON value for a script that reads it as its input, escaped as above;
// `fallback` when the value cannot be serialised (text that is not UTF-8).
std::string embedJson(const platform::json::Json& value, std::string_view fallback = "null");

}  // namespace flarepost::CursorCDPJumpClient
