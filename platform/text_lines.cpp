#include "platform/text_lines.h"

#include <cstdint>

namespace platform::text {

namespace {

// Decodes one UTF-8 sequence at s[i]; sets len to its byte length. An invalid
// or cut sequence gives U+FFFD with length 1 so that scanning moves on byte by byte.
char32_t decodeCodePointAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  std::size_t need;
  char32_t cp;
  if ((b & 0xE0) == 0xC0) {
    need = 1;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    need = 2;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    need = 3;
    cp = b & 0x07;
  } else {
    return 0xFFFD;
  }
  if (i + need >= s.size()) return 0xFFFD;
  for (std::size_t k = 1; k <= need; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return cp;
}

}  // namespace

bool isLineBreakChar(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isHorizontalSpace(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string trimHorizontalSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    if (!isHorizontalSpace(decodeCodePointAt(s, begin, len))) break;
    begin += len;
  }
  // Walk forward to find the end of the last character that is not a space.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    std::size_t len;
    char32_t c = decodeCodePointAt(s, i, len);
    i += len;
    if (!isHorizontalSpace(c)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> splitAtLineBreaks(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t c = decodeCodePointAt(s, i, len);
    if (isLineBreakChar(c)) {
      out.emplace_back(s.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  out.emplace_back(s.substr(start));
  return out;
}

}  // namespace platform::text
