/*
 * Turns path texts into one standard form and takes the path out of a file URL. standardize
 * expands a tilde with files::expandTilde, splits on slashes, drops empty and "." pieces, folds
 * each ".." into the piece before it and joins the rest; its one disk access is a check for
 * whether the path still exists without a leading "/private". fileUrlPath matches the scheme in
 * any case, skips an authority up to its first slash, cuts the query and fragment, and
 * percent-decodes byte by byte.
 */
#include "platform/path_text.h"

#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace platform::pathtext {

namespace {

// The value of one hex digit, or -1 for any other character, which fileUrlPath treats as a bad
// escape.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string standardize(std::string_view raw) {
  const std::string path = files::expandTilde(raw);
  if (path.empty()) return path;
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the previous piece unless that piece is itself a kept "..". Relative
      // "a/../.." gives [a], then [], then [".."], so the result is "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;  // "/.." is "/"
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path that folds to nothing, such as "a/..", becomes "."; an absolute one is already
  // "/".
  if (out.empty()) return ".";
  constexpr std::string_view kPrivate = "/private/";
  // The prefix must include its trailing slash, so "/private" alone stays. The cut keeps that
  // slash: "/private/tmp/x" has the first 8 characters removed, giving "/tmp/x", which is used
  // only if it exists.
  if (out.starts_with(kPrivate)) {
    std::string shorter = out.substr(kPrivate.size() - 1);
    if (files::exists(shorter)) return shorter;
  }
  return out;
}

std::optional<std::string> fileUrlPath(std::string_view url) {
  if (url.size() < 5 || !text::equalsCaseInsensitive(url.substr(0, 5), "file:")) return std::nullopt;
  std::string_view rest = url.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out;
  out.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out += rest[i];
      continue;
    }
    // A percent needs two more characters, so a trailing "%4" fails instead of reading past the
    // end.
    if (i + 2 >= rest.size()) return std::nullopt;
    int hi = hexDigit(rest[i + 1]);
    int lo = hexDigit(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2*16+15 = 47, a slash, so an encoded slash becomes a separator in the result.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // The decoded path must be absolute, so "file:relative" fails here.
  if (out.empty() || out.front() != '/' || !text::isValidUtf8(out)) return std::nullopt;
  return out;
}

}  // namespace platform::pathtext
