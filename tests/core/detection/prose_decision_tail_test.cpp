// The prose detector reads only the end of a message. Two checks keep its answers
// those of the whole-text computation:
// - the rewritten patterns (blanks kept on their line, bodies trimmed after the match,
//   the recap marker found by a byte scan, quote marks cut in one pass) give what the
//   earlier patterns gave, on real texts and on many generated line mixes;
// - a message longer than the tail whose question sits at its end gets the same answers
//   from the tail as from the whole text (every real text used as such an end).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/detection/detector_text.h"
#include "core/detection/multi_choice_prompt_detector.h"
#include "platform/json_full.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace prose_decision_tail_test {

namespace mcp = flarepost::MultiChoicePromptDetector;
namespace text = platform::text;
using Json = platform::json::Json;
using Labels = mcp::Labels;

namespace {

// ---- the earlier whole-text patterns, kept here as the reference ----

text::Regex old(std::string_view source, unsigned flags = text::Regex::kNone) {
  text::Regex r = text::Regex::fixed(source, flags);
  r.setTimeLimit(std::chrono::seconds(10));
  return r;
}

// Blocks as the detector builds them: from 1 (or A) counting up by one.
std::vector<Labels> blocksOf(const std::vector<std::pair<int, std::string>>& items) {
  std::vector<Labels> blocks;
  Labels open;
  int last = -1;
  auto close = [&] {
    if (open.size() >= 2) blocks.push_back(open);
    open.clear();
  };
  for (const auto& [key, label] : items) {
    if (key == 0) {
      close();
      open.push_back(label);
      last = 0;
    } else if (!open.empty() && key == last + 1) {
      open.push_back(label);
      last = key;
    } else if (!open.empty()) {
      close();
    }
  }
  close();
  return blocks;
}

std::vector<Labels> oldNumberedBlocks(const std::string& s) {
  static const text::Regex re = old("(?m)^\\s*(\\d{1,2})[.)、]\\s+(.+?)\\s*$");
  std::vector<std::pair<int, std::string>> items;
  auto matches = re.all(s);
  if (matches.size() < 2) return {};
  for (const auto& m : matches) {
    const std::string digits = m.str(1);
    if (digits.empty() || digits.size() > 2 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
    const int number = std::stoi(digits);
    if (number < 1 || number > 8) continue;
    auto body = mcp::internal::cleanedOptionBody(m.str(2), 72);
    if (body) items.push_back({number - 1, std::to_string(number) + ". " + *body});
  }
  return blocksOf(items);
}

std::optional<Labels> oldLettered(const std::string& s) {
  static const text::Regex re =
      old("(?m)^\\s*[-*·]?\\s*([A-H])(?:[.:)）]\\s+|\\s*[（(][^）\\n]*[）)]\\s*|\\s+)(.+?)\\s*$");
  auto matches = re.all(s);
  if (matches.size() < 2) return std::nullopt;
  std::vector<std::pair<int, std::string>> items;
  for (const auto& m : matches) {
    const std::string letter = m.str(1);
    auto body = mcp::internal::cleanedOptionBody(m.str(2), 72);
    if (body) items.push_back({letter[0] - 'A', letter + ". " + *body});
  }
  auto blocks = blocksOf(items);
  if (blocks.empty()) return std::nullopt;
  return blocks.back();
}

std::optional<Labels> oldMarkdown(const std::string& s) {
  static const text::Regex re = old("(?m)^\\s*(?:[-*]\\s+)?\\*\\*([A-D]|Other)\\b([^*]*?)\\*\\*[ \\t]*(.*?)[ \\t]*$");
  auto matches = re.all(s);
  if (matches.size() < 2) return std::nullopt;
  Labels labels;
  for (const auto& m : matches) {
    std::string label = m.str(1) + text::trim(m.str(2));
    const std::string rest = text::trim(m.str(3));
    if (!rest.empty()) label += " " + rest;
    label = text::cut(label, 72);
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  }
  if (labels.size() < 2) return std::nullopt;
  if (labels.size() > 8) labels.resize(8);
  return labels;
}

std::string oldRecapCut(const std::string& s) {
  static const text::Regex recap = old("\\n(?:※ recap[:：]|\\* recap:|recap:)", text::Regex::kCaseInsensitive);
  auto m = recap.first(s);
  return m ? text::trim(std::string_view(s).substr(0, m->begin())) : s;
}

std::string oldStripMarkdownNoise(const std::string& input) {
  static const text::Regex fenced = old("```[\\s\\S]*?```");
  static const text::Regex rule = old("(?m)^[\\s:\\-]{3,}$");
  static const text::Regex lineMarks = old("(?m)^[\\s>]*(#{1,6}\\s+|[-*+·]\\s+|\\d+[.)]\\s+)");
  static const text::Regex spaces = old("\\s+");
  std::string s = fenced.replace(input, " ");
  s = text::replaceAll(s, "```", " ");
  s = text::replaceAll(s, "`", "");
  s = text::replaceAll(s, "|", " ");
  s = rule.replace(s, " ");
  s = lineMarks.replace(s, "");
  s = spaces.replace(s, " ");
  return text::trim(s);
}

// The ending test with every pattern run on every line, as before the patterns had tests
// that skip them.
bool oldActionableEnding(const std::string& s) {
  static const std::vector<text::Regex> lastLine = [] {
    std::vector<text::Regex> v;
    for (auto p : {"^[-*·]?\\s*[A-H][.:)）]\\s+\\S+", "^[A-H]\\s*[（(].+", "^[B-H]\\s+\\S+",
                   "^[-*]\\s+\\*\\*[A-H]\\b.*", "^方案\\s?[A-H]\\b.*", "^option\\s+[A-H]\\b.*",
                   "^\\d{1,2}[.)、]\\s+\\S+", "^[-*]\\s+\\*\\*\\d{1,2}\\b.*"})
      v.push_back(old(p, text::Regex::kCaseInsensitive));
    return v;
  }();
  static const text::Regex reply = old("(?i)(回|回复)\\s*(选项)?\\s*字母即可|reply\\s+with\\s+(a\\s+|the\\s+)?letter");
  static const text::Regex pick =
      old("(?i)(请|please\\s+)?(回复|选择|确认|pick|choose|reply).{0,24}[A-H](\\s*(或|/|or)\\s*[A-H])+[。.!！]?$");
  static const text::Regex lineBreak = old("[\\n\\r\\v\\f\\u0085\\u2028\\u2029]");
  const std::string t = text::trim(s);
  if (t.empty()) return false;
  const std::string last = text::suffix(t, 1);
  if (last == "?" || last == "？" || last == ":" || last == "：") return true;
  const auto breaks = lineBreak.all(t);
  const std::string line = text::trim(breaks.empty() ? t : t.substr(breaks.back().end()));
  auto any = [&](const std::string& l) {
    return std::any_of(lastLine.begin(), lastLine.end(), [&](const text::Regex& r) { return r.search(l); });
  };
  if (any(line)) return true;
  const std::string plain = text::replaceAll(line, "**", "");
  return any(plain) || reply.search(plain) || pick.search(plain);
}

// Earlier and current forms of the detector's yes-or-no line patterns.
const std::vector<std::pair<std::string, std::string>>& linePatternPairs() {
  static const std::vector<std::pair<std::string, std::string>> pairs = {
      {"(?m)^\\s*A\\s*[（(]", "(?m)^[\\t\\p{Zs}]*A\\s*[（(]"},
      {"(?m)^\\s*B(?:\\s|[（(])", "(?m)^[\\t\\p{Zs}]*B(?:\\s|[（(])"},
      {"(?m)^\\s*[-*]\\s+\\*\\*A\\b", "(?m)^[\\t\\p{Zs}]*[-*]\\s+\\*\\*A\\b"},
      {"(?m)^\\s*[-*]\\s+\\*\\*B\\b", "(?m)^[\\t\\p{Zs}]*[-*]\\s+\\*\\*B\\b"},
      {"(?m)^\\s*[-*]\\s+\\*\\*[A-D]\\b", "(?m)^[\\t\\p{Zs}]*[-*]\\s+\\*\\*[A-D]\\b"},
      {"(?m)^\\s*A\\s*[（(.]", "(?m)^[\\t\\p{Zs}]*A\\s*[（(.]"},
  };
  return pairs;
}

// ---- inputs ----

// Every text value in the real agents' files under tests/fixtures, short enough to be an ending.
std::vector<std::string> fixtureTexts() {
  std::vector<std::string> out;
  std::function<void(const Json&)> collect = [&](const Json& v) {
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (s.size() >= 2 && s.size() <= 8000) out.push_back(s);
    } else if (v.is_structured()) {
      for (const auto& e : v) collect(e);
    }
  };
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testsupport::fixture(""))) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".json" && ext != ".jsonl")) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (auto doc = platform::json::parse(line)) collect(*doc);
    }
    if (ext == ".json") {
      if (auto doc = platform::json::parse(testsupport::readFile(entry.path()))) collect(*doc);
    }
  }
  return out;
}

// Prose questions of the shapes the detector is written for.
const std::vector<std::string>& questionEndings() {
  static const std::vector<std::string> endings = {
      "两个方案：\n方案A：保留旧接口\n方案B：直接迁移\n你选哪个？",
      "Which option do you want?\n1. Alpha\n2. Beta",
      "接下来有几个方向，你选哪个？\n1. 先修复登录超时\n2. 优化缓存失效策略\n3. 补齐端到端测试\n",
      "请选择：\nA. 保留旧接口\nB. 只改前端\nC. 全部重写",
      "- **A** 保守方案\n- **B** 激进方案\n\n回复字母即可",
      "我先确认一下你的意图：你是想让我重构整个模块吗？",
      "要不要我继续把剩下的测试也补上？",
      "**Q1** 用哪种缓存？\n- **A** 内存\n- **B** 磁盘\n可多选：A B",
      "Should I use option A or option B?\n\noption A: keep it\noption B: drop it",
      "这是模拟一下提问效果，没有真正的选项。你觉得呢？",
      "改动总结\n## 改了什么\n1. 修复登录\n2. 更新文档",
      "全部测试已通过，改动已提交。",
      "Done.\n\n※ recap: earlier I asked which one?\n1. x\n2. y",
  };
  return endings;
}

// About `bytes` of a report with nothing the detector looks for: prose, plain bullets,
// code and tables.
std::string neutralReport(std::size_t bytes) {
  std::string m;
  for (int section = 1; m.size() < bytes; ++section) {
    m += "## 第" + std::to_string(section) + "节 改动说明\n\n";
    m += "这一段说明改动的背景与结果。The loader now reads rows lazily and keeps the tail cached.\n\n";
    m += "- 读取路径\n- 缓存策略\n\n```\nlet rows = reader.tail(path, 80)\n```\n\n";
    m += "| 文件 | 改动 |\n|---|---|\n| index | 缓存 |\n\n";
  }
  return m;
}

// Random mixes of the line shapes that the patterns treat differently at line starts,
// across line breaks and at line ends.
std::vector<std::string> generatedMixes(int count) {
  static const std::vector<std::string> lines = {
      "1. 甲", "2. 乙", "3) 丙 ", "  4、 丁", "１. 全角", "1.", "2.  ", "9. 九", "12. 十二",
      "A. 选项", "B) 乙方案", "C （说明） 正文", "D  四", "A (x)", "B ", "A", "- A. 带点", "· B：冒号",
      "- **A** 保守", "* **B. 激进**", "**C** 中", "**Other** 其他", "**Q1** 问题", "**A", "**B**",
      "方案A", "方案 B", "option A", "> - 引用", "> > 2. 深", "# 标题", "### 小节", "```", "`code`",
      "---", "|---|---|", "| a | b |", ":--:", "", " ", "\t", "\u3000", "\u00A0", "\u3000\u30001. 缩进",
      "\t- **D** 制表", "recap: x", "※ recap：y", "* Recap: z", "你选哪个？", "要不要继续?",
      "多选：A B", "请选一个", "模拟一下提问效果", "default mode", "x" + std::string(300, ' ') + "y",
      "1. a" + std::string(200, ' ') + "b", "A. " + std::string(100, '\t') + "尾", "- b. 小写", "e. 五",
      "ｂ. 全角", "\u0661. 阿拉伯数字", "·  C) 点", "请回复 A 或 B", "Reply with the letter", "pick a/B.",
      "**1** 粗体", "* **2. 二**", "Option C go", "方案C 详情", "G 七", "h (八)", "All done.",
      "ÄÖ Σ ΣΑ", "Ａ．全角字母", "Ⓐ 圈", "🄰 方", "İstanbul", "\xff\xfe 坏字节",
      "版本 1.2 说明", "见 3) 条", "\u00A01. 不换行空格", "\u20032) 宽空格", "\u200B1. 零宽", "①. 圈数字", "123. 三位"};
  static const std::vector<std::string> breaks = {"\n", "\n", "\n", "\r\n", "\r", "\n\n", " \n", "\u2028",
                                                  "\f", "\v", "\u0085"};
  std::mt19937 rng(20261214);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) {
      if (k) s += breaks[rng() % breaks.size()];
      s += lines[rng() % lines.size()];
    }
    out.push_back(std::move(s));
  }
  return out;
}

// All the texts the pattern comparison runs on.
std::vector<std::string> patternCorpus() {
  static const std::vector<std::string> corpus = [] {
    auto texts = fixtureTexts();
    for (const auto& e : questionEndings()) texts.push_back(e);
    for (auto& g : generatedMixes(3000)) texts.push_back(std::move(g));
    return texts;
  }();
  return corpus;
}

// The safety net's answers for one message, as text, for comparison.
std::string answers(const std::string& message) {
  std::string out;
  auto match = mcp::detect(message);
  out += match ? "match:" + match->snippet : "none";
  auto labels = mcp::extractOptionLabels(message);
  out += "\nlabels:" + (labels ? text::join(*labels, "|") : "none");
  out += "\nsimulation:" + std::to_string(mcp::suppressInformationalSimulation(message));
  out += "\nintent:" + std::to_string(mcp::isIntentClarificationLeak(message));
  out += "\nmultiple:" + std::to_string(mcp::allowsMultipleSelection(message));
  if (match) out += "\nquestion:" + mcp::cleanProseQuestionForDisplay(match->snippet, 180);
  return out;
}

// Answers with the tail as shipped, and with every operation reading the whole text.
struct BothAnswers {
  std::string tail;
  std::string whole;
};
BothAnswers bothAnswers(const std::string& message) {
  BothAnswers both;
  both.tail = answers(message);
  mcp::internal::setDecisionTailBytes(0);
  both.whole = answers(message);
  mcp::internal::setDecisionTailBytes(mcp::kDecisionTailBytes);
  return both;
}

}  // namespace

// Each side read once: searches are bounded by engine steps, not time, so a loaded machine
// gives the same answers.
template <class Now, class Before>
void expectSame(const Now& now, const Before& before, const std::string& what) {
  EXPECT_EQ(now(), before()) << what;
}

TEST(ProseDecisionTail, RewrittenPatternsGiveTheEarlierResults) {
  const auto corpus = patternCorpus();
  ASSERT_GT(corpus.size(), 3000u);
  std::vector<std::pair<text::Regex, text::Regex>> pairs;
  for (const auto& [before, now] : linePatternPairs()) pairs.emplace_back(old(before), old(now));
  for (const auto& s : corpus) {
    SCOPED_TRACE(s);
    expectSame([&] { return mcp::internal::contiguousNumberedLabelBlocks(s, 72); }, [&] { return oldNumberedBlocks(s); },
               "numbered blocks");
    expectSame([&] { return mcp::letteredOptionLabels(s, 72); }, [&] { return oldLettered(s); }, "lettered labels");
    expectSame([&] { return mcp::internal::markdownBulletLabels(s); }, [&] { return oldMarkdown(s); }, "bullet labels");
    expectSame([&] { return mcp::textByStrippingAgentRecap(s); }, [&] { return oldRecapCut(s); }, "recap cut");
    expectSame([&] { return mcp::internal::stripMarkdownNoise(s); }, [&] { return oldStripMarkdownNoise(s); },
               "markdown noise");
    expectSame([&] { return mcp::internal::hasActionableEnding(s); }, [&] { return oldActionableEnding(s); },
               "actionable ending");
    EXPECT_EQ(mcp::internal::lowerForPhrases(s), text::lower(s));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      expectSame([&] { return pairs[i].second.search(s); }, [&] { return pairs[i].first.search(s); },
                 linePatternPairs()[i].first);
    }
  }
}

TEST(ProseDecisionTail, RecapMarkersAfterLongRunsOfShortLines) {
  // The cut is looked for line by line over runs of any length: every marker, and the
  // near-misses, at every offset within and past a few hundred bytes of short lines.
  const std::vector<std::string> fillers = {"\n", "\n\n", "a\n", "r\n", "*\n", "\r\n", "recap\n", "* re\n", "※\n", "1. x\n"};
  const std::vector<std::string> markers = {"recap: a", "RECAP: b", "* Recap: c", "※ recap：d", "※ recap: e",
                                            "recap c", "* recap", "※recap: f", "*recap: g", "reca: h", ""};
  for (const auto& filler : fillers) {
    std::string run = "前面";
    for (int lines = 0; lines < 90; ++lines) {
      run += filler;
      for (const auto& marker : markers) {
        const std::string s = run + marker + "\n后面";
        expectSame([&] { return mcp::textByStrippingAgentRecap(s); }, [&] { return oldRecapCut(s); }, "recap cut");
      }
    }
  }
}

TEST(ProseDecisionTail, ShortMessagesAreReadWhole) {
  // Within the tail's size nothing is cut, so every real text is judged as before.
  for (const auto& s : fixtureTexts()) {
    const auto both = bothAnswers(s);
    EXPECT_EQ(both.tail, both.whole) << s;
  }
  EXPECT_EQ(mcp::decisionTail("short\ntext"), "short\ntext");
}

TEST(ProseDecisionTail, LongMessagesEndingInAQuestionGetTheWholeTextAnswers) {
  // Every real text after a report a little longer than the tail; the question shapes
  // after a long one too.
  const std::string report = neutralReport(24 << 10);
  for (const auto& ending : fixtureTexts()) {
    const auto both = bothAnswers(report + ending);
    EXPECT_EQ(both.tail, both.whole) << ending;
  }
  const std::string longReport = neutralReport(300 << 10);
  for (const auto& ending : questionEndings()) {
    const auto both = bothAnswers(report + ending);
    EXPECT_EQ(both.tail, both.whole) << ending;
    const auto longBoth = bothAnswers(longReport + ending);
    EXPECT_EQ(longBoth.tail, longBoth.whole) << ending;
  }
  // The cases that matter most do raise a question at all.
  EXPECT_TRUE(mcp::detect(neutralReport(300 << 10) + questionEndings()[1]));
  EXPECT_FALSE(mcp::detect(neutralReport(300 << 10) + questionEndings()[11]));
}

TEST(ProseDecisionTail, TheTailStartsAtALineStart) {
  const std::size_t n = mcp::kDecisionTailBytes;
  struct Case {
    std::string text;
    std::string tail;
  };
  const std::vector<Case> cases = {
      // The cut falls inside a line: the tail starts with the next one.
      {std::string(10, 'x') + "\n" + std::string(n + 5, 'a') + "\nlast", "last"},
      {std::string(n, 'a') + "\nb\nc", "b\nc"},
      // A CR LF pair is one break; a lone CR, U+2028 and U+0085 end lines too.
      {std::string(n, 'a') + "\r\nb", "b"},
      {std::string(n, 'a') + "\rb", "b"},
      {std::string(n, 'a') + "\u2028b", "b"},
      {std::string(n, 'a') + "\u0085b", "b"},
      // A line that starts exactly at the cut is kept whole.
      {std::string(10, 'x') + "\n" + std::string(n - 1, 'y'), std::string(n - 1, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::decisionTail(c.text), c.tail) << c.text.size();

  // No line start in the last part: the cut falls on the first whole character there.
  std::string cjk;
  while (cjk.size() < n + 10) cjk += "字";
  cjk += "?";
  const auto tail = mcp::decisionTail(cjk);
  EXPECT_LE(tail.size(), n);
  EXPECT_TRUE(text::isValidUtf8(tail));
  EXPECT_TRUE(tail.ends_with("字?"));
  // A break that ends the text leaves no line after it, so it is no place to start.
  const std::string lastBreak = std::string(10, 'x') + "\n" + std::string(n + 5, 'z') + "\n";
  EXPECT_EQ(mcp::decisionTail(lastBreak).size(), n);
}

TEST(ProseDecisionTail, RecapMarkersBeforeTheTailStillCutTheMessage) {
  // The recap is looked for in the whole message: a choice listed only after it, however
  // far from the end, does not count.
  const std::string message = "你选哪个？\n1. 甲\n2. 乙\n※ recap: " + neutralReport(100 << 10) + "要不要继续？";
  const auto match = mcp::detect(message);
  ASSERT_TRUE(match);
  EXPECT_NE(match->snippet.find("1. 甲"), std::string::npos);
  EXPECT_EQ(mcp::extractOptionLabels(message), (Labels{"1. 甲", "2. 乙"}));
}

}  // namespace prose_decision_tail_test
