/*
 * Gives UTF-8 text helpers for grapheme clusters, case mapping and case-insensitive search,
 * byte-level splitting and replacing, and an ICU regular expression wrapper that reports UTF-8
 * offsets. ASCII input takes byte-only fast paths; other text is decoded with
 * detail::decodeAt/decodeBefore and handed to ICU only where needed. Clusters settles most
 * boundaries with a local rule and opens a pooled per-thread ICU break iterator lazily, returning
 * it in its destructor. Regex calls convert the subject with toUnicode, match through a Run bound
 * to a wall-clock deadline, and map UTF-16 offsets back to bytes with OffsetCursor, which counts
 * units exactly as toUnicode writes them.
 */
#include "platform/text.h"
#include "platform/utf8_decode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform::text {

namespace {

using detail::Decoded;
using detail::decodeAt;
using detail::decodeBefore;

// Tests eight bytes per step: a word with any high bit set holds a byte of 0x80 or more. memcpy
// avoids an unaligned load, and the tail loop handles the last 0 to 7 bytes. Empty input counts as
// ASCII.
bool isAscii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

// Only A-Z and a-z change; every other byte, including UTF-8 lead and continuation bytes, passes
// through unchanged.
inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// UTF-8 to UTF-16 with the decoder above, so offsets can be mapped back exactly.
// Returns false when the text is too long for ICU.
bool toUnicode(std::string_view s, icu::UnicodeString& out) {
  // A code point of one to three bytes gives one UTF-16 unit and one of four bytes gives two, so
  // the byte count bounds the units written. max(cap, 1) keeps the buffer request non-zero for
  // empty input.
  if (s.size() > static_cast<std::size_t>(INT32_MAX) / 2) return false;
  const auto cap = static_cast<int32_t>(s.size());
  char16_t* buf = out.getBuffer(std::max(cap, 1));
  if (buf == nullptr) return false;
  int32_t len = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      buf[len++] = b;
      ++i;
      continue;
    }
    const Decoded d = decodeAt(s, i);
    i += d.len;
    if (d.cp >= 0x10000) {
      // Surrogate pair, e.g. U+1F600: 0xD7C0 + 0x7D = 0xD83D, and 0xDC00 | 0x200 = 0xDE00.
      buf[len++] = static_cast<char16_t>(0xD7C0 + (d.cp >> 10));
      buf[len++] = static_cast<char16_t>(0xDC00 | (d.cp & 0x3FF));
    } else {
      buf[len++] = static_cast<char16_t>(d.cp);
    }
  }
  // Sets the length actually written; the buffer from getBuffer must be released before out is
  // used again.
  out.releaseBuffer(len);
  return true;
}

// Ignores toUnicode's result, so text too long for it yields an empty string.
icu::UnicodeString fromUtf8(std::string_view s) {
  icu::UnicodeString u;
  toUnicode(s, u);
  return u;
}

std::string toUtf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Walks UTF-16 offsets of a toUnicode() result forward to UTF-8 byte offsets.
// Going backwards restarts from the beginning; callers keep that rare.
struct OffsetCursor {
  std::string_view s;
  std::int64_t u16 = 0;
  std::size_t u8 = 0;

  // Counts one unit per code point below U+10000 and two above, as toUnicode does. E.g. for "aé😀"
  // and target 4: 'a' gives 1/1, 'é' gives 3 bytes/2 units, '😀' gives 7/4, so it returns 7. A
  // target past the text stops at s.size().
  std::size_t toByte(std::int64_t target) {
    if (target < u16) {
      u16 = 0;
      u8 = 0;
    }
    while (u16 < target && u8 < s.size()) {
      const auto b = static_cast<unsigned char>(s[u8]);
      if (b < 0x80) {
        ++u8;
        ++u16;
        continue;
      }
      const Decoded d = decodeAt(s, u8);
      u8 += d.len;
      u16 += d.cp >= 0x10000 ? 2 : 1;
    }
    return u8;
  }
};

// ---------------------------------------------------------------------------
// Grapheme clusters. Runs of ASCII are split without ICU (between two ASCII
// characters there is always a boundary, except inside CR LF); anything else
// asks an ICU character break iterator over the UTF-8 bytes directly.

class BreakIteratorPool {
 public:
  // A thread's iterator; a nested user gets its own copy.
  static icu::BreakIterator* acquire(bool& owned) {
    // The thread's slot serves one user at a time; busy marks it taken until release().
    Slot& slot = local();
    if (slot.iterator && !slot.busy) {
      slot.busy = true;
      owned = false;
      return slot.iterator.get();
    }
    owned = true;
    // Nested users get a fresh clone that release() deletes. Without ICU data the prototype is
    // null and callers receive nullptr.
    const icu::BreakIterator* proto = prototype();
    return proto ? proto->clone() : nullptr;
  }
  static void release(icu::BreakIterator* it, bool owned) {
    if (owned) {
      delete it;
    } else {
      local().busy = false;
    }
  }

 private:
  struct Slot {
    std::unique_ptr<icu::BreakIterator> iterator;
    bool busy = false;
  };
  static const icu::BreakIterator* prototype() {
    // Built once for the process; a failed creation is remembered as nullptr, so it is not
    // retried.
    static const icu::BreakIterator* proto = [] {
      UErrorCode status = U_ZERO_ERROR;
      icu::BreakIterator* it = icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status);
      if (U_FAILURE(status)) {
        delete it;
        return static_cast<icu::BreakIterator*>(nullptr);
      }
      return it;
    }();
    return proto;
  }
  static Slot& local() {
    thread_local Slot slot;
    // Each thread clones the prototype on its first use.
    if (!slot.iterator && prototype()) slot.iterator.reset(prototype()->clone());
    return slot;
  }
};

inline bool isAsciiControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

class Clusters {
 public:
  // Keeps only a view: the text must outlive this object.
  explicit Clusters(std::string_view s) : s_(s) {}
  ~Clusters() {
    if (bi_) BreakIteratorPool::release(bi_, owned_);
    utext_close(&ut_);
  }
  Clusters(const Clusters&) = delete;
  Clusters& operator=(const Clusters&) = delete;

  std::size_t size() const { return s_.size(); }

  // The boundary after boundary p (p < size).
  std::size_t next(std::size_t p) {
    // Fast path: an ASCII byte followed by another ASCII byte or the end is its own cluster, CR LF
    // is one, and a control breaks after itself. E.g. "ab" gives p+1. 'e' followed by U+0301 falls
    // through to ICU.
    const auto c = byte(p);
    if (c < 0x80) {
      if (c == '\r' && p + 1 < s_.size() && s_[p + 1] == '\n') return p + 2;
      if (isAsciiControl(c) || p + 1 == s_.size() || byte(p + 1) < 0x80) return p + 1;
    }
    const Decoded here = decodeAt(s_, p);
    if (here.ok) {
      const std::size_t q = p + here.len;
      if (q == s_.size()) return q;
      const Decoded after = decodeAt(s_, q);
      // Two lone characters in a row, not CR LF, need no iterator, which covers most CJK text.
      if (after.ok && standsAlone(here.cp) && standsAlone(after.cp) && !(here.cp == '\r' && after.cp == '\n'))
        return q;
    }
    return icuNext(p);
  }

  // The boundary before boundary p (p > 0).
  std::size_t prev(std::size_t p) {
    // Mirror of next(): looks at the code point ending at p and the one before it.
    const auto c = byte(p - 1);
    if (c < 0x80) {
      if (c == '\n' && p >= 2 && s_[p - 2] == '\r') return p - 2;
      if (isAsciiControl(c) || p == 1 || byte(p - 2) < 0x80) return p - 1;
    }
    if (const auto last = decodeBefore(s_, p)) {
      // Only one code point precedes p, so the start of the text is the boundary.
      if (last->second == 0) return 0;
      const auto before = decodeBefore(s_, last->second);
      if (before && standsAlone(before->first) && standsAlone(last->first) &&
          !(before->first == '\r' && last->first == '\n'))
        return last->second;
    }
    return icuPrev(p);
  }

  // Byte offset after the first n clusters (size() when there are fewer).
  std::size_t advance(std::size_t from, std::size_t n) {
    // Stops at the end of the text; n of zero returns from unchanged.
    std::size_t p = from;
    while (n > 0 && p < s_.size()) {
      p = next(p);
      --n;
    }
    return p;
  }

 private:
  unsigned char byte(std::size_t i) const { return static_cast<unsigned char>(s_[i]); }

  // ASCII and the code points of grapheme-break class Other or Control join no such
  // neighbour (UAX #29 GB4, GB5, GB999): two of them in a row, other than CR LF, always
  // have a boundary between them, so CJK and most other text needs no break iterator.
  static bool standsAlone(char32_t c) {
    if (c < 0x80) return true;
    const auto gcb = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
    return gcb == U_GCB_OTHER || gcb == U_GCB_CONTROL;
  }

  // Opens the iterator on first need. failed_ makes a failure final, so later calls go straight to
  // the code-point fallback. Text beyond INT32_MAX bytes is refused because iterator offsets are
  // int32_t.
  bool ready() {
    if (bi_) return true;
    if (failed_ || s_.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    UErrorCode status = U_ZERO_ERROR;
    // A UText over the UTF-8 bytes makes iterator offsets byte offsets of s_, so no mapping is
    // needed.
    utext_openUTF8(&ut_, s_.data(), static_cast<int64_t>(s_.size()), &status);
    if (U_SUCCESS(status)) bi_ = BreakIteratorPool::acquire(owned_);
    if (bi_) bi_->setText(&ut_, status);
    if (!bi_ || U_FAILURE(status)) {
      if (bi_) BreakIteratorPool::release(bi_, owned_);
      bi_ = nullptr;
      failed_ = true;
      return false;
    }
    return true;
  }

  // Without ICU (no data, or a text beyond its offsets) fall back to code points.
  std::size_t codePointNext(std::size_t p) const { return p + decodeAt(s_, p).len; }
  std::size_t codePointPrev(std::size_t p) const {
    if (auto d = decodeBefore(s_, p)) return d->second;
    return p - 1;
  }

  std::size_t icuNext(std::size_t p) {
    if (!ready()) return codePointNext(p);
    // When the iterator already stands at p, next() continues cheaply; otherwise following() seeks
    // to p.
    const int32_t r = current_ == static_cast<int64_t>(p) ? bi_->next() : bi_->following(static_cast<int32_t>(p));
    // DONE, or a result that does not move forward, falls back to one code point, and current_ is
    // cleared so the next call seeks again.
    if (r == icu::BreakIterator::DONE || static_cast<std::size_t>(r) <= p) {
      current_ = -1;
      return codePointNext(p);
    }
    current_ = r;
    return static_cast<std::size_t>(r);
  }

  std::size_t icuPrev(std::size_t p) {
    if (!ready()) return codePointPrev(p);
    const int32_t r = current_ == static_cast<int64_t>(p) ? bi_->previous() : bi_->preceding(static_cast<int32_t>(p));
    if (r == icu::BreakIterator::DONE || r < 0 || static_cast<std::size_t>(r) >= p) {
      current_ = -1;
      return codePointPrev(p);
    }
    current_ = r;
    return static_cast<std::size_t>(r);
  }

  std::string_view s_;
  UText ut_ = UTEXT_INITIALIZER;
  icu::BreakIterator* bi_ = nullptr;
  bool owned_ = false;
  bool failed_ = false;
  int64_t current_ = -1;  // where bi_ stands, so sequential walks use next()/previous()
};

// ---------------------------------------------------------------------------
// Case folding with a map back to the source bytes.

// Appends the full case folding of c.
void foldInto(char32_t c, std::u32string& out) {
  // ASCII folds to lowercase and code points without the fold property are kept, so ICU is called
  // only for characters that change.
  if (c < 0x80) {
    out += static_cast<char32_t>(asciiLower(static_cast<char>(c)));
    return;
  }
  if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_CASEFOLDED)) {
    out += c;
    return;
  }
  UChar src[2];
  int32_t srcLen = 0;
  U16_APPEND_UNSAFE(src, srcLen, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // Full folding can grow a character, e.g. U+00DF "ß" becomes "ss"; dst holds 8 units. A failure
  // or a longer result keeps c unfolded.
  const int32_t n = u_strFoldCase(dst, 8, src, srcLen, U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status) || n > 8) {
    out += c;
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 f;
    U16_NEXT(dst, i, n, f);
    out += static_cast<char32_t>(f);
  }
}

// Folds each decoded code point; the result keeps no link to byte offsets.
std::u32string foldAll(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decodeAt(s, i);
    foldInto(d.cp, out);
    i += d.len;
  }
  return out;
}

// Case-insensitive search in an ASCII haystack for an already folded ASCII needle.
std::optional<std::size_t> findAsciiFolded(std::string_view haystack, std::u32string_view needle) {
  // Needs a non-empty needle (needle[0]); findCaseInsensitive returns before calling this with an
  // empty one. The needle is already folded, so only the haystack is lowered per byte.
  const std::size_t m = needle.size();
  if (m > haystack.size()) return std::nullopt;
  const char first = static_cast<char>(needle[0]);
  for (std::size_t i = 0; i + m <= haystack.size(); ++i) {
    if (asciiLower(haystack[i]) != first) continue;
    std::size_t k = 1;
    while (k < m && asciiLower(haystack[i + k]) == static_cast<char>(needle[k])) ++k;
    if (k == m) return i;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// White space

// ---------------------------------------------------------------------------
// Grapheme clusters

std::size_t length(std::string_view s) {
  // Every ASCII byte is a cluster except the second byte of CR LF: "a\r\nb" has 4 bytes and 3
  // clusters.
  if (isAscii(s)) {
    std::size_t n = s.size();
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
      if (s[i] == '\r' && s[i + 1] == '\n') --n;
    return n;
  }
  Clusters c(s);
  std::size_t n = 0;
  for (std::size_t p = 0; p < s.size(); p = c.next(p)) ++n;
  return n;
}

// n beyond the cluster count returns the whole text.
std::string prefix(std::string_view s, std::size_t n) {
  Clusters c(s);
  return std::string(s.substr(0, c.advance(0, n)));
}

// Steps back one cluster per count from the end: suffix("a\r\nb", 2) gives "\r\nb".
std::string suffix(std::string_view s, std::size_t n) {
  Clusters c(s);
  std::size_t p = s.size();
  while (n > 0 && p > 0) {
    p = c.prev(p);
    --n;
  }
  return std::string(s.substr(p));
}

// Both ends go through advance(), so a from past the end yields an empty string.
std::string substr(std::string_view s, std::size_t from, std::size_t count) {
  Clusters c(s);
  const std::size_t begin = c.advance(0, from);
  const std::size_t end = c.advance(begin, count);
  return std::string(s.substr(begin, end - begin));
}

// Keeps limit-1 clusters and appends kEllipsis only when the text has more than limit clusters.
// E.g. limit 3: "abc" is returned whole; "abcd" gives "ab" plus kEllipsis.
std::string cut(std::string_view s, std::size_t limit) {
  if (limit == 0) return {};
  Clusters c(s);
  const std::size_t keep = c.advance(0, limit - 1);
  const std::size_t whole = c.advance(keep, 1);
  if (whole == s.size()) return std::string(s);  // fits in limit clusters
  std::string out(s.substr(0, keep));
  out += kEllipsis;
  return out;
}

// Unlike cut(), keeps limit whole clusters and appends kEllipsis after them.
std::string cutAfter(std::string_view s, std::size_t limit) {
  Clusters c(s);
  const std::size_t keep = c.advance(0, limit);
  if (keep == s.size()) return std::string(s);
  std::string out(s.substr(0, keep));
  out += kEllipsis;
  return out;
}

// Counts clusters that end at or before byte, giving the index of the cluster containing it. E.g.
// "aé" (é two bytes): byte 2 gives 1. A byte past the end gives the cluster count.
std::size_t graphemeIndexAtByte(std::string_view s, std::size_t byte) {
  Clusters c(s);
  std::size_t n = 0;
  for (std::size_t p = 0; p < s.size();) {
    p = c.next(p);
    if (p > byte) break;
    ++n;
  }
  return n;
}

// An index at or past the cluster count gives s.size().
std::size_t byteOffsetOfGrapheme(std::string_view s, std::size_t index) {
  Clusters c(s);
  return c.advance(0, index);
}

// ---------------------------------------------------------------------------
// Case

std::string lower(std::string_view s) {
  // Root-locale mapping; the byte length can change, e.g. upper() turns "ß" into "SS".
  if (isAscii(s)) {
    std::string out(s);
    for (char& ch : out) ch = asciiLower(ch);
    return out;
  }
  icu::UnicodeString u = fromUtf8(s);
  u.toLower(icu::Locale::getRoot());
  return toUtf8(u);
}

std::string upper(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& ch : out) ch = asciiUpper(ch);
    return out;
  }
  icu::UnicodeString u = fromUtf8(s);
  u.toUpper(icu::Locale::getRoot());
  return toUtf8(u);
}

// Lowers first, then keeps letters and digits by code point: "Hello, Wörld 42!" gives
// "hellowörld42". Undecodable sequences are dropped.
std::string lowerLettersAndDigits(std::string_view s) {
  const std::string low = lower(s);
  std::string out;
  out.reserve(low.size());
  for (std::size_t i = 0; i < low.size();) {
    const Decoded d = decodeAt(low, i);
    if (d.ok && u_isalnum(static_cast<UChar32>(d.cp))) out.append(low, i, d.len);
    i += d.len;
  }
  return out;
}

std::optional<std::size_t> findCaseInsensitive(std::string_view haystack, std::string_view needle) {
  // An empty needle matches at offset 0.
  if (needle.empty()) return 0;
  const std::u32string folded = foldAll(needle);
  // E.g. U+212A KELVIN SIGN folds to 'k', so such a needle still takes the ASCII path.
  const bool needleAscii = std::all_of(folded.begin(), folded.end(), [](char32_t c) { return c < 0x80; });
  if (isAscii(haystack)) {
    // An ASCII text folds to ASCII, so only an ASCII folding can match.
    if (!needleAscii) return std::nullopt;
    return findAsciiFolded(haystack, folded);
  }

  // Fold the haystack, remembering for each folded code point the source byte
  // it came from (npos for the second and later code points of one folding).
  constexpr std::size_t kInside = std::string_view::npos;
  // Folds the haystack in one pass. origin[k] is the source byte of folded code point k, or
  // kInside when it continues one character's folding. For "Straße": "strasse" maps to
  // 0,1,2,3,4,kInside,6.
  std::u32string text;
  std::vector<std::size_t> origin;
  text.reserve(haystack.size());
  origin.reserve(haystack.size());
  for (std::size_t i = 0; i < haystack.size();) {
    const Decoded d = decodeAt(haystack, i);
    foldInto(d.cp, text);
    origin.push_back(i);
    // Pads origin to text's length, marking extra code points from this character's folding as
    // kInside.
    origin.resize(text.size(), kInside);
    i += d.len;
  }
  // A match must start and end on whole source characters ("ß" matches "ss", not "s").
  const std::u32string_view view(text);
  for (std::size_t from = 0;;) {
    const std::size_t pos = view.find(folded, from);
    if (pos == std::u32string_view::npos) return std::nullopt;
    const std::size_t end = pos + folded.size();
    // With "Straße", needle "ss" matches at 4 (origin 4, end maps to 6) and returns byte 4; "se"
    // is found only at 5, which is kInside, so it is rejected. Only the start byte is returned.
    if (origin[pos] != kInside && (end == text.size() || origin[end] != kInside)) return origin[pos];
    from = pos + 1;
  }
}

bool containsCaseInsensitive(std::string_view haystack, std::string_view needle) {
  return findCaseInsensitive(haystack, needle).has_value();
}

// ASCII pair compares byte by byte; otherwise full folds are compared, so "Straße" equals
// "STRASSE" although lengths differ.
bool equalsCaseInsensitive(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
  }
  return foldAll(a) == foldAll(b);
}

// ---------------------------------------------------------------------------
// Bytes

bool startsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool endsWith(std::string_view s, std::string_view p) { return s.ends_with(p); }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Always at least one part: "" gives {""}, "a,,b" gives {"a","","b"}, and a trailing separator
// gives a trailing empty part.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Non-overlapping, left to right: "aaa" with "aa" to "b" gives "ba". An empty pattern returns the
// input unchanged.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// ---------------------------------------------------------------------------
// Regex

std::string RegexMatch::str(std::size_t i) const {
  // Unmatched or out-of-range groups give an empty string.
  if (!matched(i)) return {};
  const Group& g = *groups[i];
  return std::string(subject.substr(g.begin, g.end - g.begin));
}

struct Regex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
  std::size_t groups = 0;
};

struct RegexSubject::Impl {
  icu::UnicodeString utf16;
  bool ok = false;
};

// Converts the text once so several regex calls can reuse it; the view must outlive the subject.
// Text too long for toUnicode leaves ok false, and calls on it find nothing.
RegexSubject::RegexSubject(std::string_view text) : text_(text), impl_(std::make_unique<Impl>()) {
  impl_->ok = toUnicode(text, impl_->utf16);
}
RegexSubject::~RegexSubject() = default;

namespace {

using Clock = std::chrono::steady_clock;

// Stops a match once the call's wall-clock deadline has passed, which also bounds
// calls that run many finds (all, replace).
UBool U_CALLCONV deadlineReached(const void* context, int32_t /*steps*/) {
  // ICU stops the match when this returns false; the step count is ignored and only the wall clock
  // decides.
  const auto* deadline = static_cast<const Clock::time_point*>(context);
  return Clock::now() < *deadline;
}

// One matcher over one subject, for one call.
class Run {
 public:
  // Text too long to convert leaves no matcher: ok() is false and every operation reports no
  // match.
  Run(const icu::RegexPattern& pattern, std::string_view text, std::chrono::milliseconds limit)
      : subject_(text), deadline_(Clock::now() + limit) {
    if (!toUnicode(text, input_)) return;
    start(pattern, input_, limit);
  }
  // Over an already converted text, which must outlive the run.
  Run(const icu::RegexPattern& pattern, std::string_view text, const icu::UnicodeString& utf16, bool ok,
      std::chrono::milliseconds limit)
      : subject_(text), deadline_(Clock::now() + limit) {
    if (ok) start(pattern, utf16, limit);
  }

  void start(const icu::RegexPattern& pattern, const icu::UnicodeString& input, std::chrono::milliseconds limit) {
    UErrorCode status = U_ZERO_ERROR;
    matcher_.reset(pattern.matcher(input, status));
    if (U_FAILURE(status)) {
      matcher_.reset();
      return;
    }
    // ICU's limit counts its time steps, not milliseconds; the deadline callback bounds
    // the wall-clock time (the contract in text.h).
    const auto steps = std::clamp<std::int64_t>(limit.count(), 1, INT32_MAX);
    matcher_->setTimeLimit(static_cast<int32_t>(steps), status);
    matcher_->setMatchCallback(&deadlineReached, &deadline_, status);
    if (U_FAILURE(status)) matcher_.reset();
  }

  bool ok() const { return matcher_ != nullptr; }
  icu::RegexMatcher& matcher() { return *matcher_; }

  // Next match; false at the end, on a time-out or on any failure.
  bool find() {
    // The deadline is checked before each find, so a loop of finds stops once it passes.
    if (!matcher_ || Clock::now() >= deadline_) return false;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher_->find(status);
    return found && U_SUCCESS(status);
  }
  // ICU's find(start) resets the matcher and searches from that UTF-16 index; firstOf calls it
  // once per Run.
  bool findFrom(std::int64_t start16) {
    if (!matcher_) return false;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher_->find(start16, status);
    return found && U_SUCCESS(status);
  }
  bool matches() {
    if (!matcher_) return false;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher_->matches(status);
    return found && U_SUCCESS(status);
  }

  // The current match in UTF-8 offsets. `base` stands at or before the match start
  // and is moved to it, so a run of matches converts offsets in one pass.
  RegexMatch current(OffsetCursor& base) {
    RegexMatch m;
    m.subject = subject_;
    UErrorCode status = U_ZERO_ERROR;
    // groups has one entry per capture group plus group 0 for the whole match.
    const int32_t groups = matcher_->groupCount();
    m.groups.resize(static_cast<std::size_t>(groups) + 1);
    const std::int64_t start0 = matcher_->start64(0, status);
    base.toByte(start0);
    for (int32_t g = 0; g <= groups; ++g) {
      const std::int64_t b = matcher_->start64(g, status);
      const std::int64_t e = matcher_->end64(g, status);
      // Groups that took no part report -1 and stay empty.
      if (U_FAILURE(status) || b < 0 || e < b) continue;
      // Each group converts from a copy of base, which stays at the match start for the next
      // group, since group ends need not rise in order.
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
  Clock::time_point deadline_;
  icu::UnicodeString input_;
  std::unique_ptr<icu::RegexMatcher> matcher_;
};

// Maps this library's flag bits to ICU's; other bits are ignored.
uint32_t icuFlags(unsigned flags) {
  uint32_t out = 0;
  if (flags & Regex::kCaseInsensitive) out |= UREGEX_CASE_INSENSITIVE;
  if (flags & Regex::kMultiline) out |= UREGEX_MULTILINE;
  if (flags & Regex::kDotAll) out |= UREGEX_DOTALL;
  return out;
}

}  // namespace

// Copies share one compiled pattern through the shared_ptr; limit_ stays per object.
Regex::Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::~Regex() = default;

// Returns nullopt for an invalid pattern or one too long to convert.
std::optional<Regex> Regex::compile(std::string_view pattern, unsigned flags) {
  icu::UnicodeString source;
  if (!toUnicode(pattern, source)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(source, icuFlags(flags), parseError, status));
  if (U_FAILURE(status) || !compiled) return std::nullopt;
  auto impl = std::make_shared<Impl>();
  {
    icu::UnicodeString empty;
    // A matcher over empty text only serves to read the pattern's group count.
    std::unique_ptr<icu::RegexMatcher> probe(compiled->matcher(empty, status));
    if (U_FAILURE(status) || !probe) return std::nullopt;
    impl->groups = static_cast<std::size_t>(probe->groupCount());
  }
  impl->pattern = std::move(compiled);
  return Regex(std::move(impl));
}

// For patterns written in the program: an invalid one is printed to stderr and the process aborts.
Regex Regex::fixed(std::string_view pattern, unsigned flags) {
  auto r = compile(pattern, flags);
  if (!r) {
    std::fprintf(stderr, "invalid built-in regular expression: %.*s\n", static_cast<int>(pattern.size()),
                 pattern.data());
    std::abort();
  }
  return std::move(*r);
}

// Applies to later calls on this object only.
void Regex::setTimeLimit(std::chrono::milliseconds limit) { limit_ = limit; }

std::size_t Regex::groupCount() const {
  return impl_ ? impl_->groups : 0;
}

// Each call builds its own matcher, so calls on one Regex do not share match state.
bool Regex::search(std::string_view text) const {
  if (!impl_) return false;
  Run run(*impl_->pattern, text, limit_);
  return run.find();
}

// Succeeds only when the whole text matches, not a part.
bool Regex::fullMatch(std::string_view text) const {
  if (!impl_) return false;
  Run run(*impl_->pattern, text, limit_);
  return run.matches();
}

namespace {

// Walks the cursor to fromByte; a fromByte inside a character lands after it. E.g. in "aé",
// fromByte 2 moves past é to byte 3, UTF-16 index 2. The cursor then serves as base for converting
// the match.
std::optional<RegexMatch> firstOf(Run& run, std::string_view text, std::size_t fromByte) {
  if (!run.ok()) return std::nullopt;
  // fromByte inside a character starts at the next one.
  OffsetCursor cursor{text};
  while (cursor.u8 < fromByte) {
    const Decoded d = decodeAt(text, cursor.u8);
    cursor.u8 += d.len;
    cursor.u16 += d.cp >= 0x10000 ? 2 : 1;
  }
  if (!run.findFrom(cursor.u16)) return std::nullopt;
  return run.current(cursor);
}

// Matches arrive in ascending order, so base only moves forward and the offsets are converted in
// one pass.
std::vector<RegexMatch> allOf(Run& run, std::string_view text) {
  std::vector<RegexMatch> out;
  OffsetCursor base{text};
  while (run.find()) out.push_back(run.current(base));
  return out;
}

}  // namespace

// fromByte equal to the text size is allowed, so an empty match at the end can be found.
std::optional<RegexMatch> Regex::first(std::string_view text, std::size_t fromByte) const {
  if (!impl_ || fromByte > text.size()) return std::nullopt;
  Run run(*impl_->pattern, text, limit_);
  return firstOf(run, text, fromByte);
}

std::vector<RegexMatch> Regex::all(std::string_view text) const {
  if (!impl_) return {};
  Run run(*impl_->pattern, text, limit_);
  return allOf(run, text);
}

// Subject overloads reuse the stored UTF-16 text instead of converting again.
bool Regex::search(const RegexSubject& subject) const {
  if (!impl_) return false;
  Run run(*impl_->pattern, subject.text_, subject.impl_->utf16, subject.impl_->ok, limit_);
  return run.find();
}

std::optional<RegexMatch> Regex::first(const RegexSubject& subject, std::size_t fromByte) const {
  if (!impl_ || fromByte > subject.text_.size()) return std::nullopt;
  Run run(*impl_->pattern, subject.text_, subject.impl_->utf16, subject.impl_->ok, limit_);
  return firstOf(run, subject.text_, fromByte);
}

std::vector<RegexMatch> Regex::all(const RegexSubject& subject) const {
  if (!impl_) return {};
  Run run(*impl_->pattern, subject.text_, subject.impl_->utf16, subject.impl_->ok, limit_);
  return allOf(run, subject.text_);
}

// Replacement uses ICU syntax ($n for groups). If the deadline stops the loop, matches found so
// far are replaced and appendTail copies the rest unchanged.
std::string Regex::replace(std::string_view text, std::string_view replacement) const {
  if (!impl_) return std::string(text);
  Run run(*impl_->pattern, text, limit_);
  if (!run.ok()) return std::string(text);
  const icu::UnicodeString with = fromUtf8(replacement);
  icu::UnicodeString out;
  bool any = false;
  while (run.find()) {
    UErrorCode status = U_ZERO_ERROR;
    run.matcher().appendReplacement(out, with, status);
    if (U_FAILURE(status)) return std::string(text);  // a bad $n or trailing backslash
    any = true;
  }
  // Without any match the input is returned as given, skipping the UTF-16 round trip.
  if (!any) return std::string(text);
  run.matcher().appendTail(out);
  return toUtf8(out);
}

// ---------------------------------------------------------------------------
// Clusters as values

std::vector<std::string> graphemeClusters(std::string_view s) {
  // The clusters concatenate back to s exactly, since each piece spans from one boundary to the
  // next.
  std::vector<std::string> out;
  Clusters c(s);
  for (std::size_t p = 0; p < s.size();) {
    const std::size_t q = c.next(p);
    out.emplace_back(s.substr(p, q - p));
    p = q;
  }
  return out;
}

// Judged by the first code point's Numeric_Type: "5" and "½" count, "a" does not.
bool isNumericCluster(std::string_view cluster) {
  if (cluster.empty()) return false;
  const Decoded first = decodeAt(cluster, 0);
  if (!first.ok) return false;
  return u_getIntPropertyValue(static_cast<UChar32>(first.cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace platform::text
