/*
 * Checks environment text by walking it one decoded code point at a time through a shared decoder.
 * is_valid_utf8 and is_blank both use that decoder, and usable combines them: it returns a
 * variable's value only when the value is set, is well-formed UTF-8 and is not blank.
 */
#include "drover/src/env_text.h"

#include <cstdlib>

namespace vireo_drover::env_text {

namespace {

// Decodes one code point at s[i]; 0 length on a malformed sequence.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A lead byte that promises more continuation bytes than remain is malformed; for example, 0xE2
  // as the last byte of s returns 0.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // This rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), values past
  // U+10FFFF and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Unicode's separators (Zs, Zl, Zp) and the control characters counted as white space.
bool is_space(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::size_t first_invalid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view s) { return first_invalid_utf8(s) == std::string_view::npos; }

bool is_blank(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    // Malformed bytes make the text not blank, so a blank result also means valid UTF-8. The empty
    // text is blank because the loop never runs.
    if (n == 0 || !is_space(cp)) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> usable(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!is_valid_utf8(s) || is_blank(s)) return std::nullopt;
  return std::string(s);
}

}  // namespace vireo_drover::env_text
