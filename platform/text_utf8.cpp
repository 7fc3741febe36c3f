// The text helpers that need no ICU, in their own object so that small executables
// (hook bridges) linking them load no ICU library.
#include <cstdint>
#include <cstring>

#include "platform/text.h"
#include "platform/text_budget.h"
#include "platform/utf8_decode.h"

namespace platform::text {

using detail::Decoded;
using detail::decodeAt;
using detail::decodeBefore;

// Tab through carriage return (0x09 to 0x0D) and U+0085 are tested first, so for the rest of ASCII
// the space alone decides, and the list that follows starts at U+00A0.
bool isWhitespace(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  if (c < 0x80) return c == ' ';
  // The space, line and paragraph separators (Zs, Zl, Zp) beyond ASCII.
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Copies the view that trimmedView returns, so the result owns its bytes.
std::string trim(std::string_view s) { return std::string(trimmedView(s)); }

std::string_view trimmedView(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decodeAt(s, begin);
    if (!d.ok || !isWhitespace(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // decodeBefore yields the code point that ends at `end` (first) and the offset where it starts
    // (second), which becomes the new end.
    const auto d = decodeBefore(s, end);
    if (!d || !isWhitespace(d->first)) break;
    end = d->second;
  }
  return s.substr(begin, end - begin);
}

// ---------------------------------------------------------------------------
// UTF-8 validity

bool isValidUtf8(std::string_view s) {
  // Runs of ASCII are skipped in blocks. Any byte at or above 0x80 goes to decodeAt, and its len
  // moves i past the whole sequence.
  for (std::size_t i = 0; i < s.size();) {
    // Thirty-two, then eight ASCII bytes at a time: transcripts are mostly ASCII.
    if (i + 32 <= s.size()) {
      std::uint64_t w[4];
      std::memcpy(w, s.data() + i, 32);
      // The mask keeps the top bit of every byte, so zero means all 32 bytes are ASCII. memcpy
      // reads the words whatever the string's alignment.
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) == 0) {
        i += 32;
        continue;
      }
    }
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

// A sequence that fails to decode becomes U+FFFD, which is three bytes, so the output can grow
// past the reserved size. i still advances by d.len on failure, so decodeAt decides how many bytes
// one U+FFFD replaces.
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

// s[maxBytes] is the first byte cut off and exists because s is longer than maxBytes. If it is a
// continuation byte, lead walks back to the start of its sequence. For "aé" (61 C3 A9) and
// maxBytes 2, lead stops at 1 (C3), decodeAt gives len 2, and 1 + 2 > 2 returns "a". When
// s[maxBytes] is ASCII or a lead byte, the cut falls between sequences and keeps exactly maxBytes.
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

// The result never exceeds maxBytes. With an ellipsis of E bytes, the prefix gets maxBytes - E
// bytes and the ellipsis follows. Below E, a bare prefix is returned without it.
std::string cutBytes(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  if (maxBytes < kEllipsis.size()) return std::string(utf8PrefixBytes(s, maxBytes));
  std::string out(utf8PrefixBytes(s, maxBytes - kEllipsis.size()));
  out += kEllipsis;
  return out;
}

// A too-long id becomes prefix, ellipsis and then the whole digest, within maxBytes in total. Ids
// that share a long prefix therefore still differ whenever their digests differ. If even the
// ellipsis and digest do not fit, the first maxBytes bytes of the digest are returned alone.
std::string keyWithDigest(std::string_view id, std::string_view digest, std::size_t maxBytes) {
  if (id.size() <= maxBytes) return std::string(id);
  if (maxBytes < kEllipsis.size() + digest.size()) return std::string(digest.substr(0, maxBytes));
  std::string key(utf8PrefixBytes(id, maxBytes - kEllipsis.size() - digest.size()));
  key += kEllipsis;
  key += digest;
  return key;
}

// ---------------------------------------------------------------------------
// ASCII case

bool containsIgnoringAsciiCase(std::string_view haystack, std::string_view needle) {
  // memchr finds candidate starts for the needle's first byte, once per case. Letters take two
  // passes and other bytes one, since first[0] == first[1] for them. `last` is the final start at
  // which the whole needle still fits. The remaining bytes are compared after ASCII lower-casing,
  // so bytes above 0x7F must match exactly. For needle "Ab" in "xaB", pass 0 finds 'a' at 1, then
  // 'B' lowers to 'b' and matches.
  auto lowerAscii = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  auto upperAscii = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  if (needle.empty()) return true;
  if (haystack.size() < needle.size()) return false;
  const char first[2] = {lowerAscii(needle[0]), upperAscii(needle[0])};
  const std::size_t last = haystack.size() - needle.size();
  for (int k = 0; k < (first[0] == first[1] ? 1 : 2); ++k) {
    std::size_t pos = 0;
    while (pos <= last) {
      const void* hit = std::memchr(haystack.data() + pos, first[k], last - pos + 1);
      if (!hit) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
      std::size_t i = 1;
      while (i < needle.size() && lowerAscii(haystack[at + i]) == lowerAscii(needle[i])) ++i;
      if (i == needle.size()) return true;
      pos = at + 1;
    }
  }
  return false;
}

// Picks 1 to 4 bytes by range. For U+00E9 (below 0x800), 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 |
// (0xE9 & 0x3F) = 0xA9, giving C3 A9.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace platform::text
