#include "platform/terminal_text.h"


#include "platform/text.h"

namespace platform::text {

namespace {

// Decodes the code point at i of valid UTF-8 and advances i.
char32_t next(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  if (i + n > s.size()) {  // cannot happen after sanitizing; stay safe
    i = s.size();
    return 0xFFFD;
  }
  char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += n;
  return cp;
}

bool isSpaceLike(char32_t c) { return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\t' || c == 0x85; }

bool isControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// Introducers of control strings, which run to BEL or ST.
bool isStringIntroducer(char32_t c) { return c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F; }

char32_t c1For(char32_t afterEsc) { return afterEsc + 0x40; }  // ESC '[' == CSI (0x9B) and so on

}  // namespace

std::string stripTerminalControls(std::string_view input) {
  const std::string s = sanitizeUtf8(input);
  std::string out;
  out.reserve(s.size());
  bool pendingSpace = false;
  std::size_t i = 0;

  auto skipControlString = [&] {
    // Everything up to and including BEL, ESC '\' or ST (U+009C).
    while (i < s.size()) {
      char32_t c = next(s, i);
      if (c == 0x07 || c == 0x9C) return;
      if (c == 0x1B) {
        if (i < s.size() && s[i] == '\\') ++i;
        return;
      }
    }
  };
  auto skipCsi = [&] {
    // Parameter and intermediate bytes, then one final byte; anything else ends it early.
    while (i < s.size()) {
      auto b = static_cast<unsigned char>(s[i]);
      if (b >= 0x20 && b <= 0x3F) {
        ++i;
      } else if (b >= 0x40 && b <= 0x7E) {
        ++i;
        return;
      } else {
        return;
      }
    }
  };

  while (i < s.size()) {
    const std::size_t start = i;
    char32_t c = next(s, i);
    if (c == 0x1B) {
      if (i >= s.size()) break;
      auto b = static_cast<unsigned char>(s[i]);
      if (b >= 0x40 && b <= 0x5F) {
        ++i;
        char32_t c1 = c1For(b);
        if (c1 == 0x9B) {
          skipCsi();
        } else if (isStringIntroducer(c1)) {
          skipControlString();
        }
      } else if (b >= 0x20 && b <= 0x2F) {
        // ESC, intermediates, one final byte (character set choices and the like).
        while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x2F) ++i;
        if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x30 && static_cast<unsigned char>(s[i]) <= 0x7E) ++i;
      } else if (b >= 0x30 && b <= 0x7E) {
        ++i;
      }
      continue;
    }
    if (c == 0x9B) {
      skipCsi();
      continue;
    }
    if (isStringIntroducer(c)) {
      skipControlString();
      continue;
    }
    if (isSpaceLike(c)) {
      pendingSpace = true;
      continue;
    }
    if (isControl(c)) continue;
    if (pendingSpace) {
      out += ' ';
      pendingSpace = false;
    }
    out.append(s, start, i - start);
  }
  if (pendingSpace) out += ' ';
  return out;
}

}  // namespace platform::text
