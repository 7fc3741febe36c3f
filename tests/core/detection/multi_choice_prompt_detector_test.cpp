/*
 * Checks the multi-choice prompt detector end to end. A corpus of named messages gives, for each
 * one, the snippet detect must return (or none) and the labels extractOptionLabels must find. The
 * expected snippets are built with local UTF-8 helpers that count code points themselves, so the
 * character windows are checked without relying on the detector's own counting. Further tests
 * cover the ending check, each guard alone, the notification texts, the display cleanup of prose
 * questions, and run time on texts built to make the patterns backtrack.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/detection/multi_choice_prompt_detector.h"
#include "platform/text.h"

namespace multi_choice_prompt_detector_test {

namespace mcp = flarepost::MultiChoicePromptDetector;
using Labels = mcp::Labels;

namespace {

// Joins n copies of s; zero or a negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Filler of distinct CJK characters in a cycle of seven, so that windows that start at
// different distances from the end give different texts. One code point is one character.
std::string filler(int n) {
  // All seven are single code points, so filler(n) is exactly n characters long.
  static const char* const kCycle[] = {"甲", "乙", "丙", "丁", "戊", "己", "庚"};
  std::string out;
  for (int i = 0; i < n; ++i) out += kCycle[i % 7];
  return out;
}

// Character helpers for the expectations, independent of the code under test: the
// corpus holds no combining sequences, so a code point is a character.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The lead byte gives the sequence length: below 0x80 one byte, below 0xE0 two, below 0xF0
    // three, otherwise four. Its low 5, 4 or 3 bits start the code point, and each continuation
    // byte adds 6 more bits. The input is taken as well-formed UTF-8.
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += n;
  }
  return out;
}

// Turns each code point back into UTF-8 through platform::text::appendUtf8.
std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) platform::text::appendUtf8(out, c);
  return out;
}

std::size_t chars(std::string_view s) { return decode(s).size(); }
// Returns the whole text when it has n characters or fewer, else its last n.
std::string lastChars(std::string_view s, std::size_t n) {
  auto u = decode(s);
  return encode(u.size() <= n ? u : u.substr(u.size() - n));
}
// std::u32string::substr clamps count at the end, so npos takes the rest; a from beyond the length
// throws std::out_of_range.
std::string charsFrom(std::string_view s, std::size_t from, std::size_t count) {
  return encode(decode(s).substr(from, count));
}
// The detector's final cut: more than 600 characters keep 599 and "…".
std::string cut600(std::string_view s) { return chars(s) > 600 ? charsFrom(s, 0, 599) + "…" : std::string(s); }

// A std::nullopt snippet means detect must return nothing; labels default to std::nullopt through
// add.
struct Case {
  std::string name;
  std::string message;
  std::optional<std::string> snippet;  // none: no match
  std::optional<Labels> labels;
};

std::vector<Case> corpus() {
  std::vector<Case> cases;
  // Appends one case; labels can be left out for messages whose labels must be empty.
  auto add = [&](std::string name, std::string message, std::optional<std::string> snippet,
                 std::optional<Labels> labels = std::nullopt) {
    cases.push_back({std::move(name), std::move(message), std::move(snippet), std::move(labels)});
  };

  // Nothing to answer.
  add("empty", "", std::nullopt);
  add("blank", "  \n\t \n", std::nullopt);
  add("plain report", "我已经修复了登录问题，并补充了测试。", std::nullopt);
  add("english report", "Refactored the parser and all tests pass.", std::nullopt);

  // Paired plan names (step 3), within and beyond 800 characters.
  {
    std::string m = "我们有两个方案。\n方案A：保留旧接口，改动小。\n方案B：重写模块，收益大。\n你选哪个？";
    add("plans A and B", m, m, Labels{"方案A", "方案B"});
  }
  {
    // 方案A starts at 300, 方案B at 1100: 800 apart; the snippet starts 200 before 方案A.
    std::string m = filler(300) + "方案A" + filler(797) + "方案B" + "\n你选哪个？";
    // The snippet starts at 300 - 200 = 100 and runs to the end, then gets the final 600-character
    // cut.
    add("plans 800 apart", m, cut600(charsFrom(m, 100, std::string::npos)), Labels{"方案A", "方案B"});
    // One more filler character puts the plans 801 apart, so the plan step no longer matches and
    // the ask phrase yields the last 400 characters. The expected labels are the same in both
    // cases.
    std::string far = filler(300) + "方案A" + filler(798) + "方案B" + "\n你选哪个？";
    add("plans 801 apart fall to the ask phrase", far, lastChars(far, 400), Labels{"方案A", "方案B"});
  }
  {
    std::string m = "开头" + filler(400) + "\n方案 A 保守\n方案 B 激进\n" + filler(300) + "\n你来定哪个？";
    // From 200 before 方案 A to 200 after the end of 方案 B.
    std::size_t a = chars("开头" + filler(400) + "\n");
    std::size_t bEnd = a + chars("方案 A 保守\n方案 B");
    // a = 2 + 400 + 1 = 403 is where 方案 A starts, and bEnd = 403 + 12 = 415 is just past the B.
    // The snippet therefore runs from 203 for 415 + 200 - 203 = 412 characters.
    add("snippet around the plans", m, charsFrom(m, a - 200, bEnd + 200 - (a - 200)), Labels{"方案A", "方案B"});
  }

  // Paired English options (step 4).
  {
    std::string m = "Two ways forward.\nOption A: keep the cache.\nOption B: drop it.\nWhich one should I do?";
    // The detector matches, but extractOptionLabels must find no labels in these "Option A:"
    // lines.
    add("option A and option B", m, m);
  }

  // Ask phrase at the end (step 5).
  add("ask without a list", "要不要我继续？", "要不要我继续？");
  add("english ask", "I finished the refactor. Do you want me to update the docs too?",
      "I finished the refactor. Do you want me to update the docs too?");
  {
    std::string m = filler(500) + "\n要不要我继续？";
    // 500 filler characters, a newline and the 7-character question make 508; only the last 400
    // reach the snippet.
    add("ask keeps the last 400", m, lastChars(m, 400));
  }
  {
    std::string m = "接下来可以：\n1. 修复登录\n2. 优化缓存\n要我先做哪个？";
    add("ask with a chosen list", m, m, Labels{"1. 修复登录", "2. 优化缓存"});
  }
  // An ask phrase after a list of work already done gives no match at all.
  add("ask with a report list", "完成了以下修改：\n1. 修复登录\n2. 优化缓存\n还需要我做别的吗？", std::nullopt);
  add("question without ask phrase or options", "The build is green. Any thoughts?", std::nullopt);

  // Lettered lines (step 6), with endings that need no question mark.
  {
    std::string m = "两种做法：\nA. 保留旧接口\nB. 重写模块\n回复字母即可";
    add("lettered lines, reply with a letter", m, m, Labels{"A. 保留旧接口", "B. 重写模块"});
  }
  {
    // B comes before A, so no lettered run starts at A and no labels are expected. The option on
    // the last line still gives a match.
    std::string m = "可选做法如下\nB. 重写模块\nA. 保留旧接口";
    add("last line is an option", m, m);
  }
  {
    std::string m = "Which approach\nA. keep the API\nB. rewrite\nb. use the cache";
    // The lowercase b line ends the message but is left out of the labels.
    add("small last-line letter", m, m, Labels{"A. keep the API", "B. rewrite"});
  }
  {
    std::string m = "改法有两种\nA: 只改前端\nB: 前后端都改\n请回复 A 或 B";
    add("reply A or B", m, m, Labels{"A. 只改前端", "B. 前后端都改"});
  }
  {
    std::string m = filler(500) + "\nA) 甲方案\n" + filler(300) + "\nB) 乙方案\nReply with the letter.";
    // a = 501 is where the A) line starts, so the snippet begins at 301 and runs to the end before
    // the 600 cut, even though B) comes more than 300 characters after A).
    std::size_t a = chars(filler(500) + "\n");
    add("lettered lines have no distance limit", m, cut600(charsFrom(m, a - 200, std::string::npos)),
        Labels{"A. 甲方案", "B. 乙方案"});
  }

  // Windows (step 7) after a long preamble.
  {
    std::string m = filler(1500) + "\n两个选择\nA（保守）只改前端\nB（激进）前后端一起改\n你倾向哪个？";
    // With 1500 filler characters in front, the snippet is the last 800 characters, cut to 600.
    add("window 800 for A( and B(", m, cut600(lastChars(m, 800)), Labels{"A. 只改前端", "B. 前后端一起改"});
  }
  {
    std::string m = filler(1500) + "\n- **A** 保守\n- **B** 激进\n你定？";
    // This case and the bold and numbered cases below take a 1200-character window from the end,
    // then the 600 cut.
    add("window 1200 for bold A and B", m, cut600(lastChars(m, 1200)), Labels{"A 保守", "B 激进"});
  }
  {
    std::string m = filler(1500) + "\n**C. 稳妥** 只改前端\n**D. 激进** 全部重写\n你定：";
    add("window 1200 for bold bullets", m, cut600(lastChars(m, 1200)), Labels{"C. 稳妥 只改前端", "D. 激进 全部重写"});
  }
  {
    std::string m = filler(1500) + "\n**Q1** 部署方式\n- **C** 容器";
    add("window 1200 for a numbered question", m, cut600(lastChars(m, 1200)));
  }
  {
    std::string m = filler(1500) + "\n接下来做：\n1. 修复登录\n2. 优化缓存\n3. 补测试";
    add("window 1200 for numbered options", m, cut600(lastChars(m, 1200)),
        Labels{"1. 修复登录", "2. 优化缓存", "3. 补测试"});
  }
  {
    std::string m = filler(1000) + "\n你说的“缓存”具体是指哪一层？";
    // The window here is 600, so lastChars(m, 600) is exactly 600 long and needs no ellipsis.
    add("window 600 for intent clarification, 600 kept whole", m, lastChars(m, 600));
  }
  add("short intent clarification", "What you want me to change: the API?", "What you want me to change: the API?");

  // The 600-character cut of the snippet.
  {
    // The snippet runs from 200 before 方案A to 200 after 方案B: 406 characters and the gap.
    std::string m600 = filler(200) + "方案A" + filler(194) + "方案B" + filler(200) + "\n你选哪个？";
    std::string m601 = filler(200) + "方案A" + filler(195) + "方案B" + filler(200) + "\n你选哪个？";
    // 方案A begins at 200, so the snippet starts at 0. m601 is one character longer and keeps 599
    // plus "…".
    add("snippet of 600 kept", m600, charsFrom(m600, 0, 600), Labels{"方案A", "方案B"});
    add("snippet of 601 cut", m601, charsFrom(m601, 0, 599) + "…", Labels{"方案A", "方案B"});
  }

  // Guards.
  add("simulation only", "这里模拟一下提问效果：你想先做哪个？", std::nullopt);
  {
    std::string m = "无法弹出结构化提问工具，下面用文字代替。\n方案A：保守\n方案B：激进\n你选哪个？";
    // A note that the structured question cannot be shown does not suppress a real plan choice.
    add("simulation with plans", m, m, Labels{"方案A", "方案B"});
  }
  // Verification steps after finished plans give no match, even with a question at the end.
  add("verification menu", "方案A 和 方案B 都实现了。\n验证步骤：\n1. 打开页面\n2. 点击按钮\n你选哪个先测？", std::nullopt);
  add("verification menu in english", "Option A and option B are done.\nHow to verify:\n1. run\n2. open\nWhich one first?",
      std::nullopt);
  add("status summary", "## 改了什么\n1. 修复登录\n2. 优化缓存\n还有问题吗？", std::nullopt);
  add("no actionable ending", "我先按方案A 做了，方案B 以后再说。", std::nullopt);

  // Recap cutting.
  add("options only in the recap", "两个方案都可以。你选哪个？\n※ recap: 方案A 保守；方案B 激进", "两个方案都可以。你选哪个？");
  // The question sits only in the recap, and the text before it does not end in a way that asks
  // for an answer.
  add("question only in the recap", "改好了。\nRecap: 方案A 还是 方案B？", std::nullopt);
  return cases;
}

}  // namespace

TEST(MultiChoicePromptDetector, Corpus) {
  for (const auto& c : corpus()) {
    // SCOPED_TRACE tags every failure inside the loop with the case name.
    SCOPED_TRACE(c.name);
    auto match = mcp::detect(c.message);
    if (!c.snippet) {
      EXPECT_FALSE(match.has_value()) << "snippet: " << (match ? match->snippet : "");
      continue;
    }
    // ASSERT returns from the whole test, so match-> below is never read from an empty optional,
    // and later cases are skipped.
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->snippet, *c.snippet);
    EXPECT_LE(chars(match->snippet), 600u);
    // Labels are taken from the full message, not from the snippet.
    EXPECT_EQ(mcp::extractOptionLabels(c.message), c.labels);
  }
}

// The last non-blank line decides. Lines end at U+2028 as well as at \r\n, so for the last two
// cases only the text after the final break is judged. 、 needs a space after it, as in the label
// tests.
TEST(MultiChoicePromptDetector, ActionableEnding) {
  struct EndCase {
    const char* text;
    bool expected;
  };
  const std::vector<EndCase> cases = {
      {"", false},
      {"  \n ", false},
      {"怎么办？  \n", true},
      {"如下：", true},
      {"done.", false},
      {"前言\nA. 保留旧接口", true},
      {"前言\na. use the cache", true},
      {"前言\nB 只改前端", true},
      {"前言\nA 只改前端", false},
      {"前言\nC（推荐）重写", true},
      {"前言\n- **B** 激进", true},
      {"前言\n**方案B** 激进", true},
      {"前言\noption c is fine", true},
      {"前言\n3、 补测试", true},
      {"前言\n3、补测试", false},
      {"前言\n- **2** 第二", true},
      {"前言\n**A.** 保守", true},
      {"前言\n回复选项字母即可", true},
      {"前言\nPlease reply with a letter", true},
      {"前言\n请选择 A / B / C。", true},
      {"前言\nPick A or b", true},
      {"前言\n选 A 还是 B", false},
      {"line one\u2028A. last line after U+2028", true},
      {"A. first\r\nfinal words", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::internal::hasActionableEnding(c.text), c.expected) << c.text;
}

// A demonstration once it carries parenthesised lettered options is no longer suppressed. The
// intent check needs a question mark or colon, and is turned off by options, plan names or a
// demonstration word.
TEST(MultiChoicePromptDetector, GuardsOnTheirOwn) {
  EXPECT_TRUE(mcp::isInformationalSimulation("当前是 Default Mode"));
  EXPECT_TRUE(mcp::isInformationalSimulation("这里没有可用的结构化提问"));
  EXPECT_FALSE(mcp::isInformationalSimulation("方案A 还是 方案B？"));
  EXPECT_TRUE(mcp::suppressInformationalSimulation("模拟一下提问效果"));
  EXPECT_FALSE(mcp::suppressInformationalSimulation("模拟一下提问效果\nA（稳）一\nB（快）二"));

  EXPECT_TRUE(mcp::isVerificationInstructionMenu("做完了。\nTEST PLAN\n- 跑一遍"));
  // A marker followed only by 1800 filler characters does not count as a menu.
  EXPECT_FALSE(mcp::isVerificationInstructionMenu("验证步骤\n" + repeat("字", 1800)));

  EXPECT_TRUE(mcp::isIntentClarificationLeak("先确认一下：你是想改前端吗？"));
  EXPECT_FALSE(mcp::isIntentClarificationLeak("先确认一下，你是想改前端"));  // no question mark or colon
  EXPECT_FALSE(mcp::isIntentClarificationLeak("你是想要哪个？\nA. 前端\nB. 后端"));
  EXPECT_FALSE(mcp::isIntentClarificationLeak("你是想用方案A吗？"));
  EXPECT_FALSE(mcp::isIntentClarificationLeak("模拟提问：你是想改前端吗？"));
}

// The host name is matched without regard to case and mapped to a fixed prefix; an unknown or
// missing host gives "Agent". The flag picks the second half of the title.
TEST(MultiChoicePromptDetector, SafetyNetTexts) {
  EXPECT_EQ(mcp::safetyNetTitle("VSCode", false), "Cursor · 等你回答");
  EXPECT_EQ(mcp::safetyNetTitle("cursor", true), "Cursor · 未结构化提问");
  EXPECT_EQ(mcp::safetyNetTitle("Claude", false), "Claude · 等你回答");
  EXPECT_EQ(mcp::safetyNetTitle("codex", true), "Codex · 未结构化提问");
  EXPECT_EQ(mcp::safetyNetTitle("CMUX", false), "cmux · 等你回答");
  EXPECT_EQ(mcp::safetyNetTitle("gemini", false), "Agent · 等你回答");
  EXPECT_EQ(mcp::safetyNetTitle(std::nullopt, false), "Agent · 等你回答");
  EXPECT_EQ(mcp::safetyNetDetailFooter, "点选后会后台发送到该会话；若当前没看着对应 Cursor 窗口，切回后即可看到回复。");
}

// Sentences are split onto their own lines and markdown marks and table rules are dropped. The
// limit counts the ellipsis: 300 characters with a limit of 180 keep 179 plus "…", while exactly
// 180 stay whole.
TEST(MultiChoicePromptDetector, ProseQuestionForDisplay) {
  EXPECT_EQ(mcp::cleanProseQuestionForDisplay("背景说明。你想先做哪个？", 180), "背景说明。\n你想先做哪个？");
  const std::string plain = repeat("字", 300);
  EXPECT_EQ(mcp::cleanProseQuestionForDisplay(plain, 180), repeat("字", 179) + "…");
  EXPECT_EQ(mcp::cleanProseQuestionForDisplay(repeat("字", 180), 180), repeat("字", 180));
  EXPECT_EQ(mcp::cleanProseQuestionForDisplay("  ```\nlet x = 1\n```  ", 180), "```\nlet x = 1\n```");
  EXPECT_EQ(mcp::cleanProseQuestionForDisplay("## 标题\n- 选项`一`\n- 选项二\n| a | b |\n|---|---|\n> - 你选哪个？", 180),
            "标题 选项一 选项二 a b 你选哪个？");
  // The sentence before the question is dropped when both do not fit.
  EXPECT_EQ(mcp::cleanProseQuestionForDisplay(repeat("长", 176) + "。短问题吗？", 180), "短问题吗？");
  // Here the last two sentences that end in a mark are kept; 一。 and the unended 尾巴 are dropped.
  EXPECT_EQ(mcp::cleanProseQuestionForDisplay("一。二！三？尾巴", 180), "二！\n三？");
  EXPECT_EQ(mcp::cleanProseQuestionForDisplay("？", 180), "？");
  // A question longer than the limit is cut.
  EXPECT_EQ(mcp::cleanProseQuestionForDisplay("前。" + repeat("问", 20) + "?", 10), repeat("问", 9) + "…");
  // Text between fence marks is removed, and the unclosed trailing fence is dropped too.
  EXPECT_EQ(mcp::internal::stripMarkdownNoise("```a``` b ```c"), "b c");
  // A text of markdown noise alone is shown as it is, but held to the limit too.
  const std::string fence = "```\n" + repeat("let x = 1;\n", 20) + "```";
  for (const std::string& noise : {fence, repeat("`", 200), repeat("|", 200), repeat("-", 200), repeat("| --- ", 40)}) {
    // When cleanup leaves nothing, the trimmed input is shown instead, cut by platform::text::cut
    // to the same limit of 120.
    const std::string shown = mcp::cleanProseQuestionForDisplay("\n" + noise + "\n", 120);
    EXPECT_EQ(shown, platform::text::cut(noise, 120)) << noise;
    EXPECT_EQ(platform::text::length(shown), 120u);
  }
  // Exactly 120 backticks fit the limit and come back unchanged.
  EXPECT_EQ(mcp::cleanProseQuestionForDisplay(repeat("`", 120), 120), repeat("`", 120));
}

TEST(MultiChoicePromptDetector, HostileTextsFinishInBoundedTime) {
  // Texts that make line-start patterns backtrack; every search has a time limit, so each
  // call ends in bounded time however the patterns fare.
  const std::vector<std::string> hostile = {
      "1. a" + std::string(300000, ' ') + "x\n你选哪个？",
      repeat(" \n", 150000) + "1. a\n你选哪个？",
      repeat("> \n", 100000) + "你选哪个？",
      repeat("**A** ", 50000) + "\n你选哪个？",
  };
  for (const auto& text : hostile) {
    auto start = std::chrono::steady_clock::now();
    // detect, allowsMultipleSelection and cleanProseQuestionForDisplay are timed together on each
    // text against one 20-second bound.
    auto match = mcp::detect(text);
    mcp::allowsMultipleSelection(text);
    mcp::cleanProseQuestionForDisplay(text, 180);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    // Even on these inputs, a match must be found and its snippet must end with the final
    // question.
    ASSERT_TRUE(match.has_value());
    EXPECT_TRUE(match->snippet.ends_with("你选哪个？"));
  }
}

}  // namespace multi_choice_prompt_detector_test
