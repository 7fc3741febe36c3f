#pragma once
// UTF-8 decoding shared by the text helpers (internal to platform/). One decoder for
// every helper so that all of them agree on where an ill-formed sequence ends (maximal
// subparts, as ICU does).
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace platform::text::detail {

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

}  // namespace platform::text::detail
