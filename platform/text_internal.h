#pragma once
// Pieces shared by the ICU-backed text helpers' source files (platform/text*.cpp):
// the UTF-16 conversion ICU needs, with offsets mapped back by the one UTF-8 decoder
// (platform/utf8_decode.h). Pulls in ICU, so only those source files include it.
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/utf8_decode.h"

namespace platform::text::detail {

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

// True for code points in ranges known to be of grapheme-break class Other (a fast
// path before the property lookup; false says nothing).
bool isCommonOther(char32_t c);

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
