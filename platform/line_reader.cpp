#include "platform/line_reader.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace platform::lines {

namespace {

std::string_view withoutFinalCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool forEachLine(const std::filesystem::path& path, const std::function<bool(std::string_view)>& fn,
                 std::size_t blockSize, std::size_t maxLineBytes, std::size_t* overlongLines) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  if (blockSize == 0) blockSize = 1;
  std::size_t overlong = 0;
  std::string buf;        // unread bytes: a partial line, then the new block
  std::size_t start = 0;  // first byte of the current partial line in buf
  bool skipping = false;  // inside a line already over the limit: drop bytes to its line feed
  bool ok = true;
  bool stopped = false;
  for (;;) {
    // Keep only the partial line, then append the next block behind it.
    if (start > 0) {
      buf.erase(0, start);
      start = 0;
    }
    const std::size_t old = buf.size();
    buf.resize(old + blockSize);
    ssize_t n;
    do {
      n = ::read(fd, buf.data() + old, blockSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      ok = false;
      break;
    }
    buf.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    std::size_t scan = old;
    for (;;) {
      const void* hit = std::memchr(buf.data() + scan, '\n', buf.size() - scan);
      if (!hit) break;
      const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
      if (skipping) {
        skipping = false;
      } else if (nl - start > maxLineBytes) {
        ++overlong;
      } else if (!fn(withoutFinalCr(std::string_view(buf).substr(start, nl - start)))) {
        stopped = true;
        break;
      }
      start = nl + 1;
      scan = start;
    }
    if (stopped) break;
    if (!skipping && buf.size() - start > maxLineBytes) {
      ++overlong;
      skipping = true;
    }
    if (skipping) {
      buf.clear();
      start = 0;
    }
  }
  ::close(fd);
  if (overlongLines) *overlongLines += overlong;
  if (!ok) return false;
  if (!stopped && !skipping && start < buf.size()) {
    if (buf.size() - start > maxLineBytes) {
      if (overlongLines) ++*overlongLines;
    } else {
      fn(std::string_view(buf).substr(start));
    }
  }
  return true;
}

bool containsIgnoringAsciiCase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (haystack.size() < needle.size()) return false;
  const char first[2] = {asciiLower(needle[0]), asciiUpper(needle[0])};
  const std::size_t last = haystack.size() - needle.size();
  for (int k = 0; k < (first[0] == first[1] ? 1 : 2); ++k) {
    std::size_t pos = 0;
    while (pos <= last) {
      const void* hit = std::memchr(haystack.data() + pos, first[k], last - pos + 1);
      if (!hit) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
      std::size_t i = 1;
      while (i < needle.size() && asciiLower(haystack[at + i]) == asciiLower(needle[i])) ++i;
      if (i == needle.size()) return true;
      pos = at + 1;
    }
  }
  return false;
}

}  // namespace platform::lines
