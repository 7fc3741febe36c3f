// The prose multiple-choice decision, its guards and snippets, the safety-net texts
// and the question text of a prose alert.
#include "core/detection/multi_choice_prompt_detector.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/detection/detector_text.h"
#include "platform/text.h"

namespace flarepost::MultiChoicePromptDetector {

namespace text = platform::text;
using text::Regex;
using text::RegexMatch;
using namespace internal;

namespace {

constexpr std::size_t kMaxLabelChars = 72;
constexpr std::size_t kSnippetLimit = 600;
constexpr std::size_t kPlanDistanceLimit = 800;
constexpr std::size_t kSnippetMargin = 200;

const Regex& planA() {
  static const Regex re = pattern("方案\\s?A");
  return re;
}
const Regex& planB() {
  static const Regex re = pattern("方案\\s?B");
  return re;
}
const Regex& letteredLineA() {
  static const Regex re = pattern("(?m)^[-*·]?\\s?A[.\\:\\)）]\\s+");
  return re;
}
const Regex& letteredLineB() {
  static const Regex re = pattern("(?m)^[-*·]?\\s?B[.\\:\\)）]\\s+");
  return re;
}
const Regex& parenLineA() {
  static const Regex re = pattern("(?m)^\\s*A\\s*[（(]");
  return re;
}
const Regex& parenLineB() {
  static const Regex re = pattern("(?m)^\\s*B(?:\\s|[（(])");
  return re;
}
const Regex& boldBulletA() {
  static const Regex re = pattern("(?m)^\\s*[-*]\\s+\\*\\*A\\b");
  return re;
}
const Regex& boldBulletB() {
  static const Regex re = pattern("(?m)^\\s*[-*]\\s+\\*\\*B\\b");
  return re;
}

// One UTF-16 conversion of the text serves both patterns.
bool bothMatch(std::string_view s, const Regex& a, const Regex& b) {
  const text::RegexSubject subject(s);
  return a.search(subject) && b.search(subject);
}

bool hasAAndB(std::string_view s) { return has(s, "A") && has(s, "B"); }

// From 200 characters before the earlier match start to 200 characters after the later end.
std::string snippetAround(std::string_view t, const RegexMatch& a, const RegexMatch& b) {
  std::size_t from = std::min(graphemeStart(t, a), graphemeStart(t, b));
  std::size_t to = std::max(graphemeEnd(t, a), graphemeEnd(t, b)) + kSnippetMargin;
  from = from > kSnippetMargin ? from - kSnippetMargin : 0;
  return text::trim(text::substr(t, from, to - from));
}

// Both patterns match and their first matches start at most `limit` characters apart
// (no limit when absent); the snippet around them.
std::optional<std::string> pairedSnippet(std::string_view t, const Regex& ra, const Regex& rb,
                                         std::optional<std::size_t> limit) {
  auto a = ra.first(t);
  if (!a) return std::nullopt;
  auto b = rb.first(t);
  if (!b) return std::nullopt;
  if (limit) {
    std::size_t pa = graphemeStart(t, *a);
    std::size_t pb = graphemeStart(t, *b);
    if ((pa > pb ? pa - pb : pb - pa) > *limit) return std::nullopt;
  }
  return snippetAround(t, *a, *b);
}

const PhraseSet& tailLeakPhrases() {
  static const PhraseSet set{
      "请确认",   "需要你确认", "选哪个",     "走哪个方案",  "走哪条路径",          "你来定",
      "哪个先做", "回复",       "请选择",     "确认一下你的意图", "确认一下意图",      "先确认一下",
      "你是想",   "你想让我",   "你希望我",   "要不要",      "是否",                "需要我",
      "要我",     "还是",       "吗？",       "吗?",         "呢？",                "该不该",
      "能不能",   "可不可以",   "行不行",     "好不好",      "对吗",                "好吗",
      "行吗",     "可以吗",     "对不对",     "should I",    "which one",           "which would",
      "pick one", "choose one", "shall I",    "do you want", "would you prefer",    "or should",
      "confirm your intent", "clarify your intent", "what you meant"};
  return set;
}

// Steps 3 to 8 of detect: the snippet, before the 600-character cut.
std::optional<std::string> chooseSnippet(TextFacts& facts) {
  const std::string_view t = facts.text();
  // Paired plan names, then paired English options, at most 800 characters apart.
  if (has(t, "方案")) {
    if (auto s = pairedSnippet(t, planA(), planB(), kPlanDistanceLimit)) return s;
  }
  if (hasAsciiIgnoringCase(t, "option")) {
    static const Regex optionA = pattern("option\\s+A\\b", Regex::kCaseInsensitive);
    static const Regex optionB = pattern("option\\s+B\\b", Regex::kCaseInsensitive);
    if (auto s = pairedSnippet(t, optionA, optionB, kPlanDistanceLimit)) return s;
  }

  // An ask phrase in the last 400 characters.
  std::string tail = text::suffix(t, 400);
  if ((text::contains(tail, "?") || text::contains(tail, "？")) && tailLeakPhrases().foundIn(tail)) {
    // T's recap is already cut, so its labels are those of the cut text.
    if (facts.numberedBlocks72().empty()) return tail;
    if (optionLabelsOfCutText(facts)) return tail;
  }

  const bool letters = hasAAndB(t);
  if (letters) {
    if (auto s = pairedSnippet(t, letteredLineA(), letteredLineB(), std::nullopt)) return s;
  }

  std::size_t window = 0;
  static const Regex questionNumber = pattern("\\*\\*Q\\d+");
  static const Regex boldBulletLetter = pattern("(?m)^\\s*[-*]\\s+\\*\\*[A-D]\\b");
  if (letters && bothMatch(t, parenLineA(), parenLineB())) {
    window = 800;
  } else if ((has(t, "**A") && has(t, "**B") && bothMatch(t, boldBulletA(), boldBulletB())) ||
             markdownBulletLabels(t) || (has(t, "**Q") && bothMatch(t, questionNumber, boldBulletLetter)) ||
             internal::numberedOptionLabels(facts, kMaxLabelChars)) {
    window = 1200;
  } else if (isIntentClarificationLeak(t)) {
    window = 600;
  } else {
    return std::nullopt;
  }
  return text::suffix(t, window);
}

bool isLineBreakAt(std::string_view s, std::size_t i, std::size_t& breakStart) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
    breakStart = i;
    return true;
  }
  if (c == 0x85 && i >= 1 && byte(i - 1) == 0xC2) {  // U+0085
    breakStart = i - 1;
    return true;
  }
  if ((c == 0xA8 || c == 0xA9) && i >= 2 && byte(i - 1) == 0x80 && byte(i - 2) == 0xE2) {  // U+2028, U+2029
    breakStart = i - 2;
    return true;
  }
  return false;
}

// The text after the last line break of s.
std::string_view lastLine(std::string_view s) {
  for (std::size_t i = s.size(); i-- > 0;) {
    std::size_t breakStart = 0;
    if (isLineBreakAt(s, i, breakStart)) return s.substr(i + 1);
  }
  return s;
}

const std::vector<Regex>& lastLinePatterns() {
  static const std::vector<Regex> patterns = [] {
    std::vector<Regex> v;
    for (auto p : {"^[-*·]?\\s*[A-H][.:)）]\\s+\\S+", "^[A-H]\\s*[（(].+", "^[B-H]\\s+\\S+",
                   "^[-*]\\s+\\*\\*[A-H]\\b.*", "^方案\\s?[A-H]\\b.*", "^option\\s+[A-H]\\b.*",
                   "^\\d{1,2}[.)、]\\s+\\S+", "^[-*]\\s+\\*\\*\\d{1,2}\\b.*"}) {
      v.push_back(pattern(p, Regex::kCaseInsensitive));
    }
    return v;
  }();
  return patterns;
}

bool matchesLastLinePattern(std::string_view line) {
  const auto& patterns = lastLinePatterns();
  return std::any_of(patterns.begin(), patterns.end(), [&](const Regex& r) { return r.search(line); });
}

}  // namespace

namespace internal {

bool hasActionableMultipleChoiceStructure(std::string_view s) {
  if (extractOptionLabels(s)) return true;
  if (has(s, "方案") && bothMatch(s, planA(), planB())) return true;
  if (hasAAndB(s) && (bothMatch(s, parenLineA(), parenLineB()) || bothMatch(s, letteredLineA(), letteredLineB())))
    return true;
  if (has(s, "**A") && has(s, "**B") && bothMatch(s, boldBulletA(), boldBulletB())) return true;
  return MultiChoicePromptDetector::numberedOptionLabels(s, kMaxLabelChars).has_value();
}

bool hasActionableEnding(std::string_view s) {
  std::string trimmed = text::trim(s);
  if (trimmed.empty()) return false;
  std::string last = text::suffix(trimmed, 1);
  if (last == "?" || last == "？" || last == ":" || last == "：") return true;
  std::string line = text::trim(lastLine(trimmed));
  if (matchesLastLinePattern(line)) return true;
  std::string plain = text::replaceAll(line, "**", "");
  if (matchesLastLinePattern(plain)) return true;
  static const Regex replyWithLetter =
      pattern("(?i)(回|回复)\\s*(选项)?\\s*字母即可|reply\\s+with\\s+(a\\s+|the\\s+)?letter");
  if (replyWithLetter.search(plain)) return true;
  static const Regex pickLetters = pattern(
      "(?i)(请|please\\s+)?(回复|选择|确认|pick|choose|reply).{0,24}[A-H](\\s*(或|/|or)\\s*[A-H])+[。.!！]?$");
  return pickLetters.search(plain);
}

}  // namespace internal

std::optional<Match> detect(std::string_view message) {
  const std::string t = textByStrippingAgentRecap(message);
  if (isInformationalSimulation(t) && !hasActionableMultipleChoiceStructure(t)) return std::nullopt;
  if (isVerificationInstructionMenu(t)) return std::nullopt;
  TextFacts facts(t);
  if (facts.isSummary()) return std::nullopt;
  if (!hasActionableEnding(t)) return std::nullopt;
  auto snippet = chooseSnippet(facts);
  if (!snippet) return std::nullopt;
  return Match{text::cut(*snippet, kSnippetLimit)};
}

bool isInformationalSimulation(std::string_view s) {
  // Each pattern with the literal that every match of it holds.
  struct Simulation {
    std::string_view literal;
    bool asciiIgnoringCase;
    Regex re;
  };
  static const std::vector<Simulation> patterns = [] {
    std::vector<Simulation> v;
    v.push_back({"模拟", false, pattern("(?i)模拟.{0,24}(提问|选项|效果|结构化)")});
    v.push_back({"无法", false, pattern("(?i)无法.{0,32}(弹出|调用|使用).{0,24}(结构化|选项|工具|可点选)")});
    v.push_back({"default", true, pattern("(?i)default\\s*mode")});
    v.push_back({"没有", false, pattern("(?i)没有.{0,16}结构化提问")});
    v.push_back({"退回到纯文本", false, pattern("(?i)退回到纯文本")});
    v.push_back({"不能", false, pattern("(?i)不能.{0,16}可点选")});
    v.push_back({"无法真正弹出", false, pattern("(?i)无法真正弹出")});
    return v;
  }();
  // The text is converted for the patterns once, and only when one of their literals is there.
  std::optional<text::RegexSubject> subject;
  return std::any_of(patterns.begin(), patterns.end(), [&](const Simulation& p) {
    bool present = p.asciiIgnoringCase ? hasAsciiIgnoringCase(s, p.literal) : has(s, p.literal);
    if (!present) return false;
    if (!subject) subject.emplace(s);
    return p.re.search(*subject);
  });
}

bool suppressInformationalSimulation(std::string_view s) {
  return isInformationalSimulation(s) && !hasActionableMultipleChoiceStructure(s);
}

bool isVerificationInstructionMenu(std::string_view s) {
  static const PhraseSet phrases{"请这样验证",      "请按下列步骤验证", "请按以下步骤验证",
                                 "请按上面步骤验证", "请这样测",         "请按下列步骤测",
                                 "请按以下步骤测",   "验证步骤",         "验证清单",
                                 "自测建议",         "自测步骤",         "联调验证",
                                 "### 请这样验证",   "## 请这样验证",    "please verify like this",
                                 "please verify as follows", "how to verify", "verification steps",
                                 "test plan",        "steps to verify",  "to verify:"};
  return phrases.foundIn(text::suffix(s, 1800));
}

bool isIntentClarificationLeak(std::string_view s) {
  if (suppressInformationalSimulation(s)) return false;
  static const Regex letteredStart = pattern("(?m)^\\s*A\\s*[（(.]");
  if ((has(s, "A") && letteredStart.search(s)) || (has(s, "方案") && planA().search(s))) return false;
  static const PhraseSet intents{"确认一下你的意图", "确认一下意图", "先确认一下", "你是想", "你想让我",
                                 "你希望我", "你说的是", "你指的是", "具体是指", "clarify your intent",
                                 "confirm your intent", "what you meant", "what you want me to"};
  std::string tail = text::suffix(s, 500);
  if (!intents.foundIn(tail)) return false;
  return text::contains(tail, "?") || text::contains(tail, "？") || text::contains(tail, "：") ||
         text::contains(tail, ":");
}

std::string safetyNetTitle(std::optional<std::string_view> host, bool isIntentClarificationLeak) {
  std::string tag = text::lower(host.value_or(""));
  std::string name = "Agent";
  if (tag == "cursor" || tag == "vscode") {
    name = "Cursor";
  } else if (tag == "claude") {
    name = "Claude";
  } else if (tag == "codex") {
    name = "Codex";
  } else if (tag == "cmux") {
    name = "cmux";
  }
  return name + (isIntentClarificationLeak ? " · 未结构化提问" : " · 等你回答");
}

// ---- The question text of a prose alert ----

namespace {

struct Mark {
  std::size_t begin;  // byte offsets of one terminator character
  std::size_t end;
  bool question;
};

// Decodes one UTF-8 code point at i (advancing i); invalid bytes count as one unit each.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += n;
  return cp;
}

std::vector<Mark> sentenceMarks(std::string_view s) {
  std::vector<Mark> marks;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t begin = i;
    char32_t c = nextCodePoint(s, i);
    bool question = c == U'?' || c == U'？';
    if (question || c == U'。' || c == U'！' || c == U'!' || c == U'…' || c == U'\n') {
      marks.push_back({begin, i, question});
    }
  }
  return marks;
}

std::string cutTo(std::string_view s, std::size_t maxChars) {
  return text::cut(s, std::max<std::size_t>(maxChars, 1));
}

}  // namespace

namespace internal {

std::string stripMarkdownNoise(std::string_view input) {
  static const Regex fenced = pattern("```[\\s\\S]*?```");
  static const Regex rule = pattern("(?m)^[\\s:\\-]{3,}$");
  static const Regex lineMarks = pattern("(?m)^[\\s>]*(#{1,6}\\s+|[-*+·]\\s+|\\d+[.)]\\s+)");
  static const Regex spaces = pattern("\\s+");
  std::string s = fenced.replace(input, " ");
  s = text::replaceAll(s, "```", " ");
  s = text::replaceAll(s, "`", "");
  s = text::replaceAll(s, "|", " ");
  s = rule.replace(s, " ");
  s = lineMarks.replace(s, "");
  s = spaces.replace(s, " ");
  return text::trim(s);
}

std::string extractTrailingQuestion(std::string_view s, std::size_t maxChars) {
  auto marks = sentenceMarks(s);
  auto q = std::find_if(marks.rbegin(), marks.rend(), [](const Mark& m) { return m.question; });
  if (q == marks.rend()) return text::length(s) <= maxChars ? std::string(s) : cutTo(s, maxChars);
  // Marks before the question mark, nearest first.
  auto before = std::next(q);
  std::size_t start = before == marks.rend() ? 0 : before->end;
  std::string question = text::trim(s.substr(start, q->end - start));
  if (start != 0) {
    auto previous = std::next(before);
    std::size_t prevStart = previous == marks.rend() ? 0 : previous->end;
    std::string prior = text::trim(s.substr(prevStart, start - prevStart));
    if (!prior.empty() && text::length(prior) + text::length(question) + 1 <= maxChars) {
      return prior + "\n" + question;
    }
  }
  return text::length(question) <= maxChars ? question : cutTo(question, maxChars);
}

}  // namespace internal

std::string cleanProseQuestionForDisplay(std::string_view input, std::size_t maxChars) {
  std::string s = stripMarkdownNoise(input);
  if (s.empty()) return text::trim(input);
  return extractTrailingQuestion(s, maxChars);
}

}  // namespace flarepost::MultiChoicePromptDetector
