/*
 * Tests ClaudePlanHookOutput, which turns a user's choice on a Claude plan prompt into a Mode. The
 * same Mode then drives the confirm labels, the key typed into the terminal, a raw value that
 * round-trips, and the single-line JSON a PermissionRequest hook returns. The tests pin the
 * text-to-mode rules, the key for each option, and the allow or deny payload for each mode.
 */
#include "core/detection/claude_plan_hook_output.h"

#include <gtest/gtest.h>

#include "platform/json_full.h"

namespace flarepost {
namespace claude_plan_hook_output_test {

using Json = platform::json::Json;
using Mode = ClaudePlanHookOutput::Mode;

// Matching is case-insensitive and ignores surrounding space. Bypass wording and manual-approve
// wording select their modes, and "Tell Claude" or "Other" selects feedback. Blank input and plain
// approvals such as "Allow" stay manual, and other free text is feedback.
TEST(ClaudePlanHookOutput, ModeForChoice) {
  const struct {
    std::string choice;
    Mode want;
  } cases[] = {
      {"Yes, manually approve edits", Mode::acceptEdits},
      {"  YES, AND BYPASS PERMISSIONS \n", Mode::bypassPermissions},
      {"please bypass permissions", Mode::bypassPermissions},
      {"I will manually approve", Mode::acceptEdits},
      {"Tell Claude what to change", Mode::feedback},
      {"tell claude to stop", Mode::feedback},
      {"其他", Mode::feedback},
      {"Other", Mode::feedback},
      {"yes please", Mode::manual},
      {"Allow", Mode::manual},
      {"manual", Mode::manual},
      {"", Mode::manual},
      {"   ", Mode::manual},
      {"use a smaller diff", Mode::feedback},
  };
  for (const auto& c : cases) EXPECT_EQ(ClaudePlanHookOutput::mode(c.choice), c.want) << c.choice;
}

TEST(ClaudePlanHookOutput, LabelsKeysAndRawValues) {
  EXPECT_EQ(ClaudePlanHookOutput::confirmOptions[0], "Yes, and bypass permissions");
  EXPECT_EQ(ClaudePlanHookOutput::confirmOptions[1], "Yes, manually approve edits");
  EXPECT_EQ(ClaudePlanHookOutput::confirmOptions[2], "Tell Claude what to change");
  // Keys are the 1-based positions in confirmOptions; manual and acceptEdits share "2".
  EXPECT_EQ(ClaudePlanHookOutput::tuiInjectText(Mode::manual), "2");
  EXPECT_EQ(ClaudePlanHookOutput::tuiInjectText(Mode::acceptEdits), "2");
  EXPECT_EQ(ClaudePlanHookOutput::tuiInjectText(Mode::bypassPermissions), "1");
  EXPECT_EQ(ClaudePlanHookOutput::tuiInjectText(Mode::feedback), "3");
  for (Mode m : {Mode::manual, Mode::acceptEdits, Mode::bypassPermissions, Mode::feedback})
    EXPECT_EQ(ClaudePlanHookOutput::modeFromRawValue(ClaudePlanHookOutput::rawValue(m)), m);
  // modeFromRawValue is case-sensitive, so a capitalised value is rejected.
  EXPECT_EQ(ClaudePlanHookOutput::modeFromRawValue("AcceptEdits"), std::nullopt);
}

TEST(ClaudePlanHookOutput, ResponseJsonTable) {
  const std::string input = R"({"plan":"# P","n":1})";
  const Json in = Json::parse(input);
  // Every response sits under hookSpecificOutput with hookEventName PermissionRequest.
  auto wrap = [](const Json& decision) {
    return Json{{"hookSpecificOutput", {{"hookEventName", "PermissionRequest"}, {"decision", decision}}}};
  };
  // Mode changes are sent as one setMode permission update scoped to the session.
  auto setMode = [](const char* m) {
    return Json::array({{{"type", "setMode"}, {"mode", m}, {"destination", "session"}}});
  };
  const struct {
    const char* name;
    Mode mode;
    std::optional<std::string> toolInput;
    std::optional<std::string> feedback;
    Json want;
  } cases[] = {
      {"manual", Mode::manual, input, std::nullopt, wrap({{"behavior", "allow"}, {"updatedInput", in}})},
      {"accept edits", Mode::acceptEdits, input, std::nullopt,
       wrap({{"behavior", "allow"}, {"updatedInput", in}, {"updatedPermissions", setMode("acceptEdits")}})},
      {"bypass", Mode::bypassPermissions, input, std::nullopt,
       wrap({{"behavior", "allow"}, {"updatedInput", in}, {"updatedPermissions", setMode("bypassPermissions")}})},
      {"input not JSON", Mode::manual, "not json", std::nullopt,
       wrap({{"behavior", "allow"}, {"updatedInput", Json::object()}})},
      {"input a JSON list", Mode::manual, "[1,2]", std::nullopt,
       wrap({{"behavior", "allow"}, {"updatedInput", Json::object()}})},
      {"no input", Mode::manual, std::nullopt, std::nullopt,
       wrap({{"behavior", "allow"}, {"updatedInput", Json::object()}})},
      {"feedback text trimmed", Mode::feedback, input, "  smaller steps \n",
       wrap({{"behavior", "deny"}, {"message", "smaller steps"}})},
      {"feedback absent", Mode::feedback, input, std::nullopt,
       wrap({{"behavior", "deny"}, {"message", "User requested changes"}})},
      {"feedback blank", Mode::feedback, input, "  ", wrap({{"behavior", "deny"}, {"message", "User requested changes"}})},
      {"feedback is the label", Mode::feedback, input, "TELL CLAUDE WHAT TO CHANGE",
       wrap({{"behavior", "deny"}, {"message", "User requested changes"}})},
  };
  for (const auto& c : cases) {
    const std::string out = ClaudePlanHookOutput::responseJSON(c.mode, c.toolInput, c.feedback);
    EXPECT_EQ(Json::parse(out), c.want) << c.name;
    // The response must fit on one line.
    EXPECT_EQ(out.find('\n'), std::string::npos) << c.name;
  }
}

}  // namespace claude_plan_hook_output_test
}  // namespace flarepost
