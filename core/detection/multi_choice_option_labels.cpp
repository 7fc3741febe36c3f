// Option labels, the numbered-list choice test, the recap cut and the multi-select flag.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/detection/detector_text.h"
#include "core/detection/multi_choice_prompt_detector.h"
#include "platform/byte_scan.h"
#include "platform/text.h"
#include "platform/utf8_decode.h"

namespace flarepost::MultiChoicePromptDetector {

namespace text = platform::text;
using text::Regex;
using text::RegexMatch;

namespace internal {

Regex pattern(std::string_view source, unsigned flags) {
  Regex r = Regex::fixed(source, flags);
  r.setTimeLimit(kPatternTimeLimit);
  return r;
}

namespace {

// Ranges without cased letters: punctuation, symbols, arrows, box drawing, CJK, Hangul,
// full-width punctuation and emoji. A text whose other characters are all ASCII lowers
// byte by byte, without ICU's case data (a hook process then never loads it).
bool caseless(char32_t c) {
  return c == 0xB7 || (c >= 0x2000 && c <= 0x206F) || (c >= 0x2190 && c <= 0x21FF) || (c >= 0x2500 && c <= 0x27BF) ||
         (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xFF01 && c <= 0xFF20) ||
         (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65) || (c >= 0x1F000 && c <= 0x1FAFF);
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 0; i < out.size();) {
    const auto d = platform::text::detail::decodeAt(out, i);
    if (d.cp >= 0x80 && (!d.ok || !caseless(d.cp))) return text::lower(s);
    if (d.cp >= 'A' && d.cp <= 'Z') out[i] = static_cast<char>(d.cp - 'A' + 'a');
    i += d.len;
  }
  return out;
}

}  // namespace

PhraseSet::PhraseSet(std::span<const std::string_view> phrases) {
  lowered_.reserve(phrases.size());
  for (auto p : phrases) lowered_.push_back(lowered(p));
}

PhraseSet::PhraseSet(std::initializer_list<std::string_view> phrases)
    : PhraseSet(std::span<const std::string_view>(phrases.begin(), phrases.size())) {}

bool PhraseSet::foundInLowered(std::string_view loweredText) const {
  return std::any_of(lowered_.begin(), lowered_.end(),
                     [&](const std::string& p) { return loweredText.find(p) != std::string_view::npos; });
}

std::string lowerForPhrases(std::string_view s) { return lowered(s); }

bool PhraseSet::foundIn(std::string_view s) const { return foundInLowered(lowered(s)); }

bool hasAsciiIgnoringCase(std::string_view s, std::string_view lowerLiteral) {
  if (lowerLiteral.empty()) return true;
  auto lowerByte = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto restMatches = [&](std::size_t at) {
    for (std::size_t k = 1; k < lowerLiteral.size(); ++k)
      if (lowerByte(s[at + k]) != lowerLiteral[k]) return false;
    return true;
  };
  const char small = lowerLiteral[0];
  const char capital = small >= 'a' && small <= 'z' ? static_cast<char>(small - 'a' + 'A') : small;
  for (char first : {small, capital}) {
    for (std::size_t at = s.find(first); at != std::string_view::npos && at + lowerLiteral.size() <= s.size();
         at = s.find(first, at + 1)) {
      if (restMatches(at)) return true;
    }
    if (capital == small) break;
  }
  return false;
}

std::size_t graphemeStart(std::string_view s, const RegexMatch& m) { return text::graphemeIndexAtByte(s, m.begin()); }

std::size_t graphemeEnd(std::string_view s, const RegexMatch& m) {
  // The cluster that holds the match's last byte is the last one it touches.
  if (m.end() <= m.begin()) return text::graphemeIndexAtByte(s, m.begin());
  return text::graphemeIndexAtByte(s, m.end() - 1) + 1;
}

namespace {

// An ASCII digit directly followed by ".", ")" or "、": every counted numbered item has one.
bool hasNumberMarker(std::string_view s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') continue;
    char next = s[i + 1];
    if (next == '.' || next == ')' || s.substr(i + 1).starts_with("、")) return true;
  }
  return false;
}

void addUnique(Labels& labels, std::string label) {
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
}

// Walks items keyed 0, 1, 2 ... (number - 1 or letter - 'A'): a block starts at key 0 and
// grows by one; anything else closes the open block. Blocks of one item are dropped.
struct Item {
  int key;
  std::string label;
};

std::vector<Labels> contiguousBlocks(const std::vector<Item>& items) {
  std::vector<Labels> blocks;
  Labels open;
  int lastKey = -1;
  auto close = [&] {
    if (open.size() >= 2) blocks.push_back(std::move(open));
    open.clear();
  };
  for (const auto& item : items) {
    if (item.key == 0) {
      close();
      open.push_back(item.label);
      lastKey = 0;
    } else if (open.empty()) {
      continue;
    } else if (item.key == lastKey + 1) {
      open.push_back(item.label);
      lastKey = item.key;
    } else {
      close();
    }
  }
  close();
  return blocks;
}

const PhraseSet& numberedListSignals() {
  static const PhraseSet set{"请选择", "请选", "选哪个", "选哪一", "选哪项", "接下来要", "接下来做",
                             "接下来看", "接下来呢", "(recommended)", "（recommended）", "(推荐)", "（推荐",
                             "选择方案", "选一个", "pick one", "choose one", "which option", "what should",
                             "what next", "哪个", "哪一", "哪项", "哪块", "哪条", "怎么排", "怎么处理", "看到了什么"};
  return set;
}

// Byte offset of the latest start of any marker in the pattern's one group.
std::optional<std::size_t> lastMarkerIndex(std::string_view s, const Regex& markers) {
  auto m = markers.first(s);
  if (!m || !m->matched(1)) return std::nullopt;
  return m->groups[1]->begin;
}

// "(?s).*(m1|m2|...)": the greedy prefix leaves the latest marker start to the group.
Regex latestMarkerPattern(std::span<const std::string_view> markers) {
  std::string source = "(?s).*(";
  bool firstMarker = true;
  for (auto m : markers) {
    if (!firstMarker) source += '|';
    firstMarker = false;
    source += "\\Q";
    source += m;
    source += "\\E";
  }
  source += ')';
  return pattern(source, Regex::kCaseInsensitive);
}

}  // namespace

namespace {

std::optional<Labels> fangAnLabelsIn(std::string_view s, const text::RegexSubject& subject) {
  if (!has(s, "方案")) return std::nullopt;
  static const Regex re = pattern("方案\\s?[A-Z]");
  auto matches = re.all(subject);
  if (matches.size() < 2) return std::nullopt;
  Labels labels;
  for (const auto& m : matches) addUnique(labels, text::replaceAll(m.str(), " ", ""));
  if (labels.size() < 2) return std::nullopt;
  // Every label ends in the matched ASCII letter.
  std::stable_sort(labels.begin(), labels.end(),
                   [](const std::string& a, const std::string& b) { return a.back() < b.back(); });
  if (labels.size() > 8) labels.resize(8);
  return labels;
}

// Every bold label starts with "**" and a letter A to D or "Other": a text with fewer than
// two such starts has no labels, and most long messages have none.
bool hasTwoBoldLabelStarts(std::string_view s) {
  int starts = 0;
  for (std::size_t at = s.find("**"); at != std::string_view::npos; at = s.find("**", at + 1)) {
    const std::string_view rest = s.substr(at + 2);
    if ((!rest.empty() && rest[0] >= 'A' && rest[0] <= 'D') || rest.starts_with("Other")) {
      if (++starts == 2) return true;
    }
  }
  return false;
}

std::optional<Labels> markdownBulletLabelsIn(std::string_view s, const text::RegexSubject& subject) {
  if (!hasTwoBoldLabelStarts(s)) return std::nullopt;
  // Group 3 runs to the line's end and is trimmed below: a lazy group before trailing
  // blanks would try every blank of a long run again.
  static const Regex re =
      pattern("(?m)^[\\t\\p{Zs}]*(?:[-*]\\s+)?\\*\\*([A-D]|Other)\\b([^*]*?)\\*\\*[ \\t]*(.*)$");
  auto matches = re.all(subject);
  if (matches.size() < 2) return std::nullopt;
  Labels labels;
  for (const auto& m : matches) {
    std::string label = m.str(1) + text::trim(m.str(2));
    std::string rest = text::trim(m.str(3));
    if (!rest.empty()) label += " " + rest;
    addUnique(labels, text::cut(label, 72));
  }
  if (labels.size() < 2) return std::nullopt;
  if (labels.size() > 8) labels.resize(8);
  return labels;
}

}  // namespace

std::optional<Labels> fangAnLabels(std::string_view s) {
  if (!has(s, "方案")) return std::nullopt;
  TextFacts facts(s);
  return fangAnLabelsIn(s, facts.subject());
}

std::optional<Labels> markdownBulletLabels(std::string_view s) {
  TextFacts facts(s);
  return markdownBulletLabels(facts);
}

std::optional<Labels> markdownBulletLabels(TextFacts& facts) {
  if (!hasTwoBoldLabelStarts(facts.text())) return std::nullopt;
  return markdownBulletLabelsIn(facts.text(), facts.subject());
}

std::optional<std::string> cleanedOptionBody(std::string_view body, std::size_t maxLabelChars) {
  std::string b = text::trim(body);
  if (b.find("**") != std::string::npos) {
    static const Regex leadingBold = pattern("^\\*\\*(.+?)\\*\\*");
    static const Regex bold = pattern("\\*\\*");
    b = text::trim(bold.replace(leadingBold.replace(b, "$1"), ""));
  }
  if (b.empty()) return std::nullopt;
  return text::cut(b, std::max<std::size_t>(maxLabelChars, 1));
}

namespace {

// Whether a numbered item can start the line t begins: past blanks (a tab or a space
// separator), one or two digits and ".", ")" or "、". Every character the pattern's
// [\\t\\p{Zs}] and \\d take passes the tests here (Unicode white space, numeric
// types), so no line that fails can hold a match.
bool mayStartNumberedItem(std::string_view t) {
  std::size_t i = 0;
  auto at = [&] { return platform::text::detail::decodeAt(t, i); };
  while (i < t.size()) {
    const auto d = at();
    if (!d.ok || !(d.cp == '\t' || d.cp == ' ' || (d.cp >= 0x80 && text::isWhitespace(d.cp)))) break;
    i += d.len;
  }
  auto digit = [&] {
    if (i >= t.size()) return false;
    const auto d = at();
    if (!d.ok) return false;
    const bool numeric = d.cp < 0x80 ? (d.cp >= '0' && d.cp <= '9') : text::isNumericCluster(t.substr(i, d.len));
    if (numeric) i += d.len;
    return numeric;
  };
  auto mark = [&] { return i < t.size() && (t[i] == '.' || t[i] == ')' || t.substr(i).starts_with("、")); };
  if (!digit()) return false;
  if (mark()) return true;
  return digit() && mark();
}

// The first line start where a numbered item may begin: the items' pattern is run from
// there, not over the report before the list.
std::size_t firstNumberedLine(std::string_view s) {
  for (std::size_t start = 0; start < s.size();) {
    if (mayStartNumberedItem(s.substr(start))) return start;
    std::size_t i = start;
    for (; i < s.size(); ++i) {
      // LF, VT, FF and CR end a line by themselves; the last bytes of U+0085, U+2028 and U+2029 are checked.
      const auto c = static_cast<unsigned char>(s[i]);
      if ((c >= '\n' && c <= '\r') || ((c == 0x85 || c == 0xA8 || c == 0xA9) && endsLineBreak(s, i))) break;
    }
    start = i + 1;
  }
  return s.size();
}

// The numbered items' pattern. Leading blanks stay on their line, and the body runs to the
// line's end, trimmed by cleanedOptionBody: both give the labels that "^\\s*" and a lazy
// body before "\\s*$" give, without trying every start inside a run of blank lines or
// every blank of a long run again.
std::vector<Labels> numberedBlocks(std::string_view s, const text::RegexSubject& subject, std::size_t maxLabelChars) {
  if (!hasNumberMarker(s)) return {};
  static const Regex re = pattern("(?m)^[\\t\\p{Zs}]*(\\d{1,2})[.)、]\\s+(.+)$");
  auto matches = re.all(subject, firstNumberedLine(s));
  if (matches.size() < 2) return {};
  std::vector<Item> items;
  for (const auto& m : matches) {
    std::string digits = m.str(1);
    int number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;  // not ASCII digits
    if (number < 1 || number > 8) continue;
    auto body = cleanedOptionBody(m.str(2), maxLabelChars);
    if (!body) continue;
    items.push_back({number - 1, std::to_string(number) + ". " + *body});
  }
  return contiguousBlocks(items);
}

}  // namespace

std::vector<Labels> contiguousNumberedLabelBlocks(std::string_view s, std::size_t maxLabelChars) {
  if (!hasNumberMarker(s)) return {};
  TextFacts facts(s);
  return numberedBlocks(s, facts.subject(), maxLabelChars);
}

bool matchesBoundedAskPhrase(std::string_view s) {
  if (!has(s, "你选")) return false;
  static const Regex choose = pattern("你选(?![过完了中定的择])");
  static const Regex chooseFull = pattern("你选择(?![了过完的])");
  return choose.search(s) || chooseFull.search(s);
}

namespace {

bool endsWithOther(TextFacts& facts) {
  const auto& blocks = facts.numberedBlocks72();
  if (blocks.empty()) return false;
  static const Regex number = pattern("^\\d+[.)、]\\s+");
  std::string rest = text::lower(text::trim(number.replace(blocks.back().back(), "")));
  return rest.starts_with("other") || rest.starts_with("其它") || rest.starts_with("其他");
}

bool askSignal(TextFacts& facts) {
  std::string tail = text::suffix(facts.text(), 1400);
  if (numberedListSignals().foundIn(tail)) return true;
  if (matchesBoundedAskPhrase(tail)) return true;
  return endsWithOther(facts);
}

}  // namespace

bool numberedListEndsWithOther(std::string_view s) {
  TextFacts facts(s);
  return endsWithOther(facts);
}

bool numberedListAskSignal(std::string_view s) {
  TextFacts facts(s);
  return askSignal(facts);
}

const text::RegexSubject& TextFacts::subject() {
  if (!subject_) subject_.emplace(text_);
  return *subject_;
}

const std::vector<Labels>& TextFacts::numberedBlocks72() {
  if (!blocks72_) blocks72_ = hasNumberMarker(text_) ? numberedBlocks(text_, subject(), 72) : std::vector<Labels>{};
  return *blocks72_;
}

bool TextFacts::isSummary() {
  if (!summary_) summary_ = isAgreementOrStatusSummary(*this);
  return *summary_;
}

std::optional<Labels> numberedOptionLabels(TextFacts& facts, std::size_t maxLabelChars) {
  std::vector<Labels> own;
  if (maxLabelChars != 72 && hasNumberMarker(facts.text()))
    own = numberedBlocks(facts.text(), facts.subject(), maxLabelChars);
  const auto& blocks = maxLabelChars == 72 ? facts.numberedBlocks72() : own;
  if (blocks.empty() || blocks.back().size() < 2) return std::nullopt;
  if (facts.isSummary() || !askSignal(facts)) return std::nullopt;
  return blocks.back();
}

std::optional<Labels> letteredLabels(TextFacts& facts, std::size_t maxLabelChars) {
  // A block starts at A and holds B.
  const std::string_view s = facts.text();
  if (!has(s, "A") || !has(s, "B")) return std::nullopt;
  // As for numbered items: leading blanks stay on their line and the body runs to the
  // line's end, trimmed by cleanedOptionBody.
  static const Regex re = pattern(
      "(?m)^[\\t\\p{Zs}]*(?:[-*·]\\s*)?([A-H])(?:[.:)）]\\s+|\\s*[（(][^）\\n]*[）)]\\s*|\\s+)(.+)$");
  auto matches = re.all(facts.subject());
  if (matches.size() < 2) return std::nullopt;
  std::vector<Item> items;
  for (const auto& m : matches) {
    std::string letter = m.str(1);
    if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'H') continue;
    auto body = cleanedOptionBody(m.str(2), maxLabelChars);
    if (!body) continue;
    items.push_back({letter[0] - 'A', letter + ". " + *body});
  }
  auto blocks = contiguousBlocks(items);
  if (blocks.empty()) return std::nullopt;
  return std::move(blocks.back());
}

std::optional<Labels> optionLabelsOfCutText(TextFacts& facts) {
  if (has(facts.text(), "方案")) {
    if (auto labels = fangAnLabelsIn(facts.text(), facts.subject())) return labels;
  }
  if (auto labels = markdownBulletLabels(facts)) return labels;
  if (auto labels = numberedOptionLabels(facts, 72)) return labels;
  return letteredLabels(facts, 72);
}

bool isAgreementOrStatusSummary(TextFacts& facts) {
  static const PhraseSet markers{"边界与约定", "边界约定",     "※ recap",  "* recap",    "※recap",
                                 "### 改了什么", "## 改了什么", "工作总结", "改动总结",   "关键要点",
                                 "具体条件如下", "条件如下",    "资格是什么"};
  static const PhraseSet asks{"请选择",   "请选",     "选哪个",   "选哪一",   "选哪项",   "接下来要",
                              "接下来做", "选择方案", "选一个",   "pick one", "choose one", "which option"};
  const std::string_view s = facts.text();
  std::string tail = text::suffix(s, 2400);
  std::string lower = lowerForPhrases(tail);
  if (!markers.foundInLowered(lower)) return false;
  if (asks.foundInLowered(lower)) return false;
  if (matchesBoundedAskPhrase(tail)) return false;
  static const Regex planA = pattern("方案\\s?A");
  static const Regex planB = pattern("方案\\s?B");
  if (has(s, "方案") && planA.search(facts.subject()) && planB.search(facts.subject())) return false;
  return true;
}

namespace {

std::atomic<std::size_t> tailBytes{MultiChoicePromptDetector::kDecisionTailBytes};

constexpr std::string_view kReferenceMark = "※ ";

// Byte by byte: (b | 0x20) is a small letter's byte only for that letter and its capital.
bool startsWithRecapWord(std::string_view s) {
  constexpr std::string_view kWord = "recap";
  if (s.size() < kWord.size()) return false;
  for (std::size_t k = 0; k < kWord.size(); ++k)
    if ((static_cast<unsigned char>(s[k]) | 0x20) != static_cast<unsigned char>(kWord[k])) return false;
  return true;
}

// Whether `rest`, the text after a line feed, begins with a recap marker.
bool recapMarkerAt(std::string_view rest) {
  if (rest.starts_with(kReferenceMark)) {
    rest.remove_prefix(kReferenceMark.size());
    if (!startsWithRecapWord(rest)) return false;
    rest.remove_prefix(5);
    return rest.starts_with(":") || rest.starts_with("\uFF1A");
  }
  if (rest.starts_with("* ")) rest.remove_prefix(2);
  return startsWithRecapWord(rest) && rest.substr(5).starts_with(":");
}

}  // namespace

bool endsLineBreak(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
  if (c == 0x85) return i >= 1 && byte(i - 1) == 0xC2;  // U+0085
  // U+2028, U+2029
  return (c == 0xA8 || c == 0xA9) && i >= 2 && byte(i - 1) == 0x80 && byte(i - 2) == 0xE2;
}

std::string_view trimmedView(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto d = platform::text::detail::decodeAt(s, begin);
    if (!d.ok || !text::isWhitespace(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const auto d = platform::text::detail::decodeBefore(s, end);
    if (!d || !text::isWhitespace(d->first)) break;
    end = d->second;
  }
  return s.substr(begin, end - begin);
}

std::string_view recapCut(std::string_view s) {
  // The markers "\n※ recap:", "\n※ recap：", "\n* recap:", "\nrecap:" and "\nRecap:", in any
  // letter case. It runs over whole messages of any size: eight bytes at a time, only a line
  // feed followed by "※", "*" or the letter r is looked at further, so a text of short or
  // empty lines costs one pass.
  const char* const data = s.data();
  const std::size_t n = s.size();
  auto markerAt = [&](std::size_t at) { return recapMarkerAt(s.substr(at + 1)); };
  namespace bytes = platform::bytes;
  std::size_t at = 0;
  for (; at + 9 <= n; at += 8) {
    const std::uint64_t next = bytes::word(data + at + 1);
    std::uint64_t hits = bytes::zeroBytes(bytes::word(data + at) ^ bytes::everyByte('\n')) &
                         (bytes::zeroBytes(next ^ bytes::everyByte(0xE2)) | bytes::zeroBytes(next ^ bytes::everyByte('*')) |
                          bytes::zeroBytes((next | bytes::everyByte(0x20)) ^ bytes::everyByte('r')));
    while (hits) {
      const std::size_t k = bytes::firstFlagged(hits);
      if (markerAt(at + k)) return trimmedView(s.substr(0, at + k));
      hits = bytes::withoutFlag(hits, k);
    }
  }
  for (; at + 1 < n; ++at) {
    if (data[at] == '\n' && markerAt(at)) return trimmedView(s.substr(0, at));
  }
  return s;
}

void setDecisionTailBytes(std::size_t bytes) { tailBytes.store(bytes, std::memory_order_relaxed); }

}  // namespace internal

using namespace internal;

std::string_view decisionTail(std::string_view s) {
  const std::size_t limit = tailBytes.load(std::memory_order_relaxed);
  if (limit == 0 || s.size() <= limit) return s;
  const std::size_t from = s.size() - limit;
  // The first line start at or after `from` that leaves some text; one between CR and LF is none.
  for (std::size_t i = from - 1; i + 1 < s.size(); ++i) {
    if (!endsLineBreak(s, i) || (s[i] == '\r' && s[i + 1] == '\n')) continue;
    return s.substr(i + 1);
  }
  std::size_t start = from;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

std::string textByStrippingAgentRecap(std::string_view s) { return std::string(recapCut(s)); }

std::optional<Labels> extractOptionLabels(std::string_view message) {
  TextFacts facts(decisionTail(recapCut(message)));
  return optionLabelsOfCutText(facts);
}

std::optional<Labels> numberedOptionLabels(std::string_view s, std::size_t maxLabelChars) {
  TextFacts facts(decisionTail(s));
  return internal::numberedOptionLabels(facts, maxLabelChars);
}

std::optional<Labels> letteredOptionLabels(std::string_view s, std::size_t maxLabelChars) {
  TextFacts facts(decisionTail(s));
  return letteredLabels(facts, maxLabelChars);
}

bool numberedListLooksLikeUserChoice(std::string_view s) {
  TextFacts facts(decisionTail(s));
  return !facts.isSummary() && askSignal(facts);
}

bool isAgreementOrStatusSummary(std::string_view s) {
  TextFacts facts(decisionTail(s));
  return isAgreementOrStatusSummary(facts);
}

bool allowsMultipleSelection(std::string_view whole) {
  const std::string_view message = decisionTail(whole);
  static constexpr std::string_view kMultiCues[] = {
      "多选题", "可多选", "可以多选", "允许多选", "可同时选", "多选：", "多选:", "select all that apply",
      "choose all that apply", "allow multiple", "allows multiple"};
  static constexpr std::string_view kSingleCues[] = {"单选题", "单选：", "单选:", "单选 ", "二选一", "三选一",
                                                     "选一个", "只选一个", "choose one", "pick one", "select one"};
  static const PhraseSet multiCues(kMultiCues);
  static const PhraseSet singleCues(kSingleCues);
  // The lower-cased text tells cheaply whether a cue is there at all; the patterns find the latest one.
  const std::string lowered = lowerForPhrases(message);
  const bool multiCue = multiCues.foundInLowered(lowered);
  const bool multiWord = has(message, "多选");
  if (!multiCue && !multiWord) return false;

  std::optional<std::size_t> m;
  if (multiCue) {
    static const Regex multi = latestMarkerPattern(kMultiCues);
    m = lastMarkerIndex(message, multi);
  }
  if (multiWord) {
    static const Regex multiLetter = pattern("(?s).*(多选\\s*[A-H])");
    if (auto p = lastMarkerIndex(message, multiLetter)) m = m ? std::max(*m, *p) : *p;
  }
  if (!m) return false;
  if (!singleCues.foundInLowered(lowered)) return true;
  static const Regex single = latestMarkerPattern(kSingleCues);
  auto s = lastMarkerIndex(message, single);
  if (!s) return true;
  return *s < *m;
}

}  // namespace flarepost::MultiChoicePromptDetector
