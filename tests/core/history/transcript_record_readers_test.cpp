#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/history/agent_session_content_source.h"
#include "platform/crypto.h"
#include "platform/json_full.h"
#include "tests/support/test_support.h"

namespace flarepost {
namespace transcript_record_readers_test {

using Json = platform::json::Json;
using Kind = WireSessionEventKind;
using Source = AgentSessionContentSource;
using Record = Source::RichRecord;
using Agent = AgentSession::AgentType;
using Images = std::vector<std::string>;

Record rec(Kind kind, std::string text, std::optional<std::string> title = {}, std::optional<std::string> status = {},
           std::optional<Images> images = {}) {
  return Record{kind, std::move(text), std::move(title), std::move(status), std::move(images)};
}

Json claudeLine(const Json& content, const char* type = "assistant") {
  return {{"type", type}, {"message", {{"role", type}, {"content", content}}}};
}
Json codexLine(const Json& payload) { return {{"type", "response_item"}, {"payload", payload}}; }
std::string dataImage(int i) { return "data:image/png;base64,AAA" + std::to_string(i); }

struct Case {
  const char* name;
  Agent agent;
  Json line;
  std::vector<Record> expected;
};

TEST(TranscriptRecordReaders, LinesBecomeRecords) {
  const std::vector<Case> cases = {
      {"claude thinking, text and tool use",
       Agent::claude,
       claudeLine(Json::array({{{"type", "thinking"}, {"thinking", " plan "}},
                               {{"type", "Text"}, {"text", " Done. "}},
                               {{"type", "tool_use"}, {"name", " Bash "}, {"input", {{"path", "/tmp/a"}, {"b", 1}}}}})),
       {rec(Kind::thinking, "plan"), rec(Kind::assistantMessage, "Done."),
        rec(Kind::toolCall, R"({"b":1,"path":"\/tmp\/a"})", "Bash")}},
      {"claude thinking that is not a text falls back to the block's text",
       Agent::claude,
       claudeLine(Json::array({{{"type", "thinking"}, {"thinking", 3}, {"text", "t"}}})),
       {rec(Kind::thinking, "t")}},
      {"claude user text blocks are assistant records",
       Agent::claude,
       claudeLine(Json::array({{{"type", "text"}, {"text", "hi"}}}), "user"),
       {rec(Kind::assistantMessage, "hi")}},
      {"claude tool results",
       Agent::claude,
       claudeLine(Json::array({{{"type", "tool_result"}, {"content", " out "}},
                               {{"type", "tool_result"}, {"content", Json::array({{{"type", "text"}, {"text", "x"}}})}, {"is_error", true}},
                               {{"type", "tool_result"}, {"content", "ok"}, {"is_error", "true"}}}),
                  "user"),
       {rec(Kind::toolResult, "out", {}, "completed"), rec(Kind::toolResult, R"([{"text":"x","type":"text"}])", {}, "error"),
        rec(Kind::toolResult, "ok", {}, "completed")}},
      {"claude blank tool result is dropped without fallback",
       Agent::claude,
       claudeLine(Json::array({{{"type", "tool_result"}, {"content", "  "}}}), "user"),
       {}},
      {"claude tool use without input keeps its name; without a name it goes",
       Agent::claude,
       claudeLine(Json::array({{{"type", "tool_use"}, {"name", "Read"}}, {{"type", "tool_use"}, {"input", "text"}}})),
       {rec(Kind::toolCall, "", "Read")}},
      {"claude plain-text content uses the turn rules",
       Agent::claude,
       {{"type", "user"}, {"message", {{"role", "user"}, {"content", "Please run it"}}}},
       {rec(Kind::userMessage, "Please run it")}},
      {"claude image block only: the turn rules find nothing",
       Agent::claude,
       claudeLine(Json::array({{{"type", "image"}}}), "user"),
       {}},
      {"claude request blobs are not conversation",
       Agent::claude,
       {{"type", "api-request-blob"}, {"message", {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "system prompt"}}})}}}},
       {}},
      {"codex user message keeps an empty image list",
       Agent::codex,
       {{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", " hello "}}}},
       {rec(Kind::userMessage, "hello", {}, {}, Images{})}},
      {"codex last input text wins and data images count",
       Agent::codex,
       codexLine({{"type", "message"},
                  {"role", "User"},
                  {"text", "ignored"},
                  {"content", Json::array({{{"type", "input_text"}, {"text", "first"}},
                                           {{"type", "input_image"}, {"image_url", dataImage(1)}},
                                           {{"type", "input_image"}, {"image_url", "https://example.invalid/x.png"}},
                                           {{"type", "input_text"}, {"text", " second "}},
                                           {{"type", "input_text"}, {"text", "  "}}})}}),
       {rec(Kind::userMessage, "second", "1 张图片", {}, Images{dataImage(1)})}},
      {"codex five pasted images and no text",
       Agent::codex,
       codexLine({{"type", "message"},
                  {"role", "user"},
                  {"content", Json::array({{{"type", "input_image"}, {"image_url", dataImage(1)}},
                                           {{"type", "input_image"}, {"image_url", dataImage(2)}},
                                           {{"type", "input_image"}, {"image_url", dataImage(3)}},
                                           {{"type", "input_image"}, {"image_url", dataImage(4)}},
                                           {{"type", "input_image"}, {"image_url", dataImage(5)}}})}}),
       {rec(Kind::userImage, "[图片 × 5]", "5 张图片", {}, Images{dataImage(1), dataImage(2), dataImage(3), dataImage(4)})}},
      {"codex context blocks are no prompt",
       Agent::codex,
       codexLine({{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", "<environment_context>\n  <cwd>/p</cwd>\n</environment_context>"}}})}}),
       {}},
      {"codex prompt keeps its line breaks",
       Agent::codex,
       {{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "a\n\n  b"}}}},
       {rec(Kind::userMessage, "a\n\n  b", {}, {}, Images{})}},
      {"codex agent reasoning",
       Agent::codex,
       {{"type", "event_msg"}, {"payload", {{"type", "agent_reasoning"}, {"text", " hmm "}}}},
       {rec(Kind::thinking, "hmm")}},
      {"codex reasoning summary joined",
       Agent::codex,
       codexLine({{"type", "reasoning"}, {"summary", Json::array({{{"text", " a "}}, {{"text", ""}}, {{"text", "b"}}})}}),
       {rec(Kind::thinking, "a\nb")}},
      {"codex reasoning with an empty summary falls back (nothing)",
       Agent::codex,
       codexLine({{"type", "reasoning"}, {"summary", Json::array()}}),
       {}},
      {"codex arguments as text stay unchanged",
       Agent::codex,
       codexLine({{"type", "function_call"}, {"name", "exec"}, {"arguments", "{\"cmd\": \"ls /\"}"}}),
       {rec(Kind::toolCall, "{\"cmd\": \"ls /\"}", "exec")}},
      {"codex arguments as an object are sorted and escape slashes",
       Agent::codex,
       codexLine({{"type", "function_call"}, {"name", "exec"}, {"arguments", {{"z", "a/b"}, {"a", 1}}}, {"input", "no"}}),
       {rec(Kind::toolCall, R"({"a":1,"z":"a\/b"})", "exec")}},
      {"codex custom tool call reads its input; a number gives no text",
       Agent::codex,
       codexLine({{"type", "custom_tool_call"}, {"input", 5}}),
       {rec(Kind::toolCall, "")}},
      {"codex tool output",
       Agent::codex,
       codexLine({{"type", "function_call_output"}, {"output", " hi \n"}}),
       {rec(Kind::toolResult, "hi", {}, "completed")}},
      {"codex custom tool output from content",
       Agent::codex,
       codexLine({{"type", "custom_tool_call_output"}, {"content", Json::array({1})}}),
       {rec(Kind::toolResult, "[1]", {}, "completed")}},
      {"codex assistant message uses the turn rules",
       Agent::codex,
       codexLine({{"type", "message"}, {"role", "assistant"}, {"content", Json::array({{{"type", "output_text"}, {"text", "Hi there"}}})}}),
       {rec(Kind::assistantMessage, "Hi there")}},
      {"codex empty user input falls through",
       Agent::codex,
       codexLine({{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", " "}}})}}),
       {}},
      {"not an object", Agent::codex, Json::array({1}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Source::richRecords(c.line, c.agent), c.expected);
  }
}

TEST(TranscriptRecordReaders, ValueRules) {
  const Json blank = " \n";
  const Json text = " a ";
  const Json number = 3;
  const Json object = {{"k", "x/y"}};
  EXPECT_FALSE(Source::nonempty(&blank));
  EXPECT_EQ(Source::nonempty(&text), "a");
  EXPECT_FALSE(Source::nonempty(&number));
  EXPECT_FALSE(Source::jsonText(&text));
  EXPECT_FALSE(Source::jsonText(&number));
  EXPECT_EQ(Source::jsonText(&object), R"({"k":"x\/y"})");
  EXPECT_FALSE(Source::plainValue(&blank));  // a blank text is not tried as JSON
  EXPECT_EQ(Source::plainValue(&object), R"({"k":"x\/y"})");
  EXPECT_FALSE(Source::plainValue(nullptr));
}

// --- local images ---

std::string pngBytes(std::size_t size) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b.resize(size, 'p');
  return b;
}

std::optional<std::string> expectedDataUrl(const std::string& mime, const std::string& bytes) {
  const auto* d = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return "data:" + mime + ";base64," + platform::crypto::base64Encode({d, bytes.size()});
}

TEST(TranscriptRecordReaders, LocalImagesAreCheckedBeforeTheyAreRead) {
  testsupport::TempDir dir;
  const std::string exact = pngBytes(524288);
  const auto atLimit = dir.write("limit.png", exact);
  const auto over = dir.write("over.png", pngBytes(524289));
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jfif";
  const auto upperJpg = dir.write("photo.JPG", jpeg);
  const std::string gif = "GIF89a....";
  const auto gifFile = dir.write("anim.gif", gif);
  static constexpr char kWebp[] = "RIFF\x10\0\0\0WEBPVP8 ";
  const auto webpFile = dir.write("a.webp", std::string(kWebp, sizeof kWebp - 1));
  const auto key = dir.write("id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  const auto fifo = dir / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir / "link.png";
  std::filesystem::create_symlink(atLimit, link);

  EXPECT_EQ(Source::localImage(atLimit.string()), expectedDataUrl("image/png", exact));
  EXPECT_FALSE(Source::localImage(over.string()));
  EXPECT_EQ(Source::localImage(upperJpg.string()), expectedDataUrl("image/jpeg", jpeg));
  EXPECT_EQ(Source::localImage(gifFile.string()), expectedDataUrl("image/png", gif));
  EXPECT_TRUE(Source::localImage(webpFile.string()));
  EXPECT_FALSE(Source::localImage(key.string()));
  EXPECT_FALSE(Source::localImage(fifo.string()));
  EXPECT_FALSE(Source::localImage("/dev/zero"));
  EXPECT_FALSE(Source::localImage(link.string()));
  EXPECT_FALSE(Source::localImage((dir / "missing.png").string()));

  // In a user input: unreadable paths are skipped, the rest come first.
  const Json line = codexLine({{"type", "user_message"},
                               {"message", "see"},
                               {"local_images", Json::array({atLimit.string(), key.string(), fifo.string(), upperJpg.string()})},
                               {"content", Json::array({{{"type", "input_image"}, {"image_url", dataImage(9)}}})}});
  const auto got = Source::richRecords(line, Agent::codex);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].title, "3 张图片");
  ASSERT_TRUE(got[0].images);
  EXPECT_EQ(*got[0].images, (Images{*expectedDataUrl("image/png", exact), *expectedDataUrl("image/jpeg", jpeg), dataImage(9)}));
  // A list holding anything but texts names no local image.
  const Json mixed = codexLine({{"type", "user_message"}, {"message", "m"}, {"local_images", Json::array({atLimit.string(), 1})}});
  EXPECT_EQ(Source::richRecords(mixed, Agent::codex)[0].images, Images{});
}

}  // namespace transcript_record_readers_test
}  // namespace flarepost
