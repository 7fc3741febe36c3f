/*
 * Provides NFC composition and a search fold that maps UTF-8 text to lower-cased, mark-free code
 * points. ASCII skips ICU in both. Any other code point is folded once per thread and then reused
 * from a cache. That fold is NFD decomposition, dropping nonspacing marks, then full case folding.
 * foldForSearch also records, for each folded code point, which original code point it came from,
 * and where each original starts in UTF-16.
 */
#include "platform/text_fold.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <unordered_map>

#include "platform/text_internal.h"

namespace platform::text {

using namespace detail;

namespace {

// Looked up once per process. It is nullptr when ICU fails, and foldCodePoint then folds the code
// point undecomposed.
const icu::Normalizer2* nfdInstance() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

bool isNonspacingMark(UChar32 c) { return u_charType(c) == U_NON_SPACING_MARK; }

// The folded form of one non-ASCII code point.
std::u32string foldCodePoint(char32_t c) {
  icu::UnicodeString decomposed;
  const icu::Normalizer2* nfd = nfdInstance();
  // getDecomposition returns false for a code point that has no decomposition, so the code point
  // itself goes on to be folded.
  if (nfd == nullptr || !nfd->getDecomposition(static_cast<UChar32>(c), decomposed))
    decomposed = icu::UnicodeString(static_cast<UChar32>(c));
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 d = decomposed.char32At(i);
    if (!isNonspacingMark(d)) kept.append(d);
    i += U16_LENGTH(d);
  }
  kept.foldCase(U_FOLD_CASE_DEFAULT);
  std::u32string out;
  for (int32_t i = 0; i < kept.length();) {
    const UChar32 f = kept.char32At(i);
    // Marks are filtered again after folding, so nothing the fold emits leaves a nonspacing mark
    // in the result.
    if (!isNonspacingMark(f)) out += static_cast<char32_t>(f);
    i += U16_LENGTH(f);
  }
  return out;
}

const std::u32string& foldedCached(char32_t c) {
  // Transcripts repeat few distinct non-ASCII code points; ICU per code point costs more.
  thread_local std::unordered_map<char32_t, std::u32string> cache;
  auto it = cache.find(c);
  if (it == cache.end()) {
    // Clearing the whole map once it exceeds 65536 entries bounds memory. The returned reference
    // stays valid only until the next call on this thread, which may clear the map.
    if (cache.size() > 65536) cache.clear();
    it = cache.emplace(c, foldCodePoint(c)).first;
  }
  return it->second;
}

}  // namespace

std::string nfc(std::string_view s) {
  // ASCII text is already in NFC.
  if (isAscii(s)) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  // On any ICU failure the input comes back unchanged.
  if (U_FAILURE(status) || n == nullptr) return std::string(s);
  const icu::UnicodeString composed = n->normalize(fromUtf8(s), status);
  if (U_FAILURE(status)) return std::string(s);
  return toUtf8(composed);
}

SearchFold foldForSearch(std::string_view s) {
  SearchFold out;
  out.folded.reserve(s.size());
  out.from.reserve(s.size());
  out.utf16Start.reserve(s.size() + 1);
  std::uint32_t u16 = 0;
  std::uint32_t index = 0;
  for (std::size_t i = 0; i < s.size(); ++index) {
    out.utf16Start.push_back(u16);
    const auto b = static_cast<unsigned char>(s[i]);
    // For ASCII, full case folding is plain lower-casing. It takes one code point and one UTF-16
    // unit.
    if (b < 0x80) {
      out.folded.push_back(static_cast<char32_t>(asciiLower(static_cast<char>(b))));
      out.from.push_back(index);
      ++u16;
      ++i;
      continue;
    }
    const Decoded d = decodeAt(s, i);
    i += d.len;
    u16 += d.cp >= 0x10000 ? 2 : 1;
    // A code point may fold to several code points or to none. For example, "ß" adds "ss" with
    // from = {i, i}, and a lone U+0301 adds nothing, though it still has its utf16Start entry.
    for (char32_t f : foldedCached(d.cp)) {
      out.folded.push_back(f);
      out.from.push_back(index);
    }
  }
  // The closing entry is the total UTF-16 length, so utf16Start has one more entry than there are
  // original code points.
  out.utf16Start.push_back(u16);
  return out;
}

}  // namespace platform::text
