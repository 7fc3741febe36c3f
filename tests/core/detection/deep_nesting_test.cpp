// Rows nested far deeper than any real transcript must read as malformed rows, not
// overflow the stack when the parsed value is later copied or written back.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <optional>
#include <string>

#include "core/detection/ask_user_question_transcript.h"
#include "core/detection/codex_user_input_transcript.h"
#include "core/detection/cursor_ask_question_transcript.h"
#include "core/detection/exit_plan_mode_transcript.h"
#include "core/detection/hook_error_detector.h"
#include "core/detection/pending_prose_question.h"
#include "core/foundation/transcript_inspector.h"
#include "tests/support/test_support.h"

namespace deep_nesting_test {

using namespace flarepost;

std::string brackets(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string claudeCall(const std::string& id, const std::string& name, const std::string& input) {
  return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":")" + id +
         R"(","name":")" + name + R"(","input":)" + input + "}]}}";
}

// Secondary threads commonly get 512 KiB stacks (macOS); readers run on one here so
// that a deep recursion fails in a release build too.
void onSmallStack(const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

template <class T>
std::string describe(const std::optional<T>& v) {
  return v ? "some" : "none";
}

struct Reader {
  const char* name;
  std::string base;                                   // rows before the bad one
  std::function<std::string(std::size_t)> badRow;     // a row of this reader's shape nested so deep
  std::function<std::string(const std::string&)> read;  // the reader over a file, summarised
};

std::vector<Reader> readers() {
  const std::string codexFixture = testsupport::fixtureText("hand-made/codex-request-user-input.jsonl");
  std::string codexOpen;  // through the unanswered call
  std::size_t pos = 0;
  for (int n = 0; n < 4; ++n) pos = codexFixture.find('\n', pos) + 1;
  codexOpen = codexFixture.substr(0, pos);
  return {
      {"ExitPlanMode", claudeCall("A", "ExitPlanMode", R"({"plan":"# Old"})") + "\n",
       [](std::size_t d) { return claudeCall("B", "ExitPlanMode", R"({"plan":"# New","x":)" + brackets(d) + "}"); },
       [](const std::string& p) {
         auto r = ExitPlanModeTranscript::pending(p, 200);
         return r ? r->toolUseId + "|" + r->title + "|" + r->toolInputJSON.value_or("") : "none";
       }},
      {"AskUserQuestion",
       claudeCall("A", "AskUserQuestion", R"({"questions":[{"question":"Q?","header":"H","options":[{"label":"a"}]}]})") +
           "\n",
       [](std::size_t d) {
         return claudeCall("B", "AskUserQuestion",
                           R"({"questions":[{"question":"Q?","header":"H","options":[{"label":"a"}]}],"x":)" +
                               brackets(d) + "}");
       },
       [](const std::string& p) {
         auto r = AskUserQuestionTranscript::pending(p, 200);
         return r ? r->toolUseId : "none";
       }},
      {"Cursor AskQuestion", testsupport::fixtureText("hand-made/cursor-agent-transcript.jsonl"),
       [](std::size_t d) {
         return R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"AskQuestion","input":{"questions":[{"prompt":"Deep?","options":[{"id":"a","label":"A"}]}],"x":)" +
                brackets(d) + "}}]}}";
       },
       [](const std::string& p) {
         auto r = CursorAskQuestionTranscript::pending(p, 200);
         return r ? r->toolUseId + "|" + r->prompt : "none";
       }},
      {"Codex request_user_input, nested row", codexOpen,
       [](std::size_t d) {
         return R"({"type":"response_item","payload":{"type":"function_call","name":"request_user_input","call_id":"deep","arguments":{"questions":[{"question":"Q?","options":["a"]}],"x":)" +
                brackets(d) + "}}}";
       },
       [](const std::string& p) {
         auto r = CodexUserInputTranscript::pending(p);
         return r ? r->callId : "none";
       }},
      {"Codex request_user_input, nested arguments text", codexOpen,
       [](std::size_t d) {
         return R"({"type":"response_item","payload":{"type":"function_call","name":"request_user_input","call_id":"deep","arguments":"{\"questions\":[{\"question\":\"Q?\",\"options\":[\"a\"]}],\"x\":)" +
                brackets(d) + "}\"}}";
       },
       [](const std::string& p) {
         auto r = CodexUserInputTranscript::pending(p);
         return r ? r->callId : "none";
       }},
      {"hook error transcript", claudeCall("A", "Bash", "{}") + "\n",
       [](std::size_t d) {
         return R"({"type":"assistant","isApiErrorMessage":true,"error":"x","message":{"content":[{"type":"text","text":"API Error: 500"}],"x":)" +
                brackets(d) + "}}";
       },
       [](const std::string& p) { return describe(HookErrorDetector::confirmedTranscriptFailure(p)); }},
      {"prose question", R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Which one?\n1. A\n2. B"}]}})" "\n",
       [](std::size_t d) {
         return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Pick?\n1. X\n2. Y"}],"x":)" +
                brackets(d) + "}}";
       },
       [](const std::string& p) { return MultiChoicePromptDetector::pendingUserReply(p, 200).value_or("none"); }},
      {"turn state", R"({"type":"assistant","message":{"role":"assistant","stop_reason":"end_turn","content":[]}})" "\n",
       [](std::size_t d) {
         return R"({"type":"user","message":{"role":"user","content":"[Request interrupted by user]"},"x":)" +
                brackets(d) + "}";
       },
       [](const std::string& p) {
         return std::to_string(static_cast<int>(TranscriptInspector::lastTurnState(p, 200)));
       }},
  };
}

TEST(DeepNesting, TranscriptRowsNestedTooDeepReadAsMalformedRows) {
  testsupport::TempDir dir;
  for (const Reader& r : readers()) {
    const std::string malformed = r.read(dir.write("malformed.jsonl", r.base + "{\"type\":\"assistant\",\n"));
    for (std::size_t depth : {129, 100'000}) {
      const std::string row = r.badRow(depth);
      ASSERT_LT(row.size(), 256u * 1024) << "inside the tail window";
      const auto path = dir.write("deep.jsonl", r.base + row + "\n");
      std::string got;
      onSmallStack([&] { got = r.read(path); });
      EXPECT_EQ(got, malformed) << r.name << ", depth " << depth;
    }
  }
}

TEST(DeepNesting, RowsAtTheBoundStillCount) {
  // 128 levels in all: the row, its message, content list, item and input leave 123 for the extra value.
  testsupport::TempDir dir;
  const std::string row = claudeCall("B", "ExitPlanMode", R"({"plan":"# New","x":)" + brackets(123) + "}");
  auto p = ExitPlanModeTranscript::pending(dir.write("t.jsonl", row + "\n"), 200);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->toolUseId, "B");
  EXPECT_EQ(ExitPlanModeTranscript::pending(
                dir.write("t.jsonl", claudeCall("B", "ExitPlanMode", R"({"plan":"# New","x":)" + brackets(124) + "}")),
                200),
            std::nullopt);
}

}  // namespace deep_nesting_test
