#pragma once
// Text tools shared by the prose detector's source files.
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/detection/multi_choice_prompt_detector.h"
#include "platform/text.h"

namespace flarepost::MultiChoicePromptDetector::internal {

// Each search of the detector's patterns stops after this long and then counts
// as no match; a call runs a few dozen searches, so a hostile text stays bounded.
inline constexpr std::chrono::milliseconds kPatternTimeLimit{50};

// One of the detector's fixed patterns, with the time limit set.
platform::text::Regex pattern(std::string_view source, unsigned flags = platform::text::Regex::kNone);

// platform::text::lower, without ICU for texts whose letters are all ASCII.
std::string lowerForPhrases(std::string_view s);

// Literal phrases searched ignoring case: the text is lower-cased once, then each
// lower-cased phrase is looked for.
class PhraseSet {
 public:
  PhraseSet(std::initializer_list<std::string_view> phrases);
  explicit PhraseSet(std::span<const std::string_view> phrases);
  bool foundInLowered(std::string_view loweredText) const;
  bool foundIn(std::string_view text) const;

 private:
  std::vector<std::string> lowered_;
};

// Cheap necessary conditions tested before a pattern runs: a long message pays for a
// pattern only when the literal that every match must hold is there.
inline bool has(std::string_view s, std::string_view literal) { return s.find(literal) != std::string_view::npos; }
// An ASCII literal (given in small letters) ignoring ASCII case; no other character
// folds to the letters these literals use.
bool hasAsciiIgnoringCase(std::string_view s, std::string_view lowerLiteral);

// Facts about one text, each computed at most once, so that one decision does not
// repeat the same searches. Lives for one call only; the text must outlive it.
class TextFacts {
 public:
  explicit TextFacts(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }
  // The text prepared once for all the patterns run over it.
  const platform::text::RegexSubject& subject();
  const std::vector<Labels>& numberedBlocks72();
  bool isSummary();
  bool isSimulation();
  bool hasChoiceStructure();

 private:
  std::string_view text_;
  std::optional<platform::text::RegexSubject> subject_;
  std::optional<std::vector<Labels>> blocks72_;
  std::optional<bool> summary_;
  std::optional<bool> simulation_;
  std::optional<bool> structure_;
};

// The text before its earliest recap marker, trimmed; the text itself when it has none.
std::string_view recapCut(std::string_view text);
// True when byte i of s ends a line break (LF, CR, VT, FF, U+0085, U+2028 or U+2029).
bool endsLineBreak(std::string_view s, std::size_t i);
// s without leading and trailing white space and line breaks (as platform::text::trim).
std::string_view trimmedView(std::string_view s);

// The four extractors in order, on a text whose recap is already cut.
std::optional<Labels> optionLabelsOfCutText(TextFacts& facts);
std::optional<Labels> numberedOptionLabels(TextFacts& facts, std::size_t maxLabelChars);
std::optional<Labels> markdownBulletLabels(TextFacts& facts);
bool isAgreementOrStatusSummary(TextFacts& facts);
bool suppressInformationalSimulation(TextFacts& facts);
std::optional<Labels> letteredLabels(TextFacts& facts, std::size_t maxLabelChars);

// Grapheme index of the first character of a match, and the index just past its last one.
std::size_t graphemeStart(std::string_view text, const platform::text::RegexMatch& m);
std::size_t graphemeEnd(std::string_view text, const platform::text::RegexMatch& m);

}  // namespace flarepost::MultiChoicePromptDetector::internal
