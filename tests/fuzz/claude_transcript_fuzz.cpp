// Claude Code transcript lines, as the readers of its tail see them: pending questions
// and plans, prose questions, API failures and retries, the turn state, and the plan
// hook answer built from a pending plan's input.
#include "core/detection/ask_user_question_transcript.h"
#include "core/detection/claude_plan_hook_output.h"
#include "core/detection/exit_plan_mode_transcript.h"
#include "core/detection/hook_error_detector.h"
#include "core/detection/pending_prose_question.h"
#include "core/foundation/transcript_inspector.h"
#include "platform/json_full.h"
#include "tests/fuzz/fuzz_support.h"

using namespace flarepost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> lines = fuzz_support::lines(fuzz_support::text(data, size));
  (void)AskUserQuestionTranscript::pending(lines);
  if (auto plan = ExitPlanModeTranscript::pending(lines)) {
    for (auto mode : {ClaudePlanHookOutput::Mode::manual, ClaudePlanHookOutput::Mode::feedback}) {
      const std::string reply = ClaudePlanHookOutput::responseJSON(mode, plan->toolInputJSON, "change it");
      FUZZ_CHECK(platform::json::parse(reply).has_value());
    }
  }
  (void)MultiChoicePromptDetector::pendingUserReply(lines);
  (void)MultiChoicePromptDetector::pendingProseUserReply(lines);
  (void)MultiChoicePromptDetector::pendingProseAssistantText(lines);
  (void)HookErrorDetector::internal::currentTerminalApiFailure(lines);
  (void)HookErrorDetector::internal::transcriptTailFailure(lines);
  (void)HookErrorDetector::internal::currentTranscriptApiRetry(lines, 1);
  (void)TranscriptInspector::classify(lines);
  return 0;
}
