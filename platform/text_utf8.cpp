// The text helpers that need no ICU, in their own object so that small executables
// (hook bridges) linking them load no ICU library.
#include <cstdint>
#include <cstring>

#include "platform/text.h"
#include "platform/utf8_decode.h"

namespace platform::text {

using detail::Decoded;
using detail::decodeAt;
using detail::decodeBefore;

bool isWhitespace(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  if (c < 0x80) return c == ' ';
  // The space, line and paragraph separators (Zs, Zl, Zp) beyond ASCII.
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decodeAt(s, begin);
    if (!d.ok || !isWhitespace(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const auto d = decodeBefore(s, end);
    if (!d || !isWhitespace(d->first)) break;
    end = d->second;
  }
  return std::string(s.substr(begin, end - begin));
}

// ---------------------------------------------------------------------------
// UTF-8 validity

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Eight ASCII bytes at a time: transcripts are mostly ASCII.
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decodeAt(s, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    const Decoded d = decodeAt(s, i);
    if (d.ok) {
      out.append(s.substr(i, d.len));
    } else {
      out += "\uFFFD";
    }
    i += d.len;
  }
  return out;
}

std::string_view utf8PrefixBytes(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // Find the lead byte of the sequence that maxBytes falls into (at most 3 back).
  std::size_t lead = maxBytes;
  while (lead > 0 && maxBytes - lead < 3 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
  if (lead < maxBytes) {
    const Decoded d = decodeAt(s, lead);
    if (lead + d.len > maxBytes) return s.substr(0, lead);
  }
  return s.substr(0, maxBytes);
}

}  // namespace platform::text
