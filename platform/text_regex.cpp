// Regular expressions over ICU, with step limits and UTF-8 byte offsets.
#include "platform/text.h"

#include <unicode/regex.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/text_internal.h"

namespace platform::text {

using namespace detail;

// ---------------------------------------------------------------------------
// Regex

std::string RegexMatch::str(std::size_t i) const {
  // A group that did not take part gives "". Offsets index subject, which must still be alive.
  if (!matched(i)) return {};
  const Group& g = *groups[i];
  return std::string(subject.substr(g.begin, g.end - g.begin));
}

// The pattern is shared read-only by every copy of a Regex, and groups is read once at compile
// time.
struct Regex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
  std::size_t groups = 0;
};

// ok is false when toUnicode refused the text as too long. Every search on such a subject then
// finds nothing.
struct RegexSubject::Impl {
  icu::UnicodeString utf16;
  bool ok = false;
};

RegexSubject::RegexSubject(std::string_view text) : text_(text), impl_(std::make_unique<Impl>()) {
  impl_->ok = toUnicode(text, impl_->utf16);
}
RegexSubject::~RegexSubject() = default;

namespace {

// One matcher over one subject, for one call.
class Run {
 public:
  Run(const icu::RegexPattern& pattern, std::string_view text, std::chrono::milliseconds limit)
      : subject_(text) {
    // On a failed conversion matcher_ stays null, so ok() is false and every find reports no
    // match.
    if (!toUnicode(text, input_)) return;
    start(pattern, input_, limit);
  }
  // Over an already converted text, which must outlive the run.
  Run(const icu::RegexPattern& pattern, std::string_view text, const icu::UnicodeString& utf16, bool ok,
      std::chrono::milliseconds limit)
      : subject_(text) {
    if (ok) start(pattern, utf16, limit);
  }

  void start(const icu::RegexPattern& pattern, const icu::UnicodeString& input, std::chrono::milliseconds limit) {
    UErrorCode status = U_ZERO_ERROR;
    // The ICU matcher refers to input rather than copying it. That is why input_ is declared
    // before matcher_, and why a prepared subject must outlive the run.
    matcher_.reset(pattern.matcher(input, status));
    if (U_FAILURE(status)) {
      matcher_.reset();
      return;
    }
    // ICU's limit counts steps of its match engine (a fixed number of backtracking
    // operations each), never time: the same text gets the same answer on any machine
    // however loaded. The count runs on across the finds of one call (all, replace);
    // only a find from a given start, made once at a call's start, begins it again.
    const auto steps = std::clamp<std::int64_t>(limit.count(), 1, INT32_MAX);
    // The value of limit.count() becomes the step count: the default 250 ms gives 250 steps, and a
    // zero or negative limit is raised to 1 step.
    matcher_->setTimeLimit(static_cast<int32_t>(steps), status);
    // If the limit cannot be set, the matcher is dropped, so no search runs without a limit.
    if (U_FAILURE(status)) matcher_.reset();
  }

  bool ok() const { return matcher_ != nullptr; }
  icu::RegexMatcher& matcher() { return *matcher_; }

  // Next match; false at the end, on a time-out or on any failure.
  bool find() {
    if (!matcher_) return false;
    UErrorCode status = U_ZERO_ERROR;
    // A search that runs out of steps sets a failure status, so it is reported as no match.
    const bool found = matcher_->find(status);
    return found && U_SUCCESS(status);
  }
  bool findFrom(std::int64_t start16) {
    if (!matcher_) return false;
    UErrorCode status = U_ZERO_ERROR;
    // start16 is a UTF-16 offset. ICU resets the matcher here before searching.
    const bool found = matcher_->find(start16, status);
    return found && U_SUCCESS(status);
  }
  bool matches() {
    if (!matcher_) return false;
    UErrorCode status = U_ZERO_ERROR;
    // This must match the whole input, not just a prefix.
    const bool found = matcher_->matches(status);
    return found && U_SUCCESS(status);
  }

  // The current match in UTF-8 offsets. `base` stands at or before the match start
  // and is moved to it, so a run of matches converts offsets in one pass.
  RegexMatch current(OffsetCursor& base) {
    RegexMatch m;
    m.subject = subject_;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t groups = matcher_->groupCount();
    m.groups.resize(static_cast<std::size_t>(groups) + 1);
    const std::int64_t start0 = matcher_->start64(0, status);
    // base moves only to the match start. Each group is measured from a copy, so base never passes
    // the start of a later match in the same run.
    base.toByte(start0);
    for (int32_t g = 0; g <= groups; ++g) {
      const std::int64_t b = matcher_->start64(g, status);
      const std::int64_t e = matcher_->end64(g, status);
      // A group that did not take part reports a start of -1 and stays empty. After one failed
      // status, every later group is skipped too.
      if (U_FAILURE(status) || b < 0 || e < b) continue;
      OffsetCursor c = base;
      RegexMatch::Group out;
      out.begin = c.toByte(b);
      out.end = c.toByte(e);
      m.groups[static_cast<std::size_t>(g)] = out;
    }
    return m;
  }

 private:
  std::string_view subject_;
  icu::UnicodeString input_;
  std::unique_ptr<icu::RegexMatcher> matcher_;
};

// Bits other than the three flags are ignored.
uint32_t icuFlags(unsigned flags) {
  uint32_t out = 0;
  if (flags & Regex::kCaseInsensitive) out |= UREGEX_CASE_INSENSITIVE;
  if (flags & Regex::kMultiline) out |= UREGEX_MULTILINE;
  if (flags & Regex::kDotAll) out |= UREGEX_DOTALL;
  return out;
}

}  // namespace

Regex::Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
// Copies share the compiled pattern, but each copy keeps its own time limit.
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::~Regex() = default;

std::optional<Regex> Regex::compile(std::string_view pattern, unsigned flags) {
  icu::UnicodeString source;
  // A pattern too long for the UTF-16 conversion counts as invalid.
  if (!toUnicode(pattern, source)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(source, icuFlags(flags), parseError, status));
  if (U_FAILURE(status) || !compiled) return std::nullopt;
  auto impl = std::make_shared<Impl>();
  {
    icu::UnicodeString empty;
    // A matcher over an empty text is made only to read the group count.
    std::unique_ptr<icu::RegexMatcher> probe(compiled->matcher(empty, status));
    if (U_FAILURE(status) || !probe) return std::nullopt;
    impl->groups = static_cast<std::size_t>(probe->groupCount());
  }
  impl->pattern = std::move(compiled);
  return Regex(std::move(impl));
}

Regex Regex::fixed(std::string_view pattern, unsigned flags) {
  auto r = compile(pattern, flags);
  if (!r) {
    std::fprintf(stderr, "invalid built-in regular expression: %.*s\n", static_cast<int>(pattern.size()),
                 pattern.data());
    std::abort();
  }
  return std::move(*r);
}

void Regex::setTimeLimit(std::chrono::milliseconds limit) { limit_ = limit; }

std::size_t Regex::groupCount() const {
  // impl_ is null only in a Regex that was moved from. Every call on it then answers no match, 0,
  // or the text unchanged.
  return impl_ ? impl_->groups : 0;
}

bool Regex::search(std::string_view text) const {
  if (!impl_) return false;
  Run run(*impl_->pattern, text, limit_);
  return run.find();
}

bool Regex::fullMatch(std::string_view text) const {
  if (!impl_) return false;
  Run run(*impl_->pattern, text, limit_);
  return run.matches();
}

namespace {

// A cursor at fromByte; fromByte inside a character stands at the next one.
OffsetCursor cursorAt(std::string_view text, std::size_t fromByte) {
  OffsetCursor cursor{text};
  // If fromByte falls inside a character, the cursor moves to the next character. In "aé",
  // fromByte 2 lands inside "é" and gives u8 = 3, u16 = 2.
  while (cursor.u8 < fromByte) {
    const Decoded d = decodeAt(text, cursor.u8);
    cursor.u8 += d.len;
    cursor.u16 += d.cp >= 0x10000 ? 2 : 1;
  }
  return cursor;
}

std::optional<RegexMatch> firstOf(Run& run, std::string_view text, std::size_t fromByte) {
  if (!run.ok()) return std::nullopt;
  OffsetCursor cursor = cursorAt(text, fromByte);
  // A find from a given start also restarts the step count.
  if (!run.findFrom(cursor.u16)) return std::nullopt;
  return run.current(cursor);
}

std::vector<RegexMatch> allOf(Run& run, std::string_view text, std::size_t fromByte = 0) {
  std::vector<RegexMatch> out;
  if (!run.ok()) return out;
  OffsetCursor base = cursorAt(text, fromByte);
  // From a later offset, the first match comes from findFrom. Each plain find() then continues
  // after the previous match.
  if (fromByte > 0) {
    if (!run.findFrom(base.u16)) return out;
    out.push_back(run.current(base));
  }
  while (run.find()) out.push_back(run.current(base));
  return out;
}

}  // namespace

std::optional<RegexMatch> Regex::first(std::string_view text, std::size_t fromByte) const {
  // fromByte equal to text.size() is allowed, so an empty match at the end can still be found.
  if (!impl_ || fromByte > text.size()) return std::nullopt;
  Run run(*impl_->pattern, text, limit_);
  return firstOf(run, text, fromByte);
}

std::vector<RegexMatch> Regex::all(std::string_view text) const {
  if (!impl_) return {};
  Run run(*impl_->pattern, text, limit_);
  return allOf(run, text);
}

bool Regex::search(const RegexSubject& subject) const {
  if (!impl_) return false;
  // This reuses the subject's UTF-16 without converting again.
  Run run(*impl_->pattern, subject.text_, subject.impl_->utf16, subject.impl_->ok, limit_);
  return run.find();
}

std::optional<RegexMatch> Regex::first(const RegexSubject& subject, std::size_t fromByte) const {
  if (!impl_ || fromByte > subject.text_.size()) return std::nullopt;
  Run run(*impl_->pattern, subject.text_, subject.impl_->utf16, subject.impl_->ok, limit_);
  return firstOf(run, subject.text_, fromByte);
}

std::vector<RegexMatch> Regex::all(const RegexSubject& subject, std::size_t fromByte) const {
  if (!impl_ || fromByte > subject.text_.size()) return {};
  Run run(*impl_->pattern, subject.text_, subject.impl_->utf16, subject.impl_->ok, limit_);
  return allOf(run, subject.text_, fromByte);
}

std::string Regex::replace(std::string_view text, std::string_view replacement) const {
  if (!impl_) return std::string(text);
  Run run(*impl_->pattern, text, limit_);
  if (!run.ok()) return std::string(text);
  const icu::UnicodeString with = fromUtf8(replacement);
  icu::UnicodeString out;
  bool any = false;
  while (run.find()) {
    UErrorCode status = U_ZERO_ERROR;
    // Appends the text between the previous match and this one, followed by the expanded
    // replacement.
    run.matcher().appendReplacement(out, with, status);
    // Replacements already made are discarded as well, so the whole text comes back untouched.
    if (U_FAILURE(status)) return std::string(text);  // a bad $n or trailing backslash
    any = true;
  }
  // With no match, including a time-out on the first find, the original is copied as it is.
  if (!any) return std::string(text);
  // Appends everything after the last match found. After a time-out partway through, the rest of
  // the text stays unreplaced.
  run.matcher().appendTail(out);
  return toUtf8(out);
}

}  // namespace platform::text
