#pragma once
// Pieces shared by the text helpers' source files (platform/text*.cpp): the one
// UTF-8 decoder all of them agree on, and the UTF-16 conversion ICU needs. Pulls in
// ICU, so only those source files include it.
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::text::detail {

// ---------------------------------------------------------------------------
// UTF-8 decoding. One decoder for every helper so that all of them agree on
// where an ill-formed sequence ends (maximal subparts, as ICU does).

struct Decoded {
  char32_t cp;       // U+FFFD for an ill-formed sequence
  std::size_t len;   // bytes consumed, at least 1
  bool ok;
};

inline Decoded decodeAt(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t n = s.size() - i;
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= n) return {0xFFFD, k, false};
    const unsigned b = p[k];
    if (b < lo || b > hi) return {0xFFFD, k, false};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, need + 1, true};
}

// The code point that ends at `end`, if it is well formed.
inline std::optional<std::pair<char32_t, std::size_t>> decodeBefore(std::string_view s, std::size_t end) {
  if (end == 0) return std::nullopt;
  std::size_t k = end - 1;
  while (k > 0 && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  const Decoded d = decodeAt(s.substr(0, end), k);
  if (!d.ok || k + d.len != end) return std::nullopt;
  return std::pair{d.cp, k};
}

inline bool isAscii(std::string_view s) {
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

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// UTF-8 to UTF-16 with the decoder above, so offsets can be mapped back exactly.
// Returns false when the text is too long for ICU.
inline bool toUnicode(std::string_view s, icu::UnicodeString& out) {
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
      buf[len++] = static_cast<char16_t>(0xD7C0 + (d.cp >> 10));
      buf[len++] = static_cast<char16_t>(0xDC00 | (d.cp & 0x3FF));
    } else {
      buf[len++] = static_cast<char16_t>(d.cp);
    }
  }
  out.releaseBuffer(len);
  return true;
}

inline icu::UnicodeString fromUtf8(std::string_view s) {
  icu::UnicodeString u;
  toUnicode(s, u);
  return u;
}

inline std::string toUtf8(const icu::UnicodeString& u) {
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

}  // namespace platform::text::detail
