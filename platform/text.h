#pragma once
// Unicode text helpers over ICU. All strings are UTF-8; invalid bytes are
// treated as U+FFFD. Lengths, windows and cuts count extended grapheme
// clusters (user-perceived characters) unless a name says bytes.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// The ellipsis that ends every cut text.
inline constexpr std::string_view kEllipsis = "\u2026";

// True for Unicode white space and line breaks: general category Z*, U+0009..U+000D and U+0085.
bool isWhitespace(char32_t c);
// Appends the UTF-8 bytes of a code point (the caller passes a scalar value).
void appendUtf8(std::string& out, char32_t cp);
// Removes leading and trailing white space and line breaks (U+3000 and U+0085 go, U+200B stays).
std::string trim(std::string_view s);
// trim as a view into s.
std::string_view trimmedView(std::string_view s);

// Number of extended grapheme clusters.
std::size_t length(std::string_view s);
// The first n grapheme clusters (the whole text when it has fewer).
std::string prefix(std::string_view s, std::size_t n);
// The last n grapheme clusters.
std::string suffix(std::string_view s, std::size_t n);
// Grapheme clusters [from, from + count) (clamped to the text).
std::string substr(std::string_view s, std::size_t from, std::size_t count = std::string_view::npos);
// Longer than limit: the first limit - 1 clusters and "…" (limit clusters in all).
// A limit of 0 gives the empty text.
std::string cut(std::string_view s, std::size_t limit);
// Longer than limit: the first limit clusters and "…" (limit + 1 clusters in all).
std::string cutAfter(std::string_view s, std::size_t limit);
// Grapheme index of the cluster that holds byte offset `byte` (the count of clusters before it).
std::size_t graphemeIndexAtByte(std::string_view s, std::size_t byte);
// Byte offset where grapheme cluster `index` starts (s.size() past the end).
std::size_t byteOffsetOfGrapheme(std::string_view s, std::size_t index);

// Full Unicode lower-casing (root locale, may change lengths: "İ" -> "i̇").
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// Lower-cased, with every code point that is not a letter or a digit removed
// ("Exit_Plan-Mode" -> "exitplanmode"); for comparing tool names loosely.
std::string lowerLettersAndDigits(std::string_view s);
// Case-insensitive literal search (full case folding). Byte offset of the first match in haystack.
std::optional<std::size_t> findCaseInsensitive(std::string_view haystack, std::string_view needle);
bool containsCaseInsensitive(std::string_view haystack, std::string_view needle);
bool equalsCaseInsensitive(std::string_view a, std::string_view b);
// Plain literal helpers on bytes.
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
// Plain ASCII case-insensitive substring test (bytes >= 0x80 compare exactly): a cheap
// prefilter before a row is parsed.
bool containsIgnoringAsciiCase(std::string_view haystack, std::string_view needle);
// Every part, empty ones included ("a,,b" -> a, "", b; "" -> one empty part).
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// The grapheme clusters of s, in order.
std::vector<std::string> graphemeClusters(std::string_view s);
// True when the cluster's first code point has a Unicode numeric type (decimal
// digits of any script, fractions, Roman numerals, ...).
bool isNumericCluster(std::string_view cluster);

// Valid UTF-8 check, and a copy with every invalid sequence replaced by U+FFFD.
bool isValidUtf8(std::string_view s);
std::string sanitizeUtf8(std::string_view s);
// Longest prefix of s (at most maxBytes) that does not end inside a UTF-8 sequence.
std::string_view utf8PrefixBytes(std::string_view s, std::size_t maxBytes);

// One match of a Regex. Offsets are UTF-8 byte offsets into the searched text;
// a group that did not take part has no value.
struct RegexMatch {
  struct Group {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::vector<std::optional<Group>> groups;  // groups[0] is the whole match
  std::string_view subject;                  // the searched text (not owned)

  std::size_t begin() const { return groups[0]->begin; }
  std::size_t end() const { return groups[0]->end; }
  // Text of group i, empty when it did not take part.
  std::string str(std::size_t i = 0) const;
  bool matched(std::size_t i) const { return i < groups.size() && groups[i].has_value(); }
};

// A text prepared once for several searches: ICU searches UTF-16, and converting a
// large text again for every pattern costs more than the searches themselves. The
// text is not copied and must outlive the subject.
class RegexSubject {
 public:
  explicit RegexSubject(std::string_view text);
  RegexSubject(const RegexSubject&) = delete;
  RegexSubject& operator=(const RegexSubject&) = delete;
  ~RegexSubject();
  std::string_view text() const { return text_; }

 private:
  friend class Regex;
  struct Impl;
  std::string_view text_;
  std::unique_ptr<Impl> impl_;
};

// An ICU regular expression (ICU syntax, inline flags such as (?i) and (?m)).
// One compiled Regex may be used by several threads.
//
// Time limit: ICU cannot be given milliseconds. Its own limit counts "time steps" of
// its match engine, each a fixed number of backtracking operations (about 0.2 ms here;
// bench/regex_limit_bench measures it), and a call stops after limit.count() of them in
// all, its finds together. Steps, not time: a text gets the same answer on every
// machine, loaded or not. A runaway search then reports no match; all() and replace()
// keep the matches found before the call ran out. A legitimate search that needs more
// steps is cut off in the same way.
class Regex {
 public:
  enum Flags : unsigned {
    kNone = 0,
    kCaseInsensitive = 1,
    kMultiline = 2,   // ^ and $ at line breaks
    kDotAll = 4,      // . matches line breaks
  };
  // Compiles pattern; nullopt when it is not a valid ICU pattern.
  static std::optional<Regex> compile(std::string_view pattern, unsigned flags = kNone);
  // Like compile, for the system's own fixed patterns: a bad pattern aborts (a programming error).
  static Regex fixed(std::string_view pattern, unsigned flags = kNone);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  ~Regex();

  // The default limit of each search call, in engine steps (see above).
  static constexpr std::chrono::milliseconds kDefaultLimit{250};
  void setTimeLimit(std::chrono::milliseconds limit);

  bool search(std::string_view text) const;  // any match anywhere
  bool fullMatch(std::string_view text) const;
  std::optional<RegexMatch> first(std::string_view text, std::size_t fromByte = 0) const;
  std::vector<RegexMatch> all(std::string_view text) const;
  // The same on a prepared text; match offsets are into subject.text().
  bool search(const RegexSubject& subject) const;
  std::optional<RegexMatch> first(const RegexSubject& subject, std::size_t fromByte = 0) const;
  // all() from fromByte on: the matches that start there or later, found as from the
  // text's start when no match runs across fromByte.
  std::vector<RegexMatch> all(const RegexSubject& subject, std::size_t fromByte = 0) const;
  // Replaces every match; $1-style references in replacement as ICU defines them.
  // A replacement ICU rejects (unknown group, trailing backslash) leaves text unchanged.
  std::string replace(std::string_view text, std::string_view replacement) const;
  std::size_t groupCount() const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
  std::chrono::milliseconds limit_ = kDefaultLimit;
};

}  // namespace platform::text
