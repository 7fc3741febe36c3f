// The prose multiple-choice decision, its guards and snippets, the safety-net texts
// and the question text of a prose alert.
#include "core/detection/multi_choice_prompt_detector.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/detection/detector_text.h"
#include "platform/text.h"
#include "platform/utf8_decode.h"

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
  static const Regex re = pattern("(?m)^[\\t\\p{Zs}]*A\\s*[（(]");
  return re;
}
const Regex& parenLineB() {
  static const Regex re = pattern("(?m)^[\\t\\p{Zs}]*B(?:\\s|[（(])");
  return re;
}
const Regex& boldBulletA() {
  static const Regex re = pattern("(?m)^[\\t\\p{Zs}]*[-*]\\s+\\*\\*A\\b");
  return re;
}
const Regex& boldBulletB() {
  static const Regex re = pattern("(?m)^[\\t\\p{Zs}]*[-*]\\s+\\*\\*B\\b");
  return re;
}

bool bothMatch(TextFacts& facts, const Regex& a, const Regex& b) {
  return a.search(facts.subject()) && b.search(facts.subject());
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
std::optional<std::string> pairedSnippet(TextFacts& facts, const Regex& ra, const Regex& rb,
                                         std::optional<std::size_t> limit) {
  const std::string_view t = facts.text();
  auto a = ra.first(facts.subject());
  if (!a) return std::nullopt;
  auto b = rb.first(facts.subject());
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

bool intentLeak(TextFacts& facts);

// Steps 3 to 8 of detect: the snippet, before the 600-character cut.
std::optional<std::string> chooseSnippet(TextFacts& facts) {
  const std::string_view t = facts.text();
  // Paired plan names, then paired English options, at most 800 characters apart.
  if (has(t, "方案")) {
    if (auto s = pairedSnippet(facts, planA(), planB(), kPlanDistanceLimit)) return s;
  }
  if (hasAsciiIgnoringCase(t, "option")) {
    static const Regex optionA = pattern("option\\s+A\\b", Regex::kCaseInsensitive);
    static const Regex optionB = pattern("option\\s+B\\b", Regex::kCaseInsensitive);
    if (auto s = pairedSnippet(facts, optionA, optionB, kPlanDistanceLimit)) return s;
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
    if (auto s = pairedSnippet(facts, letteredLineA(), letteredLineB(), std::nullopt)) return s;
  }

  std::size_t window = 0;
  static const Regex questionNumber = pattern("\\*\\*Q\\d+");
  static const Regex boldBulletLetter = pattern("(?m)^[\\t\\p{Zs}]*[-*]\\s+\\*\\*[A-D]\\b");
  if (letters && bothMatch(facts, parenLineA(), parenLineB())) {
    window = 800;
  } else if ((has(t, "**A") && has(t, "**B") && bothMatch(facts, boldBulletA(), boldBulletB())) ||
             markdownBulletLabels(facts) || (has(t, "**Q") && bothMatch(facts, questionNumber, boldBulletLetter)) ||
             internal::numberedOptionLabels(facts, kMaxLabelChars)) {
    window = 1200;
  } else if (intentLeak(facts)) {
    window = 600;
  } else {
    return std::nullopt;
  }
  return text::suffix(t, window);
}

// The text after the last line break of s.
std::string_view lastLine(std::string_view s) {
  for (std::size_t i = s.size(); i-- > 0;) {
    if (endsLineBreak(s, i)) return s.substr(i + 1);
  }
  return s;
}

// A last-line pattern, with a test that every line it matches passes. Each pattern is
// compiled only when a line first passes its test, so a hook process compiles few.
struct LastLinePattern {
  std::string_view source;
  bool (*mayMatch)(std::string_view line);
};

bool hasAny(std::string_view line, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return has(line, p); });
}
bool startsWithBullet(std::string_view line) { return line.starts_with('-') || line.starts_with('*'); }
bool isLetterIn(char c, char from, char to) { return (c >= from && c <= to) || (c >= from + 32 && c <= to + 32); }

// The first character is a digit of any script (what \d takes, and more).
bool startsWithDigit(std::string_view line) {
  if (line.empty()) return false;
  if (static_cast<unsigned char>(line[0]) < 0x80) return line[0] >= '0' && line[0] <= '9';
  const auto d = platform::text::detail::decodeAt(line, 0);
  return text::isNumericCluster(line.substr(0, d.len));
}

// "^[-*·]?\s*[A-H][.:)）]": past an optional bullet and blanks, a letter A to H (either case)
// and one of the four marks.
bool lettersLine(std::string_view line) {
  if (startsWithBullet(line)) line.remove_prefix(1);
  else if (line.starts_with("·")) line.remove_prefix(std::string_view("·").size());
  while (!line.empty()) {
    const auto d = platform::text::detail::decodeAt(line, 0);
    if (!text::isWhitespace(d.cp)) break;
    line.remove_prefix(d.len);
  }
  if (line.size() < 2 || !isLetterIn(line[0], 'A', 'H')) return false;
  const std::string_view mark = line.substr(1);
  return mark[0] == '.' || mark[0] == ':' || mark[0] == ')' || mark.starts_with("）");
}

constexpr LastLinePattern kLastLinePatterns[] = {
    {"^[-*·]?\\s*[A-H][.:)）]\\s+\\S+", lettersLine},
    {"^[A-H]\\s*[（(].+",
     [](std::string_view l) { return !l.empty() && isLetterIn(l[0], 'A', 'H') && hasAny(l, {"(", "（"}); }},
    {"^[B-H]\\s+\\S+", [](std::string_view l) {
       return l.size() > 1 && isLetterIn(l[0], 'B', 'H') && text::isWhitespace(platform::text::detail::decodeAt(l, 1).cp);
     }},
    {"^[-*]\\s+\\*\\*[A-H]\\b.*", [](std::string_view l) { return startsWithBullet(l) && has(l, "**"); }},
    {"^方案\\s?[A-H]\\b.*", [](std::string_view l) { return l.starts_with("方案"); }},
    {"^option\\s+[A-H]\\b.*", [](std::string_view l) { return hasAsciiIgnoringCase(l.substr(0, 6), "option"); }},
    {"^\\d{1,2}[.)、]\\s+\\S+", startsWithDigit},
    {"^[-*]\\s+\\*\\*\\d{1,2}\\b.*", [](std::string_view l) { return startsWithBullet(l) && has(l, "**"); }},
};

template <std::size_t I>
const Regex& lastLineRegex() {
  static const Regex re = pattern(kLastLinePatterns[I].source, Regex::kCaseInsensitive);
  return re;
}

template <std::size_t... I>
bool matchesLastLinePattern(std::string_view line, std::index_sequence<I...>) {
  return ((kLastLinePatterns[I].mayMatch(line) && lastLineRegex<I>().search(line)) || ...);
}

bool matchesLastLinePattern(std::string_view line) {
  return matchesLastLinePattern(line, std::make_index_sequence<std::size(kLastLinePatterns)>());
}

// The simulation patterns, each with the literal that every match of it holds: a pattern
// is compiled and run only when its literal is there.
struct Simulation {
  std::string_view literal;
  bool asciiIgnoringCase;
  std::string_view source;
};

constexpr Simulation kSimulations[] = {
    {"模拟", false, "(?i)模拟.{0,24}(提问|选项|效果|结构化)"},
    {"无法", false, "(?i)无法.{0,32}(弹出|调用|使用).{0,24}(结构化|选项|工具|可点选)"},
    {"default", true, "(?i)default\\s*mode"},
    {"没有", false, "(?i)没有.{0,16}结构化提问"},
    {"退回到纯文本", false, "(?i)退回到纯文本"},
    {"不能", false, "(?i)不能.{0,16}可点选"},
    {"无法真正弹出", false, "(?i)无法真正弹出"},
};

template <std::size_t I>
bool simulationMatches(TextFacts& facts) {
  constexpr const Simulation& p = kSimulations[I];
  const std::string_view s = facts.text();
  if (!(p.asciiIgnoringCase ? hasAsciiIgnoringCase(s, p.literal) : has(s, p.literal))) return false;
  static const Regex re = pattern(p.source);
  return re.search(facts.subject());
}

template <std::size_t... I>
bool anySimulation(TextFacts& facts, std::index_sequence<I...>) {
  return (simulationMatches<I>(facts) || ...);
}

// hasActionableMultipleChoiceStructure on a prepared text.
bool choiceStructure(TextFacts& facts) {
  const std::string_view s = facts.text();
  const std::string_view cut = recapCut(s);
  if (cut.size() == s.size()) {
    if (optionLabelsOfCutText(facts)) return true;
  } else {
    TextFacts cutFacts(cut);
    if (optionLabelsOfCutText(cutFacts)) return true;
  }
  if (has(s, "方案") && bothMatch(facts, planA(), planB())) return true;
  if (hasAAndB(s) && (bothMatch(facts, parenLineA(), parenLineB()) || bothMatch(facts, letteredLineA(), letteredLineB())))
    return true;
  if (has(s, "**A") && has(s, "**B") && bothMatch(facts, boldBulletA(), boldBulletB())) return true;
  return internal::numberedOptionLabels(facts, kMaxLabelChars).has_value();
}

bool intentLeak(TextFacts& facts) {
  if (suppressInformationalSimulation(facts)) return false;
  const std::string_view s = facts.text();
  static const Regex letteredStart = pattern("(?m)^[\\t\\p{Zs}]*A\\s*[（(.]");
  if ((has(s, "A") && letteredStart.search(facts.subject())) || (has(s, "方案") && planA().search(facts.subject())))
    return false;
  static const PhraseSet intents{"确认一下你的意图", "确认一下意图", "先确认一下", "你是想", "你想让我",
                                 "你希望我", "你说的是", "你指的是", "具体是指", "clarify your intent",
                                 "confirm your intent", "what you meant", "what you want me to"};
  std::string tail = text::suffix(s, 500);
  if (!intents.foundIn(tail)) return false;
  return text::contains(tail, "?") || text::contains(tail, "？") || text::contains(tail, "：") ||
         text::contains(tail, ":");
}

}  // namespace

namespace internal {

bool TextFacts::isSimulation() {
  if (!simulation_) simulation_ = anySimulation(*this, std::make_index_sequence<std::size(kSimulations)>());
  return *simulation_;
}

bool TextFacts::hasChoiceStructure() {
  if (!structure_) structure_ = choiceStructure(*this);
  return *structure_;
}

bool suppressInformationalSimulation(TextFacts& facts) { return facts.isSimulation() && !facts.hasChoiceStructure(); }

bool hasActionableMultipleChoiceStructure(std::string_view s) {
  TextFacts facts(s);
  return facts.hasChoiceStructure();
}

bool hasActionableEnding(std::string_view s) {
  const std::string_view trimmed = trimmedView(s);
  if (trimmed.empty()) return false;
  std::string last = text::suffix(trimmed, 1);
  if (last == "?" || last == "？" || last == ":" || last == "：") return true;
  const std::string_view line = trimmedView(lastLine(trimmed));
  if (matchesLastLinePattern(line)) return true;
  std::string plain = text::replaceAll(line, "**", "");
  if (matchesLastLinePattern(plain)) return true;
  if (has(plain, "字母即可") || hasAsciiIgnoringCase(plain, "letter")) {
    static const Regex replyWithLetter =
        pattern("(?i)(回|回复)\\s*(选项)?\\s*字母即可|reply\\s+with\\s+(a\\s+|the\\s+)?letter");
    if (replyWithLetter.search(plain)) return true;
  }
  if (!hasAny(plain, {"回复", "选择", "确认"}) && !hasAsciiIgnoringCase(plain, "pick") &&
      !hasAsciiIgnoringCase(plain, "choose") && !hasAsciiIgnoringCase(plain, "reply") &&
      !has(plain, "\u212A"))  // the Kelvin sign, which ignoring case is "k"
    return false;
  static const Regex pickLetters = pattern(
      "(?i)(请|please\\s+)?(回复|选择|确认|pick|choose|reply).{0,24}[A-H](\\s*(或|/|or)\\s*[A-H])+[。.!！]?$");
  return pickLetters.search(plain);
}

}  // namespace internal

std::optional<Match> detect(std::string_view message) {
  TextFacts facts(decisionTail(recapCut(message)));
  if (suppressInformationalSimulation(facts)) return std::nullopt;
  if (isVerificationInstructionMenu(facts.text())) return std::nullopt;
  if (facts.isSummary()) return std::nullopt;
  if (!hasActionableEnding(facts.text())) return std::nullopt;
  auto snippet = chooseSnippet(facts);
  if (!snippet) return std::nullopt;
  return Match{text::cut(*snippet, kSnippetLimit)};
}

bool isInformationalSimulation(std::string_view s) {
  TextFacts facts(decisionTail(s));
  return facts.isSimulation();
}

bool suppressInformationalSimulation(std::string_view s) {
  TextFacts facts(decisionTail(s));
  return suppressInformationalSimulation(facts);
}

bool isVerificationInstructionMenu(std::string_view s) {
  static const PhraseSet phrases{"请这样验证",      "请按下列步骤验证", "请按以下步骤验证",
                                 "请按上面步骤验证", "请这样测",         "请按下列步骤测",
                                 "请按以下步骤测",   "验证步骤",         "验证清单",
                                 "自测建议",         "自测步骤",         "联调验证",
                                 "### 请这样验证",   "## 请这样验证",    "please verify like this",
                                 "please verify as follows", "how to verify", "verification steps",
                                 "test plan",        "steps to verify",  "to verify:"};
  return phrases.foundIn(text::suffix(decisionTail(s), 1800));
}

bool isIntentClarificationLeak(std::string_view s) {
  TextFacts facts(decisionTail(s));
  return intentLeak(facts);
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

// Removes every match of "(?m)^[\s>]*(#{1,6}\s+|[-*+·]\s+|\d+[.)]\s+)": quote marks,
// headings, bullets and list numbers at line starts. No mark begins with a blank or ">",
// so a mark follows the whole run of them from a line start or none does, and every line
// start inside the run would end at the same place: the run is taken once, and the
// matches that hold a mark are cut out.
std::string withoutLineMarks(const std::string& raw) {
  static const Regex lineMarks = pattern("(?m)^[\\s>]*+(#{1,6}\\s+|[-*+·]\\s+|\\d+[.)]\\s+)?");
  // A replacement writes the text back as ICU read it, invalid bytes as U+FFFD.
  const std::string s = text::isValidUtf8(raw) ? raw : text::sanitizeUtf8(raw);
  std::string out;
  std::size_t kept = 0;
  for (const auto& m : lineMarks.all(s)) {
    if (!m.matched(1)) continue;
    out.append(s, kept, m.begin() - kept);
    kept = m.end();
  }
  if (kept == 0) return raw;  // no mark: the text is left as it was
  out.append(s, kept, std::string::npos);
  return out;
}

}  // namespace

namespace internal {

std::string stripMarkdownNoise(std::string_view input) {
  static const Regex fenced = pattern("```[\\s\\S]*?```");
  static const Regex rule = pattern("(?m)^[\\s:\\-]{3,}$");
  static const Regex spaces = pattern("\\s+");
  std::string s = fenced.replace(input, " ");
  s = text::replaceAll(s, "```", " ");
  s = text::replaceAll(s, "`", "");
  s = text::replaceAll(s, "|", " ");
  s = rule.replace(s, " ");
  s = withoutLineMarks(s);
  s = spaces.replace(s, " ");
  return text::trim(s);
}

std::string extractTrailingQuestion(std::string_view s, std::size_t maxChars) {
  auto marks = sentenceMarks(s);
  auto q = std::find_if(marks.rbegin(), marks.rend(), [](const Mark& m) { return m.question; });
  if (q == marks.rend()) return cutTo(s, maxChars);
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
  return cutTo(question, maxChars);
}

}  // namespace internal

std::string cleanProseQuestionForDisplay(std::string_view whole, std::size_t maxChars) {
  const std::string_view input = decisionTail(whole);
  std::string s = stripMarkdownNoise(input);
  // Only markdown noise (a lone code fence, a run of backticks or pipes): the text itself,
  // held to the same limit as a question.
  if (s.empty()) {
    return cutTo(text::trim(input), maxChars);
  }
  return extractTrailingQuestion(s, maxChars);
}

}  // namespace flarepost::MultiChoicePromptDetector
