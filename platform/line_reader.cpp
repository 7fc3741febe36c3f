/*
 * Reads a file's lines forward or backward through a fixed-size block buffer. forEachLine keeps
 * one buffer holding the unfinished line followed by the next block, and a skipping flag drops an
 * overlong line's bytes up to its line feed. forEachLineBackward preads blocks from the end,
 * collects the pieces a line has in later blocks and joins them once the line feed before it is
 * found.
 */
#include "platform/line_reader.h"

#include "platform/regular_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <algorithm>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/byte_scan.h"

namespace platform::lines {

namespace {

std::string_view withoutFinalCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}


}  // namespace

bool forEachLine(const std::filesystem::path& path, const std::function<bool(std::string_view)>& fn,
                 std::size_t blockSize, std::size_t maxLineBytes, std::size_t* overlongLines) {
  const int fd = files::openRegularFile(path);
  if (fd < 0) return false;
  // A zero-byte read would look like end of file, so a block of at least one byte is needed to
  // make progress.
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
    // Bytes before `old` were already searched and hold no line feed.
    std::size_t scan = old;
    for (;;) {
      const void* hit = std::memchr(buf.data() + scan, '\n', buf.size() - scan);
      if (!hit) break;
      const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
      // The line feed that ends a line already counted as overlong: only its tail is dropped.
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
    // An unfinished line already over the limit is counted now; skipping keeps it from being
    // counted again at its line feed. With maxLineBytes 4, a 6-byte partial line is counted and
    // the buffer cleared.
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
  // Added, not assigned, so a caller can total over several files.
  if (overlongLines) *overlongLines += overlong;
  if (!ok) return false;
  // A last line without a line feed; its carriage return stays, and fn's answer no longer matters.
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

namespace platform::lines {

bool forEachLineBackward(const std::filesystem::path& path, const std::function<bool(std::string_view)>& fn,
                         std::size_t blockSize, std::size_t maxLineBytes) {
  struct stat st {};
  const int fd = files::openRegularFile(path, &st);
  if (fd < 0) return false;
  if (blockSize == 0) blockSize = 1;
  std::string block(blockSize, '\0');
  // The line being assembled: its later pieces, newest block's piece last; they are
  // joined in reverse once its start is found.
  std::vector<std::string> pieces;
  // Total size of `pieces`, checked against the limit.
  std::size_t pendingBytes = 0;
  bool overlong = false;
  bool ok = true;
  bool stopped = false;

  // `head` is the line's part in the current block. Empty lines, and lines that are only a
  // carriage return, are not passed; the state is reset for the line before it.
  auto finishLine = [&](std::string_view head) -> bool {
    bool keepGoing = true;
    if (!overlong && head.size() + pendingBytes <= maxLineBytes && head.size() + pendingBytes > 0) {
      std::string line;
      line.reserve(head.size() + pendingBytes);
      line.append(head);
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) line.append(*it);
      std::string_view view = withoutFinalCr(line);
      if (!view.empty()) keepGoing = fn(view);
    }
    pieces.clear();
    pendingBytes = 0;
    overlong = false;
    return keepGoing;
  };

  // Without this, a zero block size would loop forever here without moving `pos`.
  off_t pos = st.st_size;
  while (pos > 0 && !stopped) {
    // The first block read may be short: a 100000-byte file with 65536-byte blocks reads offset
    // 34464 then 0.
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(blockSize)));
    pos -= static_cast<off_t>(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, block.data() + got, n - got, pos + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got < n) {  // the file shrank or the read failed
      ok = false;
      break;
    }
    std::size_t end = n;
    while (end > 0) {
      const std::size_t nl = bytes::lastBefore(block, '\n', end);
      if (nl == std::string_view::npos) break;
      if (!finishLine(std::string_view(block).substr(nl + 1, end - nl - 1))) {
        stopped = true;
        break;
      }
      end = nl;
    }
    // At end 0 the block began with a line feed, so nothing is carried into the next block.
    if (stopped || end == 0) continue;
    // Once over the limit the pieces are dropped and `overlong` stays set until the next line
    // feed, so memory stays bounded.
    if (overlong || pendingBytes + end > maxLineBytes) {
      overlong = true;
      pieces.clear();
      pendingBytes = 0;
    } else {
      pieces.emplace_back(block.data(), end);
      pendingBytes += end;
    }
  }
  ::close(fd);
  if (!ok) return false;
  // The file's first line has no line feed before it; an empty head completes it.
  if (!stopped) finishLine({});
  return true;
}

}  // namespace platform::lines
