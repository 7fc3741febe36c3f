/*
 * Exercises CodexUserInputTranscript, which finds in a rollout the newest well-formed
 * request_user_input function call and parses its questions and options. It reports that call as
 * pending while no function_call_output with the same id follows it. callState separately tells,
 * for any call id, whether the call waits, is answered, is absent, or whether the history cannot
 * be read at all. The path and row-list overloads are checked to agree on the escape cases. The
 * helpers build response_item rows, so each case names only the call id, arguments, tool name and
 * id key it varies.
 */
#include "core/detection/codex_user_input_transcript.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/json_full.h"
#include "tests/support/test_support.h"

namespace flarepost {
namespace codex_user_input_transcript_test {

using Json = platform::json::Json;
using Lines = std::vector<std::string>;
using Option = CodexUserInputTranscript::Option;
using Question = CodexUserInputTranscript::Question;

// The same captured rollout; it holds a shell call and its output and no user-input request.
const char* kRealRollout =
    "codex/permission-request/transcripts/rollout-2026-12-14T08-31-28-01a273ad-9f8b-7762-b8b5-94c0fc5e41d2.jsonl";

std::filesystem::path handMade(const char* name) {
  return testsupport::fixture("hand-made") / name;
}

// Wraps a payload in a response_item row with a fixed timestamp, serialised to one line.
std::string row(const Json& payload) {
  return Json{{"timestamp", "2026-12-14T09:00:00.000Z"}, {"type", "response_item"}, {"payload", payload}}.dump();
}

// A well-formed request: one question with two plain-text options.
Json questionsArgs(const std::string& text = "Pick?") {
  return Json{{"questions", Json::array({{{"question", text}, {"options", Json::array({"A", "B"})}}})}};
}

// Builds a function_call row with the arguments given as a JSON value; name and idKey let cases
// vary the tool name and the key that holds the id.
std::string call(const std::string& id, const Json& args, const std::string& name = "request_user_input",
                 const char* idKey = "call_id") {
  return row(Json{{"type", "function_call"}, {"name", name}, {idKey, id}, {"arguments", args}});
}
// The same call with its arguments serialised into a JSON string, the other form the reader
// accepts.
std::string callText(const std::string& id, const Json& args) { return call(id, args.dump()); }
// Builds the function_call_output row that answers `id`, under the chosen id key.
std::string output(const std::string& id, const char* idKey = "call_id") {
  return row(Json{{"type", "function_call_output"}, {idKey, id}, {"output", "{}"}});
}

TEST(CodexUserInputTranscript, HandMadeRolloutAndTheRealOne) {
  const std::string path = handMade("codex-request-user-input.jsonl").string();
  const auto p = CodexUserInputTranscript::pending(path);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->callId, "call_rui_0001");
  ASSERT_EQ(p->questions.size(), 1u);
  const Question& q = p->questions[0];
  EXPECT_EQ(q.id, "approach");
  EXPECT_EQ(q.header, "方案");
  EXPECT_EQ(q.text, "Which refactor should I plan?");
  // Each option renders as its label, an em dash and its description; a long description is cut
  // and ends with an ellipsis, and the entry 输入回答 comes last.
  EXPECT_EQ(q.displayOptions(),
            (Lines{"Extract module \u2014 Move the parser into its own module (Recommended)",
                   "Inline helpers \u2014 Keep one file, fold the small helpers into their callers \u2026",
                   "输入回答"}));
  EXPECT_TRUE(CodexUserInputTranscript::injectionStillWarranted(path));

  // Answered: the output row that Codex writes after the call.
  testsupport::TempDir dir;
  // Appending the matching output after the call answers it, so nothing is left pending.
  const auto answered = dir.write("answered.jsonl", testsupport::readFile(path) + output("call_rui_0001") + "\n");
  EXPECT_EQ(CodexUserInputTranscript::pending(answered.string()), std::nullopt);

  // The captured rollout has only a shell call and its output.
  EXPECT_EQ(CodexUserInputTranscript::pending(testsupport::fixture(kRealRollout).string()), std::nullopt);
  // Appended to the real rollout, a request in the same shape is found.
  const auto grown = dir.write("grown.jsonl", testsupport::fixtureText(kRealRollout) + callText("call_x", questionsArgs()) + "\n");
  // The appended call is found behind the real rollout's other rows.
  EXPECT_EQ(CodexUserInputTranscript::pending(grown.string())->callId, "call_x");
}

TEST(CodexUserInputTranscript, OutputsPairWithRequests) {
  const std::string a = call("A", questionsArgs("a?"));
  const std::string b = call("B", questionsArgs("b?"));
  // The output's id must equal the call's; an output for another id leaves A pending.
  EXPECT_EQ(CodexUserInputTranscript::pending(Lines{a, output("A")}), std::nullopt);
  EXPECT_EQ(CodexUserInputTranscript::pending(Lines{a, output("other")})->callId, "A");
  // An output written before the request does not answer it for pending; only outputs after the
  // call pair with it.
  EXPECT_EQ(CodexUserInputTranscript::pending(Lines{output("A"), a})->callId, "A") << "output before the request";
  // pending looks only at the newest valid request: once B is answered it returns nothing rather
  // than falling back to the still-open A.
  EXPECT_EQ(CodexUserInputTranscript::pending(Lines{a, b, output("B")}), std::nullopt) << "A is not brought back";
  EXPECT_EQ(CodexUserInputTranscript::pending(Lines{a, b, output("A")})->callId, "B");
  // Trimmed ids, the id keys in order of preference.
  EXPECT_EQ(CodexUserInputTranscript::pending(Lines{call("  T  ", questionsArgs()), output("T")}), std::nullopt);
  // With no call_id present, callId is read; the output for an "id"-keyed call must also use a key
  // the reader reads, here "id".
  EXPECT_EQ(CodexUserInputTranscript::pending(Lines{call("C", questionsArgs(), "request_user_input", "callId")})->callId, "C");
  EXPECT_EQ(CodexUserInputTranscript::pending(Lines{call("I", questionsArgs(), "request_user_input", "id"), output("I", "id")}),
            std::nullopt);
  // A blank call_id falls through to the id key, so Z is taken.
  EXPECT_EQ(CodexUserInputTranscript::pending(
                Lines{row(Json{{"type", "function_call"}, {"name", "request_user_input"}, {"call_id", " "}, {"id", "Z"},
                               {"arguments", questionsArgs()}})})
                ->callId,
            "Z");
  // Payload types lower-cased; rows without a payload object are skipped.
  EXPECT_EQ(CodexUserInputTranscript::pending(
                Lines{row(Json{{"type", "FUNCTION_CALL"}, {"name", "request_user_input"}, {"call_id", "U"}, {"arguments", questionsArgs()}}),
                      Json{{"type", "function_call_output"}, {"call_id", "U"}}.dump()})
                ->callId,
            "U");
}

TEST(CodexUserInputTranscript, MalformedNewerRequestsKeepTheOlderOne) {
  const std::string a = call("A", questionsArgs());
  // Each newer row below is rejected as a request, so the older A stays pending: arguments that
  // are no object or no JSON, a question that is no object, questions that all lack usable
  // options, a blank id, or a tool name with an extra letter.
  const struct {
    const char* name;
    std::string newer;
  } cases[] = {
      {"arguments text that is no JSON object", call("B", "[1,2]")},
      {"arguments text that is no JSON", call("B", "{oops")},
      {"arguments a number", call("B", 5)},
      {"questions with a non-object", call("B", Json{{"questions", Json::array({questionsArgs()["questions"][0], "x"})}})},
      {"all questions fail", call("B", Json{{"questions", Json::array({{{"question", "no options"}}})}})},
      {"no call id", call(" ", questionsArgs())},
      {"another tool", call("B", questionsArgs(), "request_user_inputs")},
  };
  for (const auto& c : cases) EXPECT_EQ(CodexUserInputTranscript::pending(Lines{a, c.newer})->callId, "A") << c.name;
}

TEST(CodexUserInputTranscript, ArgumentsAsTextOrObjectAndToolNames) {
  // Arguments given as a JSON object and as a string holding the same JSON give equal results.
  EXPECT_EQ(CodexUserInputTranscript::pending(Lines{call("A", questionsArgs())}),
            CodexUserInputTranscript::pending(Lines{callText("A", questionsArgs())}));
  // Names match across case and across underscore, hyphen or no separator, but a prefixed name
  // such as functions.request_user_input is not accepted.
  for (const char* name : {"request_user_input", "RequestUserInput", "request-user-input", "functions.request_user_input"})
    EXPECT_EQ(CodexUserInputTranscript::pending(Lines{call("A", questionsArgs(), name)}).has_value(),
              std::string_view(name) != "functions.request_user_input")
        << name;
}

TEST(CodexUserInputTranscript, QuestionFields) {
  // Sixty-one characters, longer than the cut that displayOptions applies below.
  const std::string d61(61, 'd');
  // Of the five questions, only the first two survive: the third has no question text, the fourth
  // has only blank options, and the fifth has options that are no list. Unlike a non-object
  // question, these drops do not void the request.
  const Json args{{"questions",
                   Json::array({
                       {{"prompt", " By prompt "}, {"id", "  "}, {"multi_select", true}, {"options", Json::array({" x ", "  "})}},
                       {{"label", "By label"},
                        {"multiSelect", "yes"},
                        {"isMultiple", true},
                        {"options", Json::array({{{"value", "V"}}, {{"name", "N"}, {"detail", "dt"}},
                                                 {{"label", "L"}, {"description", d61}, {"detail", "ignored"}},
                                                 {{"description", "no label"}}, 7})}},
                       {{"header", "h"}, {"options", Json::array({"x"})}},
                       {{"question", "blank options"}, {"options", Json::array({" ", {{"label", ""}}})}},
                       {{"question", "options not a list"}, {"options", "x"}},
                   })}};
  const auto p = CodexUserInputTranscript::pending(Lines{call("Q", args)});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->questions.size(), 2u);
  // Question fields are id, header, text, options and the multi-select flag. The text comes from
  // the prompt, trimmed; a blank id becomes nullopt; multi_select sets the flag; and the blank
  // option is dropped.
  EXPECT_EQ(p->questions[0], (Question{std::nullopt, std::nullopt, "By prompt", {Option{"x", std::nullopt}}, true}));
  // The label serves as text, and the flag ends up set with multiSelect given as text and
  // isMultiple true. Options take their label from value, name or label, and their description
  // from description ahead of detail; the description-only option and the number 7 are dropped.
  EXPECT_EQ(p->questions[1], (Question{std::nullopt, std::nullopt, "By label",
                                       {Option{"V", std::nullopt}, Option{"N", "dt"}, Option{"L", d61}}, true}));
  // The 61-character description becomes 57 characters plus an ellipsis; an option without a
  // description shows only its label.
  EXPECT_EQ(p->questions[1].displayOptions(),
            (Lines{"V", "N \u2014 dt", "L \u2014 " + std::string(57, 'd') + "\u2026", "输入回答"}));
}

TEST(CodexUserInputTranscript, FilesAndLineBreaks) {
  testsupport::TempDir dir;
  // An empty path gives nullopt, and injectionStillWarranted answers false for an empty path or
  // for none.
  EXPECT_EQ(CodexUserInputTranscript::pending(std::string()), std::nullopt);
  EXPECT_FALSE(CodexUserInputTranscript::injectionStillWarranted(std::string()));
  EXPECT_FALSE(CodexUserInputTranscript::injectionStillWarranted(std::nullopt));
  EXPECT_EQ(CodexUserInputTranscript::pending((dir / "missing.jsonl").string()), std::nullopt);
  const std::string a = call("A", questionsArgs());
  // A line that is not UTF-8 is passed over: the call before it still waits.
  const auto bad = CodexUserInputTranscript::pending(dir.write("bad.jsonl", a + "\n\xff\n").string());
  EXPECT_EQ(bad ? std::optional<std::string>(bad->callId) : std::nullopt, "A");
  // CRLF rows, and raw U+2028 / U+2029 / U+0085 inside JSON strings, do not split rows.
  const std::string raw = call("R", Json{{"questions", Json::array({{{"question", "line\u2028sep\u2029para\u0085next"},
                                                                     {"options", Json::array({"A"})}}})}});
  // A is answered by its output, so the newest open call is R.
  const auto p = CodexUserInputTranscript::pending(dir.write("crlf.jsonl", a + "\r\n" + output("A") + "\r\n" + raw + "\r\n").string());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->callId, "R");
  // The separators come back intact inside the question text.
  EXPECT_EQ(p->questions[0].text, "line\u2028sep\u2029para\u0085next");
  // Keys written with JSON escapes are still read.
  const std::string escaped =
      R"({"\u0070ayload":{"type":"\u0066unction_call","name":"request_user_input","call_id":"E","arguments":{"questions":[{"question":"q","options":["A"]}]}}})";
  EXPECT_EQ(CodexUserInputTranscript::pending(dir.write("esc.jsonl", escaped + "\n").string())->callId, "E");
}

TEST(CodexUserInputTranscript, RowsWrittenWithEscapesAreNotPassedOver) {
  // The case rows have no top-level type, so matching rests on the payload alone.
  const std::string args = R"("arguments":{"questions":[{"question":"q","options":["A"]}]})";
  const struct {
    const char* name;
    Lines rows;
    std::optional<std::string> want;
  } cases[] = {
      {"name with an escaped line feed",
       {R"({"payload":{"type":"function_call","name":"request\nuser_input","call_id":"N",)" + args + "}}"}, "N"},
      {"name with escaped letters", {R"({"payload":{"type":"function_call","name":"\u0072equest_user_input","call_id":"L",)" + args + "}}"},
       "L"},
      {"output id with an escaped slash",
       {R"({"payload":{"type":"function_call","name":"request_user_input","call_id":"call/1",)" + args + "}}",
        R"({"payload":{"type":"function_call_output","call_id":"call\/1"}})"},
       std::nullopt},
      {"output id with an escaped letter",
       {R"({"payload":{"type":"function_call","name":"request_user_input","call_id":"AB",)" + args + "}}",
        R"({"payload":{"type":"function_call_output","call_id":"A\u0042"}})"},
       std::nullopt},
      {"output id with non-ASCII written escaped",
       {R"({"payload":{"type":"function_call","name":"request_user_input","call_id":"调用",)" + args + "}}",
        R"({"payload":{"type":"function_call_output","call_id":"\u8c03\u7528"}})"},
       std::nullopt},
      {"terminal escapes in other rows",
       {R"({"payload":{"type":"function_call","name":"request_user_input","call_id":"T",)" + args + "}}",
        R"({"payload":{"type":"function_call_output","call_id":"other","output":"\u001b[32mok\u001b[0m"}})"},
       "T"},
  };
  testsupport::TempDir dir;
  int i = 0;
  // Each case is read through both the file overload and the row-list overload, and both must give
  // the wanted call id.
  for (const auto& c : cases) {
    std::string text;
    for (const auto& r : c.rows) text += r + "\n";
    const auto p = CodexUserInputTranscript::pending(dir.write("e" + std::to_string(i++) + ".jsonl", text).string());
    EXPECT_EQ(p ? std::optional<std::string>(p->callId) : std::nullopt, c.want) << c.name;
    const auto q = CodexUserInputTranscript::pending(c.rows);
    EXPECT_EQ(q ? std::optional<std::string>(q->callId) : std::nullopt, c.want) << c.name;
  }
}

// Whether a tool call still takes an output: any output row for its id answers it, even one
// written before the call or in escapes.
TEST(CodexUserInputTranscript, CallStateByCallId) {
  using State = CodexUserInputTranscript::CallState;
  const std::string args = questionsArgs().dump();
  // Any tool call, a custom_tool_call included, waits until an output carries its id. Outputs
  // count wherever they stand and however often they appear. Ids must match whole, so C1 does not
  // match C12. Escaped output ids are decoded. A line that is no JSON names nothing.
  const struct {
    const char* name;
    Lines rows;
    std::string callId;
    State want;
  } cases[] = {
      {"waiting", {callText("C", questionsArgs()), output("other")}, "C", State::awaitingOutput},
      {"another tool's call waits too", {row(Json{{"type", "custom_tool_call"}, {"call_id", "K"}, {"input", "x"}})}, "K",
       State::awaitingOutput},
      {"answered", {callText("C", questionsArgs()), output("C")}, "C", State::answered},
      {"answered twice", {callText("C", questionsArgs()), output("C"), output("C")}, "C", State::answered},
      {"an output alone", {output("C")}, "C", State::answered},
      {"never called", {callText("C", questionsArgs()), output("C")}, "D", State::absent},
      {"a prefix of another id", {callText("C12", questionsArgs())}, "C1", State::absent},
      {"escaped output id",
       {callText("AB", questionsArgs()), R"({"payload":{"type":"function_call_output","call_id":"A\u0042"}})"}, "AB",
       State::answered},
      {"escaped non-ASCII id",
       {callText("调用", questionsArgs()), R"({"payload":{"type":"function_call_output","call_id":"\u8c03\u7528"}})"},
       "调用", State::answered},
      {"not JSON", {"{\"payload\":{\"type\":\"function_call\",\"call_id\":\"C\""}, "C", State::absent},
  };
  testsupport::TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    std::string text;
    for (const auto& r : c.rows) text += r + "\n";
    EXPECT_EQ(CodexUserInputTranscript::callState(dir.write("s" + std::to_string(i++) + ".jsonl", text).string(), c.callId),
              c.want)
        << c.name;
  }
  // A history that cannot be read tells nothing of the call: no path, a missing file, a folder.
  std::filesystem::create_directory(dir / "folder.jsonl");
  // Unreadable covers no path, an empty path, a missing file and a directory, and is kept apart
  // from absent.
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional((dir / "missing.jsonl").string()),
        std::optional((dir / "folder.jsonl").string())})
    EXPECT_EQ(CodexUserInputTranscript::callState(path, "C"), State::unreadable) << path.value_or("(none)");
  // The real rollout's shell call has its output.
  const std::string real = testsupport::fixture(kRealRollout).string();
  EXPECT_EQ(CodexUserInputTranscript::callState(real, "call_98e629df56ca48888a81"), State::answered);
  // call_rui_0001 is the hand-made fixture's id and does not appear in this rollout.
  EXPECT_EQ(CodexUserInputTranscript::callState(real, "call_rui_0001"), State::absent);
}

// A row that a crash cut off inside a character stays in the rollout, and Codex resumes the
// thread past it: such a line, like one that is no JSON, is passed over and the rest counts.
TEST(CodexUserInputTranscript, CallStatePassesOverDamagedLines) {
  using State = CodexUserInputTranscript::CallState;
  const std::string message = row(Json{{"type", "message"}, {"role", "user"}, {"content", "请选择一个方案"}});
  // Up to the first byte of the last character's three.
  const std::string cut = message.substr(0, message.rfind("案") + 1);
  const std::string callWithText = callText("C", questionsArgs("哪一个？"));
  // Keeps two of the three bytes of 个, so the call's own row is both cut mid-character and
  // unterminated JSON.
  const std::string cutCall = callWithText.substr(0, callWithText.find("个") + 2);
  // A row whose JSON object never closes.
  const std::string notJson = "{\"payload\":{\"type\":\"message\",";
  // Damaged lines are skipped wherever they fall, before the call or between call and output. With
  // the call's own row cut off, nothing names C. A call_id written inside a line that is no JSON
  // does not count as an output.
  const struct {
    const char* name;
    std::string text;
    State want;
  } cases[] = {
      {"cut-off line before the call", message + "\n" + cut + "\n" + callText("C", questionsArgs()) + "\n",
       State::awaitingOutput},
      {"cut-off line between call and output", callText("C", questionsArgs()) + "\n" + cut + "\n" + output("C") + "\n",
       State::answered},
      {"cut-off line after the call", callText("C", questionsArgs()) + "\n" + cut + "\n" + output("other") + "\n",
       State::awaitingOutput},
      {"cut off at the end, no line feed", callText("C", questionsArgs()) + "\n" + cut, State::awaitingOutput},
      {"stray bytes between call and output", callText("C", questionsArgs()) + "\n\xff\xfe\n" + output("C") + "\n",
       State::answered},
      {"the call's own row cut off", message + "\n" + cutCall + "\n", State::absent},
      {"invalid JSON line before the call", notJson + "\n" + callText("C", questionsArgs()) + "\n", State::awaitingOutput},
      {"invalid JSON naming the call", callText("C", questionsArgs()) + "\n" + notJson + "\"call_id\":\"C\"\n",
       State::awaitingOutput},
  };
  testsupport::TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    const auto path = dir.write("d" + std::to_string(i++) + ".jsonl", c.text).string();
    EXPECT_EQ(CodexUserInputTranscript::callState(path, "C"), c.want) << c.name;
  }
  // The pending question reads past the same line.
  const auto p = CodexUserInputTranscript::pending(
      dir.write("pending.jsonl", message + "\n" + cut + "\n" + callText("C", questionsArgs()) + "\n").string());
  EXPECT_EQ(p ? std::optional<std::string>(p->callId) : std::nullopt, "C");
  // A file that cannot be read stays unreadable.
  EXPECT_EQ(CodexUserInputTranscript::callState((dir / "missing.jsonl").string(), "C"), State::unreadable);
}

}  // namespace codex_user_input_transcript_test
}  // namespace flarepost
