/*
 * Rebuilds a project path from an agent's dash-encoded folder name by walking real folders from
 * the root. At each level encodeSegment encodes every name found there, and the longest encoding
 * that covers the start of the remaining text, ending at a dash or at the end, wins. Text that
 * matches no name is split at its next dash. The encoding counts non-ASCII characters in UTF-16
 * units.
 */
#include "core/foundation/encoded_path_decoder.h"

#include <algorithm>
#include <dirent.h>

namespace flarepost {

namespace {

bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t min;
  // The lead byte sets the sequence length and the least code point it may carry; 0xC0, 0xC1 and
  // bytes from 0xF5 up are refused, since they only start overlong or out-of-range forms.
  if (b >= 0xC2 && b <= 0xDF) n = 2, min = 0x80;
  else if (b >= 0xE0 && b <= 0xEF) n = 3, min = 0x800;
  else if (b >= 0xF0 && b <= 0xF4) n = 4, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  // 0x7F >> n keeps the payload bits of the lead byte: for n = 2 the mask is 0x1F, its low five
  // bits.
  char32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void append(std::string& path, std::string_view component) {
  if (component.empty()) return;
  if (path.empty() || path.back() != '/') path += '/';
  path += component;
}

}  // namespace

std::vector<std::string> EncodedPathDecoder::listFolder(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

std::string EncodedPathDecoder::encodeSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size();) {
    const auto b = static_cast<unsigned char>(segment[i]);
    if (b < 0x80) {
      out += isAsciiAlnum(b) ? static_cast<char>(b) : '-';
      ++i;
      continue;
    }
    const std::size_t n = sequenceLength(segment, i);
    // Agents replace UTF-16 code units, so a character beyond the first plane takes two dashes.
    out += n == 4 ? "--" : "-";
    // A malformed byte advances by one and still yields one dash.
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::optional<std::string> EncodedPathDecoder::decode(std::string_view encoded, const FolderLister& lister) {
  std::string_view rest = encoded;
  if (rest.starts_with('-')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;

  std::string path = "/";
  while (!rest.empty()) {
    std::vector<std::string> names = lister(std::filesystem::path(path));
    // Sorted, so that a tie between equally long matches never depends on the listing order.
    std::sort(names.begin(), names.end());

    const std::string* best = nullptr;
    std::string bestEncoded;
    for (const auto& name : names) {
      std::string enc = encodeSegment(name);
      // A name matches when its encoding equals the rest, or is followed in the rest by a dash.
      // For the rest "my-app-src", the names "my" and "my-app" both match, and "my-app" wins as
      // the longer one.
      const bool matches = enc == rest || (rest.size() > enc.size() && rest.starts_with(enc) && rest[enc.size()] == '-');
      if (matches && (!best || enc.size() > bestEncoded.size())) {
        best = &name;
        bestEncoded = std::move(enc);
      }
    }

    if (best) {
      append(path, *best);
      // Drops the matched text and the dash after it, or everything when the match used up the
      // rest.
      rest.remove_prefix(bestEncoded.size() == rest.size() ? rest.size() : bestEncoded.size() + 1);
      continue;
    }
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) {
      append(path, rest);
      break;
    }
    append(path, rest.substr(0, dash));
    rest.remove_prefix(dash + 1);
  }
  return path;
}

}  // namespace flarepost
