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

}  // namespace platform::lines
