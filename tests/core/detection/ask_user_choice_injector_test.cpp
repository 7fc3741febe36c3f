#include "core/detection/ask_user_choice_injector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_full.h"
#include "tests/support/test_support.h"

namespace ask_user_choice_injector_test {

namespace inj = flarepost::AskUserChoiceInjector;
using inj::Options;
using platform::json::Json;

namespace {

const std::string kSkip = "【SKIP】用户拒绝回答此题，暂不处理。";
const Options kLettered = {"A — 直接改配置文件", "B — 新增一个命令行开关"};

std::filesystem::path handMade(std::string_view name) {
  return testsupport::fixture("hand-made") / name;
}

std::filesystem::path onlyFileIn(const std::filesystem::path& dir) {
  std::filesystem::path found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) found = e.path();
  return found;
}

// The lines of a file up to and including the first that contains marker.
std::string linesThrough(const std::filesystem::path& path, std::string_view marker) {
  std::string all = testsupport::readFile(path);
  auto at = all.find(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  auto end = all.find('\n', at);
  return all.substr(0, end == std::string::npos ? all.size() : end + 1);
}

}  // namespace

TEST(AskUserChoiceInjector, NumbersForTerminalsLettersForEditorChats) {
  struct Case {
    const char* choice;
    std::optional<std::string_view> host;
    const char* expected;
  };
  const Case cases[] = {
      {"B — 新增一个命令行开关", std::nullopt, "2"},
      {" B ", "claude", "2"},
      {"B — 新增一个命令行开关（推荐）", "codex", "2"},
      {"A", "cursor-cli", "1"},
      {"B — 新增一个命令行开关", "cursor", "B"},
      {"b", "CURSOR", "B"},
      {"B — 新增一个命令行开关（推荐）", "VSCode", "B"},
      {"A — 直接改配置文件", "vscode", "A"},
      {"输入回答", "claude", "输入回答"},
      {"随便写点别的", "claude", "随便写点别的"},
      {"  随便写点别的\n", "cursor", "随便写点别的"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inj::injectText(c.choice, kLettered, c.host), c.expected) << c.choice << " @" << c.host.value_or("-");
  }
  EXPECT_EQ(inj::cmuxKeystrokes("B", kLettered), "2");
  EXPECT_EQ(inj::cmuxKeystrokes("输入回答", kLettered), "输入回答");
}

TEST(AskUserChoiceInjector, ExactMatchBeatsPrefix) {
  const Options yes = {"Yes", "Yes, and don't ask again", "No"};
  EXPECT_EQ(inj::cmuxKeystrokes("Yes, and don't ask again", yes), "2");
  EXPECT_EQ(inj::cmuxKeystrokes("Yes", yes), "1");
  EXPECT_EQ(inj::cmuxKeystrokes("Yes please", yes), "1");
  EXPECT_EQ(inj::prosePromptReply("Yes, and don't ask again", yes), "我选择：Yes, and don't ask again。请按这个选项继续。");
  // A short label equal to the choice also beats an earlier option's prefix.
  const Options labels = {"Run — once", "Run tests — all of them"};
  EXPECT_EQ(inj::cmuxKeystrokes("Run tests", labels), "2");
  EXPECT_EQ(inj::cmuxKeystrokes("Run tests now", labels), "1");
  EXPECT_EQ(inj::cmuxKeystrokes("Run tests — all of them", labels), "2");
  // Matching is exact in case; an empty label matches nothing.
  EXPECT_EQ(inj::cmuxKeystrokes("yes", yes), "yes");
  EXPECT_EQ(inj::cmuxKeystrokes("anything", Options{" — no label", "Other"}), "anything");
}

TEST(AskUserChoiceInjector, LeadingLetterOnlyForLettersAndOfferedOptions) {
  const Options marked = {"A) 直接改配置文件", "B. 新增开关", "C（推荐）保持现状", "d 小写"};
  struct Case {
    const char* choice;
    const Options& options;
    const char* expected;
  };
  const Options unmarked = {"直接改配置文件", "新增开关"};
  const Case cases[] = {
      {"c", marked, "C"},
      {"B. 新增开关", marked, "B"},
      {"C（推荐）保持现状", marked, "C"},
      // A letter followed by a space is a word, not a marker.
      {"d 小写", marked, "d 小写"},
      {"A) 直接改配置文件 — 最快", marked, "A"},
      // A typed sentence reaches the agent whole.
      {"I would rather keep it as it is", marked, "I would rather keep it as it is"},
      {"A. I changed my mind, do both", marked, "A. I changed my mind, do both"},
      // An offered option without a letter marker is sent as the choice.
      {"新增开关", unmarked, "新增开关"},
      {"x", unmarked, "X"},
  };
  for (const auto& c : cases) EXPECT_EQ(inj::cursorChatReply(c.choice, c.options), c.expected) << c.choice;
  // A matched option that begins with a one-letter word is sent as text.
  EXPECT_EQ(inj::cursorChatReply("I agree", Options{"I agree — go on", "No"}), "I agree");
  // The first matching option without a marker gives way to a later matching one with a marker.
  EXPECT_EQ(inj::cursorChatReply("Go", Options{"Go — now", "Go later", "Go"}), "Go");
  EXPECT_EQ(inj::cursorChatReply("Go later", Options{"Go — now", "B) Go later"}), "Go later");
}

// Cursor reads a lone letter as the option with that letter: only an explicit marker
// on the offered option, or a choice that is one letter, may become a letter.
TEST(AskUserChoiceInjector, CursorLettersOnlyFromExplicitMarkers) {
  struct Case {
    const char* choice;
    Options options;
    const char* expected;
  };
  const Case cases[] = {
      {"A new branch", {"Use the current branch", "A new branch"}, "A new branch"},
      {"I disagree", {"I agree", "I disagree"}, "I disagree"},
      {"I agree", {"I agree", "I disagree"}, "I agree"},
      {"a new file", {"a new file", "an old file"}, "a new file"},
      {"A) Keep it", {"A) Keep it", "B) Drop it"}, "A"},
      {"B. Drop it", {"A. Keep it", "B. Drop it"}, "B"},
      {"B（推荐）删除", {"A（旧）保留", "B（推荐）删除"}, "B"},
      {"B — Drop it", {"A — Keep it", "B — Drop it"}, "B"},
      {"B: Drop it", {"A: Keep it", "B: Drop it"}, "B"},
      {"B：删除", {"A：保留", "B：删除"}, "B"},
      {"B", {"A) Keep it", "B) Drop it"}, "B"},
      {"b", {"Keep it", "Drop it"}, "B"},
      // The short label before " — " selects the marked option.
      {"B) Drop it", {"A) Keep it — safe", "B) Drop it — fast"}, "B"},
      // Not offered: the typed text, even when it looks marked.
      {"C) Something else", {"A) Keep it", "B) Drop it"}, "C) Something else"},
      {"I think both", {"I agree", "I disagree"}, "I think both"},
  };
  for (const auto& c : cases) EXPECT_EQ(inj::cursorChatReply(c.choice, c.options), c.expected) << c.choice;
}

TEST(AskUserChoiceInjector, ReplyTextAndProse) {
  EXPECT_EQ(inj::replyText("SKIP", kLettered, "claude", false), kSkip);
  EXPECT_EQ(inj::replyText(" 【SKIP】 later ", std::nullopt, std::nullopt, true), kSkip);
  EXPECT_EQ(inj::prosePromptReply("SKIP", kLettered), kSkip);
  // The other operations treat a skip as ordinary text.
  EXPECT_EQ(inj::injectText("SKIP", kLettered, "claude"), "SKIP");
  EXPECT_EQ(inj::cursorChatReply("SKIP", kLettered), "SKIP");
  EXPECT_EQ(inj::cmuxKeystrokes("SKIP", kLettered), "SKIP");

  EXPECT_EQ(inj::replyText("B", kLettered, "cursor", true), "我选择：B — 新增一个命令行开关。请按这个选项继续。");
  EXPECT_EQ(inj::replyText("都不要", std::nullopt, "cursor", true), "我选择：都不要。请按这个选项继续。");
  EXPECT_EQ(inj::replyText("B", kLettered, "cursor", false), "B");
  EXPECT_EQ(inj::replyText("B", kLettered, "claude", false), "2");
  EXPECT_EQ(inj::replyText("  B  ", std::nullopt, "claude", false), "B");
  EXPECT_EQ(inj::replyText("", std::nullopt, std::nullopt, false), "");
}

TEST(AskUserChoiceInjector, ControlCharactersNeverReachTheTerminal) {
  const std::string evil = "rm -rf ~\x1b[31m\rdone\n\x1b]0;title\x07\x03\x7f";
  EXPECT_EQ(inj::replyText(evil, std::nullopt, "claude", false), "rm -rf ~ done");
  EXPECT_EQ(inj::cmuxKeystrokes(evil, kLettered), "rm -rf ~ done");
  EXPECT_EQ(inj::cursorChatReply("line one\nline two", kLettered), "line one line two");
  EXPECT_EQ(inj::prosePromptReply("x\x1b[2J", {"x\n\x1b[1mbold\x1b[0m"}), "我选择：x。请按这个选项继续。");
  // Options are compared after the same cleaning, so an echoed option still matches.
  const Options multiline = {"Keep\nas is", "Change"};
  EXPECT_EQ(inj::cmuxKeystrokes("Keep\nas is", multiline), "1");
  EXPECT_EQ(inj::prosePromptReply("Keep\nas is", multiline), "我选择：Keep as is。请按这个选项继续。");
}

TEST(AskUserChoiceInjector, InjectionStillWarrantedAsksEachReader) {
  testsupport::TempDir dir;
  EXPECT_TRUE(inj::injectionStillWarranted(std::nullopt));
  EXPECT_TRUE(inj::injectionStillWarranted(std::string()));
  EXPECT_FALSE(inj::injectionStillWarranted((dir / "missing.jsonl").string()));

  // Claude Code: a structured question without its answer, then the whole answered run.
  auto askRun = onlyFileIn(testsupport::fixture("claude-code/ask-user-question/transcripts"));
  auto open = dir.write("ask-open.jsonl", linesThrough(askRun, "\"type\":\"tool_use\",\"id\":\"toolu_"));
  EXPECT_TRUE(inj::injectionStillWarranted(open.string()));
  EXPECT_FALSE(inj::injectionStillWarranted(askRun.string()));

  // A plan waiting for approval.
  Json plan = {{"type", "assistant"},
               {"message",
                {{"role", "assistant"},
                 {"content", Json::array({{{"type", "tool_use"}, {"id", "p1"}, {"name", "ExitPlanMode"},
                                           {"input", {{"plan", "1. Do it"}}}}})},
                 {"stop_reason", "tool_use"}}}};
  auto planFile = dir.write("plan.jsonl", testsupport::readFile(askRun) + plan.dump() + "\n");
  EXPECT_TRUE(inj::injectionStillWarranted(planFile.string()));

  // Cursor's AskQuestion call, and Codex's request for user input, open and answered.
  EXPECT_TRUE(inj::injectionStillWarranted(handMade("cursor-agent-transcript.jsonl").string()));
  auto codex = handMade("codex-request-user-input.jsonl");
  EXPECT_TRUE(inj::injectionStillWarranted(codex.string()));
  Json output = {{"type", "response_item"},
                 {"payload", {{"type", "function_call_output"}, {"call_id", "call_rui_0001"}, {"output", "{}"}}}};
  auto answered = dir.write("codex-answered.jsonl", testsupport::readFile(codex) + output.dump() + "\n");
  EXPECT_FALSE(inj::injectionStillWarranted(answered.string()));

  // A question written as prose, and the same after the user answered it.
  auto prose = onlyFileIn(testsupport::fixture("claude-code/permission-request/transcripts"));
  EXPECT_TRUE(inj::injectionStillWarranted(prose.string()));
  Json reply = {{"type", "user"}, {"message", {{"role", "user"}, {"content", "Alpha"}}}};
  auto replied = dir.write("prose-answered.jsonl", testsupport::readFile(prose) + reply.dump() + "\n");
  EXPECT_FALSE(inj::injectionStillWarranted(replied.string()));
}

}  // namespace ask_user_choice_injector_test
