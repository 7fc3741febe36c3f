// Case mapping and folding over ICU, and the byte-level literal helpers.
#include "platform/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <vector>

#include "platform/text_internal.h"

namespace platform::text {

using namespace detail;

namespace {

// ---------------------------------------------------------------------------
// Case folding with a map back to the source bytes.

// Appends the full case folding of c.
void foldInto(char32_t c, std::u32string& out) {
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
// Case

std::string lower(std::string_view s) {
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
  if (needle.empty()) return 0;
  const std::u32string folded = foldAll(needle);
  const bool needleAscii = std::all_of(folded.begin(), folded.end(), [](char32_t c) { return c < 0x80; });
  if (isAscii(haystack)) {
    // An ASCII text folds to ASCII, so only an ASCII folding can match.
    if (!needleAscii) return std::nullopt;
    return findAsciiFolded(haystack, folded);
  }

  // Fold the haystack, remembering for each folded code point the source byte
  // it came from (npos for the second and later code points of one folding).
  constexpr std::size_t kInside = std::string_view::npos;
  std::u32string text;
  std::vector<std::size_t> origin;
  text.reserve(haystack.size());
  origin.reserve(haystack.size());
  for (std::size_t i = 0; i < haystack.size();) {
    const Decoded d = decodeAt(haystack, i);
    foldInto(d.cp, text);
    origin.push_back(i);
    origin.resize(text.size(), kInside);
    i += d.len;
  }
  // A match must start and end on whole source characters ("ß" matches "ss", not "s").
  const std::u32string_view view(text);
  for (std::size_t from = 0;;) {
    const std::size_t pos = view.find(folded, from);
    if (pos == std::u32string_view::npos) return std::nullopt;
    const std::size_t end = pos + folded.size();
    if (origin[pos] != kInside && (end == text.size() || origin[end] != kInside)) return origin[pos];
    from = pos + 1;
  }
}

bool containsCaseInsensitive(std::string_view haystack, std::string_view needle) {
  return findCaseInsensitive(haystack, needle).has_value();
}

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

}  // namespace platform::text
