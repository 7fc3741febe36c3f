#include "platform/json_full.h"
#include "core/control/cursor_cdp_script.h"

#include "platform/text.h"

namespace flarepost::CursorCDPJumpClient {

namespace {

// JSON allows these two separators raw inside strings; older script engines end a
// line at them, so they are always written as escapes.
std::string escapeSeparators(std::string text) {
  text = platform::text::replaceAll(text, "\u2028", "\\u2028");
  return platform::text::replaceAll(text, "\u2029", "\\u2029");
}

}  // namespace

std::string embedJson(const platform::json::Json& value, std::string_view fallback) {
  try {
    return escapeSeparators(value.dump(-1, ' ', false, platform::json::Json::error_handler_t::strict));
  } catch (const std::exception&) {
    return std::string(fallback);
  }
}

std::string embedText(std::string_view text) {
  if (!platform::text::isValidUtf8(text)) return R"([""])";
  return embedJson(platform::json::Json::array({std::string(text)}), R"([""])");
}

}  // namespace flarepost::CursorCDPJumpClient
