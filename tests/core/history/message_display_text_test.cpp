/*
 * Tests SessionTranscriptText::displayText, which reduces a stored user message to one display
 * line. It unwraps replayed transcripts, request headings and user_query tags, formats task
 * notifications, hides system-context messages, strips inline tag blocks and collapses whitespace.
 * A table pins these rules case by case. Randomised tests then compare the one-pass forms with
 * plain reference versions written here (restarting tag removal, line-by-line collapsing,
 * whole-text steps and regular expressions), so both must agree on any mix of the listed pieces.
 */
#include "core/history/session_transcript_text.h"
#include "platform/text.h"
#include "platform/text_lines.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>

namespace flarepost {
namespace message_display_text_test {

using T = SessionTranscriptText;

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(DisplayText, Table) {
  // Priority in these rows follows displayByWholeTextSteps. A replayed transcript's first user
  // turn comes first, read after My request: up to the next assistant or developer line, the END
  // marker or the end of the text. Then come a request heading, a non-blank user_query body, a
  // task notification and hidden prefixes. Last, tag blocks are stripped, each line is trimmed and
  // the lines are joined by one space.
  const Case cases[] = {
      {"blank", "  \n \r\n \t ", ""},
      {"plain multi-line", "a\r\n\r\nb\r\n  c  \n\n", "a b c"},
      {"runs inside a line stay", "a  \t b\n c", "a  \t b c"},
      {"unicode line breaks and spaces", "\u3000\u00A0a\u2028b\u2029 c\u0085d\u00A0", "a b c d"},

      {"replayed transcript",
       "Context first.\n>>> TRANSCRIPT START\n[10:00] user:\nsome context\nMy request: fix the   bug\n  please\n"
       "[10:01] assistant: I will\nmore assistant words\n>>> TRANSCRIPT END\nTrailer",
       "fix the   bug please"},
      {"replayed transcript ends at developer line",
       ">>> TRANSCRIPT START\n  [t] user: ignored marker text\nfirst\n[t] developer: hidden\n>>> TRANSCRIPT END",
       "first"},
      {"replayed transcript ends at END marker",
       ">>> TRANSCRIPT START\n[t] user:\nask\n  >>> TRANSCRIPT END  \nafter", "ask"},
      {"replayed transcript runs to the last line", ">>> TRANSCRIPT START\n[t] user:\nask\nmore", "ask more"},
      {"only the first user marker counts",
       ">>> TRANSCRIPT START\n[t] user:\none\n[t] user:\ntwo\n[t] assistant: x", "one [t] user: two"},
      {"replayed transcript without user line falls through",
       ">>> TRANSCRIPT START\n[t] assistant: hi\n>>> TRANSCRIPT END", ">>> TRANSCRIPT START [t] assistant: hi >>> TRANSCRIPT END"},
      {"replayed transcript with browser context and image",
       ">>> TRANSCRIPT START\n[t] user:\nMy request: look <in-app-browser-context>\nurl: x\n</in-app-browser-context>here "
       "<image src=\"a.png\">\n[t] assistant: ok",
       "look here"},
      {"replayed transcript with an empty request goes on to the request heading",
       ">>> TRANSCRIPT START\n[t] user:\n<image a>\n[t] assistant: ok\n## My request: real", "real"},

      {"request heading", "# Context\nfiles...\n## My request:\nadd   tests\nnow", "add   tests now"},
      {"single-hash request heading", "stuff\n# My request: do it", "do it"},
      {"request heading with only an image", "# Context\n## My request:\n<image name=\"a.png\"></image>\n", ""},
      {"request heading with browser context",
       "## My request:\nfix <in-app-browser-context>\nurl: x\nmore\n</in-app-browser-context> this", "fix  this"},
      {"files mentioned, no heading", "# Files Mentioned By The User:\n\n## a.swift: /x/a.swift", ""},

      {"user query", "<user_query>\nline one\nline two\n</user_query>", "line one line two"},
      {"user query in capitals", "before <USER_QUERY>hi</User_Query> after", "hi"},
      {"empty user query is not unwrapped", "<user_query>  \n </user_query> rest", "<user_query> </user_query> rest"},
      {"user query with attributes is not a tag", "<user_query id=1>hi</user_query>", "<user_query id=1>hi</user_query>"},

      {"task completed", "<task-notification><summary>Build  done</summary><status>Completed</status></task-notification>",
       "\u2713 Build  done"},
      {"task running", "<task-notification>\n<summary>\nScan\n</summary>\n<status>IN_PROGRESS</status>\n</task-notification>",
       "\u23F3 Scan"},
      {"task failed", "<Task-Notification><summary>x</summary><status> canceled </status>", "\u2717 x"},
      {"task other status", "<task-notification><summary>Sum</summary><status>Weird State</status></task-notification>",
       "Sum \u00B7 weird state"},
      {"task without status", "<task-notification><summary>Sum</summary></task-notification>", "Sum"},
      {"task without summary", "<task-notification><summary> </summary><status>running</status></task-notification>",
       "Task \u00B7 running"},
      {"task with neither", "<task-notification><id>1</id></task-notification>", "Task notification"},

      {"hidden user info in capitals", "<USER_INFO>\nOS: mac\n</USER_INFO>\nhello", ""},
      {"hidden git status after spaces", "   \n <git_status>\nclean\n</git_status>\nthen text", ""},
      {"hidden mcp catalog", "<mcp_server_catalog foo>...", ""},
      {"hidden agent skills", "<agent_skills>x", ""},
      {"hidden rules", "<rules>\nbe nice\n</rules>", ""},
      {"hidden system reminder", "<system_reminder>x</system_reminder> visible", ""},
      {"hidden system notification", "<System_Notification>x", ""},
      {"hidden system reminder with a hyphen", "<system-reminder>\nx\n</system-reminder> visible", ""},
      {"hidden codex environment", "<environment_context>\n  <cwd>/Users/me/proj</cwd>\n</environment_context>", ""},
      {"hidden codex skills", "<skills_instructions>\n## Skills\n", ""},
      {"hidden codex permissions", "<permissions instructions>\nFilesystem sandboxing", ""},
      {"prefix elsewhere is not hidden", "see <user_info> later", "see <user_info> later"},

      {"timestamp in a sentence", "Hello <timestamp>2025-01-01</timestamp> world", "Hello  world"},
      {"several blocks", "<timestamp>t</timestamp>text<system_notification>x\ny</system_notification> and "
                         "<SYSTEM_REMINDER>r</system_reminder>more",
       "text and more"},
      {"hyphenated reminder stripped", "Fix it<system-reminder>\nnote\n</System-Reminder> now", "Fix it now"},
      {"both spellings stripped", "a<system_reminder>x</system_reminder>b<system-reminder>y</system-reminder>c", "abc"},
      {"many blocks", "x<timestamp>1</timestamp>y<timestamp>2</timestamp>z<timestamp>3</timestamp>", "xyz"},
      {"unclosed reminder stays", "Hi <system_reminder> note", "Hi <system_reminder> note"},
      {"a block runs to the first closing tag after it", "a <timestamp>x b <timestamp>y</timestamp> c", "a  c"},
      {"closing before opening", "a </timestamp> b <timestamp> c", "a </timestamp> b <timestamp> c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(T::displayText(c.input), c.expected) << c.name;
  }
}

// A notification is recognised in its raw tag form, in the forms displayText produces (Task
// notification, Task · status), or as a status glyph or The agent followed by a quoted name and a
// finishing or starting verb. A glyph before ordinary text is not enough.
TEST(DisplayText, TaskNotificationRecognition) {
  struct Case {
    std::string input;
    bool expected;
  };
  const Case cases[] = {
      {"<TASK-NOTIFICATION><summary>x</summary></TASK-NOTIFICATION>", true},
      {"  Task notification ", true},
      {"Task \u00B7 running", true},
      {"task \u00B7 x", true},
      {"\u2713 Agent \"explorer\" finished", true},
      {"\u23F3 agent \u201Cscan\u201D started", true},
      {"\u2717 The agent 'x' failed", true},
      {"The agent \"x\" finished its work", true},
      {"\u2713 Build passed", false},
      {"I finished the work", false},
      {"The agent \"x\" is here", false},
      {"Taskbar", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(T::isTaskNotification(c.input), c.expected) << c.input;
  }
  // A formatted notification is recognised again.
  EXPECT_TRUE(T::isTaskNotification(
      T::displayText("<task-notification><status>done</status></task-notification>")));
}

// firstTagBody matches the opening tag in any case and ends at the first closing tag after it; a
// closing tag before any opening yields nothing. stripTagBlocks does not nest, so <a><a>x</a> goes
// as one block and y</a> stays.
TEST(DisplayText, TagSteps) {
  EXPECT_EQ(T::firstTagBody("x<a>1</a><a>2</a>", "a"), "1");
  EXPECT_EQ(T::firstTagBody("x<a>1", "a"), std::nullopt);
  EXPECT_EQ(T::firstTagBody("</a><a>", "a"), std::nullopt);
  EXPECT_EQ(T::firstTagBody("<A></a>", "a"), "");
  EXPECT_EQ(T::stripTagBlocks("1<a>x</a>2<a>y</a>3", "a"), "123");
  EXPECT_EQ(T::stripTagBlocks("<a><a>x</a>y</a>", "a"), "y</a>");
  EXPECT_EQ(T::collapseWhitespace(" \t a \r\n\r\n b\t \n"), "a b");
}


// The removal as the rule states it: remove the first whole block, search again from the start.
std::string stripByRestarting(std::string text, const std::string& tag) {
  // Lower-cases ASCII only; the unsigned char cast keeps std::tolower defined for bytes above 127.
  auto lower = [](std::string v) {
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
  };
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  // Rescanning from the start after each erase catches an opening tag formed across the removed
  // gap. Each erase shortens the text, so the loop ends.
  while (true) {
    const std::string low = lower(text);
    auto at = low.find(open);
    if (at == std::string::npos) break;
    auto end = low.find(close, at + open.size());
    if (end == std::string::npos) break;
    text.erase(at, end + close.size() - at);
  }
  return text;
}

TEST(DisplayText, TagBlockRemovalMatchesRestartingFromTheStart) {
  // Removing a block can join a new opening tag across the gap ("<a" + block + ">").
  EXPECT_EQ(T::stripTagBlocks("<ab<ab>x</ab>>y</ab>z", "ab"), "z");
  // Removing <ab>1</ab> leaves <ab>2</AB>, a new block in mixed case, so only 3 stays.
  EXPECT_EQ(T::stripTagBlocks("<<ab>1</ab>ab>2</AB>3", "ab"), "3");
  // Fragments that split and rejoin tags in mixed case, so random joins build overlapping and
  // half-formed blocks.
  const char* pieces[] = {"<ab>", "</ab>", "<", "a", "b", ">", "/", "<A", "B>", "x", "</", "<a"};
  std::uint32_t seed = 7;
  // A fixed-seed linear congruential generator keeps every round reproducible; the >> 8 below
  // skips its low bits, which repeat with short periods.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 5000; ++round) {
    std::string input;
    const int count = static_cast<int>(next() % 16);
    for (int k = 0; k < count; ++k) input += pieces[(next() >> 8) % std::size(pieces)];
    ASSERT_EQ(T::stripTagBlocks(input, "ab"), stripByRestarting(input, "ab")) << input;
  }
}


// The straightforward forms: split the lines, trim each, join; and every step over the
// whole text with a lower-cased copy.
std::string collapseByLines(std::string_view input) {
  namespace text = platform::text;
  auto unified = text::replaceAll(input, "\r\n", "\n");
  std::string out;
  // Each line is trimmed of horizontal space and blank lines are dropped, so runs inside a line
  // stay while any break becomes one space.
  for (const auto& piece : text::splitAtLineBreaks(unified)) {
    auto trimmed = text::trimHorizontalSpace(piece);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += ' ';
    out += trimmed;
  }
  return text::trim(out);
}

// Applies the rules over the whole text in priority order, each returning at once: transcript
// prompt, request heading, files-mentioned marker, a non-blank user_query body, task notification,
// hidden prefixes, then tag stripping and collapsing.
std::string displayByWholeTextSteps(std::string_view input) {
  namespace text = platform::text;
  auto trimmed = text::trim(input);
  if (trimmed.empty()) return trimmed;
  if (auto prompt = T::codexTranscriptPrompt(trimmed)) return *prompt;
  const bool heading = text::contains(trimmed, "# My request:");
  // Once a heading is present, its request is the result even when empty, as the image-only
  // heading row shows.
  if (heading) return *T::codexUserRequest(trimmed);
  // One lower-cased copy serves the case-insensitive marker and prefix checks.
  const std::string lowered = text::lower(trimmed);
  if (text::contains(lowered, "# files mentioned by the user:")) return {};
  if (auto body = T::firstTagBody(trimmed, "user_query")) {
    auto collapsed = collapseByLines(*body);
    if (!collapsed.empty()) return collapsed;
  }
  if (auto notification = T::formatTaskNotification(trimmed)) return *notification;
  // Hidden prefixes count only at the very start of the trimmed text; elsewhere they stay visible.
  for (const char* prefix : {"<mcp_server_catalog", "<agent_skills", "<user_info", "<git_status", "<rules",
                             "<system_reminder", "<system-reminder", "<system_notification", "<environment_context",
                             "<skills_instructions", "<permissions instructions"}) {
    if (text::startsWith(lowered, prefix)) return {};
  }
  std::string rest = trimmed;
  // Blocks are stripped one tag name after another before collapsing, so the spaces around a
  // removed block remain, as in Hello  world.
  for (const char* tag : {"timestamp", "system_reminder", "system-reminder", "system_notification"}) {
    rest = T::stripTagBlocks(rest, tag);
  }
  return collapseByLines(rest);
}

// The pieces mix every line break and space displayText treats specially, malformed UTF-8, tags in
// any case, and letters whose lower case is ASCII, so the one-pass code must match the reference
// on all of them.
TEST(DisplayText, OnePassFormsAgreeWithTheWholeTextSteps) {
  // Every kind of space and break, CR LF, characters beyond ASCII, bytes that are not
  // UTF-8 (cut, overlong, surrogate), tags in any case, and letters beyond ASCII that
  // lower-case to ASCII ones (U+212A KELVIN SIGN, U+0130).
  const char* pieces[] = {"a",        "word",     "longer plain run of text", " ",       "\t",       "\r",
                          "\n",       "\r\n",     "\v",                       "\f",      "\u0085",   "\u00A0",
                          "\u1680",   "\u2000",   "\u200A",                   "\u200B",  "\u2028",   "\u2029",
                          "\u202F",   "\u205F",   "\u3000",                   "\u00e9",  "\u4e2d",   "\U0001F600",
                          "\xC2",     "\xE2\x80", "\xFF",                     "\xED\xA0\x80", "\xC0\x85", "\xE0\x80\x80",
                          "\x1F",     "\x7F",     "<",                        ">",       "<timestamp>", "</TIMESTAMP>",
                          "<system-reminder>", "</system-reminder>", "<user_query>", "</user_query>", "<rules",
                          "<agent_s\u212Aills", "<user_\u0130nfo", "<RULES>", "# FILES MENTIONED BY THE USER:",
                          "# f\u0130les mentioned by the user:", "<task-notification>", "<summary>", "</summary>"};
  std::uint32_t seed = 2024;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 20'000; ++round) {
    std::string input;
    const int count = static_cast<int>(next() % 24);
    for (int k = 0; k < count; ++k) input += pieces[(next() >> 8) % std::size(pieces)];
    ASSERT_EQ(T::collapseWhitespace(input), collapseByLines(input)) << input;
    ASSERT_EQ(T::displayText(input), displayByWholeTextSteps(input)) << input;
  }
  // Two 1 MiB runs separated by CR LF and U+3000 check agreement at scale; both forms must give
  // the x run and the y run joined by one space.
  const std::string huge = "  " + std::string(1 << 20, 'x') + "\r\n\u3000 " + std::string(1 << 20, 'y') + " \n";
  EXPECT_EQ(T::collapseWhitespace(huge), collapseByLines(huge));
  EXPECT_EQ(T::displayText(huge), displayByWholeTextSteps(huge));
  // The head lower-cased alone decides the hidden prefixes.
  EXPECT_EQ(T::displayText("<Agent_S\u212Aills> x"), "");
  EXPECT_EQ(T::displayText("<PERMISSIONS INSTRUCTIONS> x"), "");
  EXPECT_EQ(T::displayText("<permissions instruction> x"), "<permissions instruction> x");
}


// After a heading, the request loses <image …> tags up to their next >, every </image>, and each
// browser-context block up to its first closing tag. These regular expressions state that, applied
// in that order, and random requests must match them.
TEST(DisplayText, RemovalPatternsAgreeWithTheirRegularExpressions) {
  const auto browser = platform::text::Regex::fixed(R"(<in-app-browser-context[\s\S]*?</in-app-browser-context>)");
  const auto image = platform::text::Regex::fixed(R"(<image[^>]*>)");
  auto expected = [&](const std::string& request) {
    auto rest = platform::text::replaceAll(image.replace(request, ""), "</image>", "");
    return T::collapseWhitespace(browser.replace(rest, ""));
  };
  const char* pieces[] = {"<image", ">", " src=a ", "</image>", "<in-app-browser-context", "</in-app-browser-context>",
                          "<in-app-browser-context>", "x", "\n", "<", "<imag", "e>", "\u00e9"};
  std::uint32_t seed = 99;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 3000; ++round) {
    std::string request = "q";
    const int count = static_cast<int>(next() % 14);
    for (int k = 0; k < count; ++k) request += pieces[(next() >> 8) % std::size(pieces)];
    ASSERT_EQ(T::displayText("## My request: " + request), expected(request)) << request;
  }
  // Many unclosed openings after a closed one stay, in time linear in their number.
  std::string many;
  // None of these openings has a closing tag, so none is removed and the image tag before them is
  // the only cut.
  for (int k = 0; k < 20'000; ++k) many += "<in-app-browser-context a ";
  EXPECT_TRUE(T::displayText("## My request: <image b>" + many + "end") == T::collapseWhitespace(many + "end"));
}

}  // namespace message_display_text_test
}  // namespace flarepost
