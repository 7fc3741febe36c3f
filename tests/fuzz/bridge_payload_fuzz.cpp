// Hook payloads as the bridge reads them: whatever an agent (or anyone) sends, reading
// values out of it never fails badly, and the texts made from it for the phone are the
// ones the whole value would give, though they are built within a budget.
#include "cli/bridge_runner.h"
#include "platform/hash.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_support.h"

using flarepost::cli::BridgeRunner;
namespace json = platform::json;

namespace {

const json::Json* member(const json::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::text(data, size);
  const auto parsed = json::parse(input);
  if (!parsed) return 0;
  if (!parsed->is_object()) return 0;
  const json::Json& payload = *parsed;

  const std::string raw = BridgeRunner::rawEventName(payload).value_or("");
  (void)BridgeRunner::conversationId(payload);
  (void)BridgeRunner::workingDirectory(payload);
  (void)BridgeRunner::transcriptPath(payload);
  (void)BridgeRunner::toolName(payload);
  (void)BridgeRunner::isAskUserQuestion(payload);
  (void)BridgeRunner::isCodexRequestUserInputTool(payload);
  (void)BridgeRunner::isCodexWaitingForInput(payload, raw);
  (void)BridgeRunner::isExitPlanMode(payload);

  if (auto questions = BridgeRunner::parseAskUserQuestions(payload)) {
    for (const auto& q : *questions) {
      FUZZ_CHECK(!q.question.empty() && q.question == platform::text::trim(q.question));
      for (const auto& option : q.options) FUZZ_CHECK(!option.label.empty());
    }
  }

  for (std::string_view normalized : {"PermissionRequest", "Notification", "Stop", "PreToolUse", "UserPromptSubmit"}) {
    (void)BridgeRunner::extractTopic(raw, normalized, payload);
    FUZZ_CHECK(!BridgeRunner::blockingTitle("claude", normalized, payload).empty());
    FUZZ_CHECK(!BridgeRunner::blockingOptions(normalized, payload).empty());
    const auto detail = BridgeRunner::blockingDetail(normalized, payload);
    // A tool input without a command or path is shown as the start of its pretty text.
    const json::Json* toolInput = member(payload, "tool_input");
    if (normalized != "Notification" && toolInput && toolInput->is_object() &&
        !BridgeRunner::firstNonEmptyString({member(*toolInput, "command"), member(*toolInput, "file_path"),
                                            member(*toolInput, "path"), member(*toolInput, "url")})) {
      FUZZ_CHECK(detail.has_value());
      // Past its budget only text whose characters are unusually long may show less.
      const std::string whole = json::pretty(*toolInput);
      if (whole.size() <= 16 * 1024) FUZZ_CHECK(*detail == platform::text::cut(whole, 800));
    }
  }

  // The id is the same on every call, and its key is the hash of the whole compact input.
  const std::string id = BridgeRunner::stableId(raw, std::string("conv"), payload, 1700000000);
  FUZZ_CHECK(id == BridgeRunner::stableId(raw, std::string("conv"), payload, 1700000000));
  const json::Json* toolInput = member(payload, "tool_input");
  if (toolInput && !member(payload, "tool_use_id") && !member(payload, "toolUseId"))
    FUZZ_CHECK(id.ends_with("-" + platform::hash::djb2Hex(json::compact(*toolInput))));
  return 0;
}
