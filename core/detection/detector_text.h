#pragma once
// Text tools shared by the prose detector's source files.
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace flarepost::MultiChoicePromptDetector::internal {

// Each search of the detector's patterns stops after this long and then counts
// as no match; a call runs a few dozen searches, so a hostile text stays bounded.
inline constexpr std::chrono::milliseconds kPatternTimeLimit{50};

// One of the detector's fixed patterns, with the time limit set.
platform::text::Regex pattern(std::string_view source, unsigned flags = platform::text::Regex::kNone);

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

// Grapheme index of the first character of a match, and the index just past its last one.
std::size_t graphemeStart(std::string_view text, const platform::text::RegexMatch& m);
std::size_t graphemeEnd(std::string_view text, const platform::text::RegexMatch& m);

}  // namespace flarepost::MultiChoicePromptDetector::internal
