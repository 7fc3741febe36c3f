/*
 * Reads the last or first lines of an agent transcript and judges how its latest turn ended.
 * readTail reads at most maxBytes from the end of the file and drops a first line that may be cut.
 * It then checks UTF-8 and records where the last maxLines non-empty lines lie in a shared Block.
 * Blocks are cached process-wide by path and limits, and they are reused while the file's size and
 * modification time stay the same. classify walks lines newest first and stops at the first JSON
 * row that one of two row formats recognises. The public queries turn any exception into an empty
 * result or activeOrUnknown.
 */
#include "core/foundation/transcript_inspector.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/byte_scan.h"
#include "platform/regular_file.h"
#include "platform/json_full.h"
#include "platform/text.h"

namespace flarepost {

// Tails share one immutable Block through a shared_ptr, so a cached block is handed to several
// callers without copying; spans index into bytes.
struct TranscriptTail::Block {
  std::string bytes;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // (offset, length), oldest first
};

namespace {

namespace json = platform::json;
namespace text = platform::text;

// The same file read with different limits is a separate cache entry.
struct TailKey {
  std::string path;
  std::int64_t maxLines = 0;
  std::int64_t maxBytes = 0;
  bool operator<(const TailKey& o) const {
    return std::tie(path, maxLines, maxBytes) < std::tie(o.path, o.maxLines, o.maxBytes);
  }
};

// A cached tail is reused only while size and modification time, down to the nanosecond, are
// unchanged.
struct TailStamp {
  std::uint64_t size = 0;
  std::int64_t mtimeSec = 0;
  std::int64_t mtimeNsec = 0;
  bool operator==(const TailStamp&) const = default;
};

struct TailEntry {
  TailStamp stamp;
  std::shared_ptr<const TranscriptTail::Block> block;
};

constexpr std::size_t kMaxCacheEntries = 128;

struct TailCache {
  std::mutex lock;
  std::map<TailKey, TailEntry> entries;
};

// A function-local static, created on first use; its mutex guards every lookup and store.
TailCache& tailCache() {
  static TailCache cache;
  return cache;
}

#ifdef __APPLE__
inline const timespec& mtimeOf(const struct stat& st) { return st.st_mtimespec; }
#else
inline const timespec& mtimeOf(const struct stat& st) { return st.st_mtim; }
#endif

TailStamp stampOf(const struct stat& st) {
  const timespec& m = mtimeOf(st);
  return TailStamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(m.tv_sec),
                   static_cast<std::int64_t>(m.tv_nsec)};
}

// Used when the file could not be opened, so a cached tail with a matching stamp is still
// returned.
std::optional<TailStamp> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

std::optional<TailStamp> fileStamp(int fd, bool& regular) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // The stat size is used only for regular files; for any other kind readTail asks lseek for the
  // end instead.
  regular = S_ISREG(st.st_mode);
  return stampOf(st);
}

std::shared_ptr<const TranscriptTail::Block> cachedTail(const TailKey& key, const TailStamp& stamp) {
  TailCache& cache = tailCache();
  std::lock_guard guard(cache.lock);
  auto it = cache.entries.find(key);
  // A stamp mismatch is a miss; the old entry stays until the same key is stored again or the map
  // is cleared.
  if (it == cache.entries.end() || !(it->second.stamp == stamp)) return nullptr;
  return it->second.block;
}

void storeTail(std::shared_ptr<const TranscriptTail::Block> block, const TailKey& key, const TailStamp& stamp) {
  TailCache& cache = tailCache();
  std::lock_guard guard(cache.lock);
  // Emptied whole rather than evicting single entries: cheap and bounded.
  if (!cache.entries.contains(key) && cache.entries.size() >= kMaxCacheEntries) cache.entries.clear();
  cache.entries[key] = TailEntry{stamp, std::move(block)};
}

// Owns the descriptor from openRegularFile (negative on failure) and closes it when it goes out of
// scope.
class Fd {
 public:
  // A transcript path comes from a hook payload: a FIFO there must not hold the hook.
  explicit Fd(const std::string& path) : fd_(platform::files::openRegularFile(path)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Reads up to len bytes at offset into buf, straight into the string (never zeroed first);
// stops early at the end of the file.
bool readAt(int fd, std::uint64_t offset, std::uint64_t len, std::string& buf) {
  bool failed = false;
  // The callback's return value becomes the string's size, so a file shorter than len leaves a
  // shorter string. A read error reports 0 bytes and sets failed, and an interrupted read is
  // retried.
  buf.resize_and_overwrite(static_cast<std::size_t>(len), [&](char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd, data + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        return std::size_t{0};
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  return !failed;
}

std::optional<std::string> readAt(int fd, std::uint64_t offset, std::uint64_t len) {
  std::string buf;
  if (!readAt(fd, offset, len, buf)) return std::nullopt;
  return buf;
}

// The lines between line feeds, a carriage return before a line feed removed, empty
// lines dropped.
std::vector<std::string_view> splitLines(std::string_view s) {
  // E.g. "a\r\n\nb\r" gives "a" and "b\r": a carriage return is removed only directly before a
  // line feed.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t nl = s.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? s.size() : nl;
    std::size_t stop = end;
    if (nl != std::string_view::npos && stop > pos && s[stop - 1] == '\r') --stop;
    if (stop > pos) out.push_back(s.substr(pos, stop - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// A negative limit becomes 0, i.e. an empty window or no lines.
std::uint64_t clampNonNegative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// The line [begin, end) of s as splitLines cuts it: a carriage return before the line feed
// that ends it is removed.
std::string_view lineBetween(std::string_view s, std::size_t begin, std::size_t end) {
  // end equal to s.size() means the line has no line feed after it, so its trailing carriage
  // return is kept, as in splitLines.
  if (end < s.size() && end > begin && s[end - 1] == '\r') --end;
  return s.substr(begin, end - begin);
}

// Where the bytes after the first non-empty line of s begin (s.size() when there is none
// or it is the last): a window that starts inside the file drops that line unchecked.
std::size_t afterFirstLine(std::string_view s) {
  // Leading empty lines are skipped together with the first non-empty line: in "\n\nabc\ndef" the
  // result is 6, the position of "d".
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t nl = s.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? s.size() : nl;
    if (!lineBetween(s, pos, end).empty()) return nl == std::string_view::npos ? s.size() : nl + 1;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return s.size();
}

// The last at most maxLines non-empty lines of s[from, end), as (offset, length), oldest
// first; from is 0 or just after a line feed. Walked from the end, so that a window of
// many short lines is never split whole.
std::vector<std::pair<std::size_t, std::size_t>> lastLines(std::string_view s, std::size_t from,
                                                           std::uint64_t maxLines) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t end = s.size();
  // Each round takes the line between the last line feed before end and end, then moves end onto
  // that line feed. For "x\ny\nz" with from 0 and maxLines 2, it collects (4,1), then (2,1), and
  // reverses them to (2,1),(4,1).
  while (out.size() < maxLines && end >= from) {
    const std::size_t nl = end == from ? std::string_view::npos : platform::bytes::lastBefore(s, '\n', end);
    const bool inside = nl != std::string_view::npos && nl >= from;
    const std::size_t begin = inside ? nl + 1 : from;
    const std::string_view line = lineBetween(s, begin, end);
    if (!line.empty()) out.emplace_back(begin, line.size());
    if (!inside) break;
    end = nl;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

bool containsInterruptMarker(const json::Json* content) {
  static constexpr std::string_view kMarker = "[Request interrupted by user";
  if (!content) return false;
  // Content given as plain text is searched directly for the marker.
  if (content->is_string()) return content->get_ref<const std::string&>().find(kMarker) != std::string::npos;
  if (!content->is_array()) return false;
  bool found = false;
  for (const auto& item : *content) {
    // In array content every item must be an object; a single other item makes the whole content
    // unmarked, even after a match.
    if (!item.is_object()) return false;
    auto t = json::getString(item, "text");
    if (t && t->find(kMarker) != std::string::npos) found = true;
  }
  return found;
}

// Only rows whose type is exactly "turn_end" give a verdict. An "aborted" status, or an error
// mentioning abort, cancel or interrupt (case ignored), means cancelled; any other turn_end means
// completed.
std::optional<TranscriptInspector::TurnState> classifyCursor(const json::Json& row) {
  using TS = TranscriptInspector::TurnState;
  auto type = json::getString(row, "type");
  if (!type || *type != "turn_end") return std::nullopt;
  const std::string status = text::lower(json::getString(row, "status").value_or(""));
  const std::string error = text::lower(json::getString(row, "error").value_or(""));
  if (status == "aborted" || text::contains(error, "abort") || text::contains(error, "cancel") ||
      text::contains(error, "interrupt"))
    return TS::cancelled;
  return TS::completed;
}

std::optional<TranscriptInspector::TurnState> classifyClaude(const json::Json& row) {
  using TS = TranscriptInspector::TurnState;
  const std::string type = text::lower(json::getString(row, "type").value_or(""));
  const json::Json* message = json::getObject(row, "message");
  // User rows only ever report a cancellation through the interrupt marker; assistant rows are
  // judged by stop_reason.
  if (!message || (type != "user" && type != "assistant")) return std::nullopt;
  if (type == "user") {
    auto it = message->find("content");
    if (containsInterruptMarker(it == message->end() ? nullptr : &*it)) return TS::cancelled;
    return std::nullopt;
  }
  auto reason = json::getString(*message, "stop_reason");
  if (!reason) return std::nullopt;
  const std::string r = text::lower(*reason);
  if (r == "end_turn" || r == "stop_sequence") return TS::completed;
  // tool_use is a verdict, so classify stops here without reading older rows.
  if (r == "tool_use") return TS::activeOrUnknown;
  return std::nullopt;
}

std::optional<TranscriptTail> readTail(const std::string& path, std::int64_t maxLines, std::int64_t maxBytes,
                                       bool store) {
  // Any exception, e.g. from allocation, makes the whole tail unavailable.
  try {
    const TailKey key{path, maxLines, maxBytes};
    // The open file's own stamp: one path lookup instead of two.
    Fd fd(path);
    bool regular = false;
    // With the file open, fstat on the descriptor gives the stamp; otherwise a stat by path still
    // allows a cache hit.
    const std::optional<TailStamp> stamp = fd.ok() ? fileStamp(fd.get(), regular) : fileStamp(path);
    if (stamp) {
      if (auto hit = cachedTail(key, *stamp)) return TranscriptTail(std::move(hit));
    }
    if (!fd.ok()) return std::nullopt;
    const off_t end = regular ? static_cast<off_t>(stamp->size) : ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) return std::nullopt;
    const std::uint64_t size = static_cast<std::uint64_t>(end);
    const std::uint64_t window = clampNonNegative(maxBytes);
    // E.g. a 10000-byte file with maxBytes 4096 starts at 5904 and reads the last 4096 bytes.
    const std::uint64_t start = size > window ? size - window : 0;
    auto block = std::make_shared<TranscriptTail::Block>();
    std::string& bytes = block->bytes;
    if (!readAt(fd.get(), start, size - start, bytes)) return std::nullopt;

    // The first line may be cut; it is dropped unchecked, so a window that starts inside
    // a multi-byte character still reads. Line feeds and carriage returns cannot sit inside
    // a character, so the rest is valid exactly when each of its lines is.
    const std::size_t from = start != 0 ? afterFirstLine(bytes) : 0;
    // Invalid UTF-8 in any kept part rejects the whole tail rather than single lines.
    if (!text::isValidUtf8(std::string_view(bytes).substr(from))) return std::nullopt;

    block->spans = lastLines(bytes, from, clampNonNegative(maxLines));
    // Only the kept lines stay in a cached tail: moved to the front of the buffer, and the
    // buffer shrunk when they fill less than half of it. A tail not kept is copied from once.
    if (stamp && store) {
      // The buffer is cut so that it starts at the oldest kept line and every span is rebased:
      // spans (100,5),(106,3) become (0,5),(6,3). With no lines kept, the whole buffer is dropped.
      const std::size_t keepFrom = block->spans.empty() ? bytes.size() : block->spans.front().first;
      bytes.erase(0, keepFrom);
      for (auto& span : block->spans) span.first -= keepFrom;
      if (bytes.size() < bytes.capacity() / 2) bytes.shrink_to_fit();
      storeTail(block, key, *stamp);
    }
    return TranscriptTail(std::move(block));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// The number of kept lines; indices below it are the only valid arguments to operator[].
std::size_t TranscriptTail::size() const { return block_->spans.size(); }

std::string_view TranscriptTail::operator[](std::size_t i) const {
  const auto& [offset, length] = block_->spans[i];
  return std::string_view(block_->bytes).substr(offset, length);
}

// Copies each line into its own string, so the result outlives the shared block.
std::vector<std::string> TranscriptTail::lines() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

std::optional<TranscriptTail> TranscriptInspector::tail(const std::string& path, std::int64_t maxLines,
                                                        std::int64_t maxBytes) {
  // Goes through the cache both to look up and to store.
  return readTail(path, maxLines, maxBytes, true);
}

std::optional<std::vector<std::string>> TranscriptInspector::tailLines(const std::string& path,
                                                                        std::int64_t maxLines,
                                                                        std::int64_t maxBytes) {
  try {
    if (auto t = readTail(path, maxLines, maxBytes, true)) return t->lines();
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> TranscriptInspector::scanTailLines(const std::string& path,
                                                                            std::int64_t maxLines,
                                                                            std::int64_t maxBytes) {
  try {
    // Stores nothing, but still returns a cached tail when the stamp matches.
    if (auto t = readTail(path, maxLines, maxBytes, false)) return t->lines();
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> TranscriptInspector::headLines(const std::string& path,
                                                                        std::int64_t maxLines,
                                                                        std::int64_t maxBytes) {
  try {
    Fd fd(path);
    if (!fd.ok()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    const std::uint64_t limit = clampNonNegative(maxBytes);
    // A few bytes past the limit tell whether the limit falls inside a character.
    const std::uint64_t want = std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(st.st_size)) +
                               (limit > static_cast<std::uint64_t>(st.st_size) ? 0 : 3);
    auto buf = readAt(fd.get(), 0, want);
    if (!buf) return std::nullopt;
    // Of at most limit bytes, the window keeps what utf8PrefixBytes returns; any invalid UTF-8
    // left rejects the whole result.
    const std::string_view window = text::utf8PrefixBytes(*buf, static_cast<std::size_t>(std::min<std::uint64_t>(limit, buf->size())));
    if (!text::isValidUtf8(window)) return std::nullopt;

    std::vector<std::string_view> pieces = splitLines(window);
    // The first maxLines non-empty lines, or fewer if the window holds fewer.
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(pieces.size(), clampNonNegative(maxLines)));
    std::vector<std::string> lines;
    lines.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) lines.emplace_back(pieces[i]);
    return lines;
  } catch (...) {
    return std::nullopt;
  }
}

TranscriptInspector::TurnState TranscriptInspector::classify(const std::vector<std::string>& lines) {
  try {
    // Rows are tried newest first, each against the turn_end format before the message format.
    // Blank lines and lines that are not JSON objects are skipped, and the first verdict ends the
    // walk.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      const std::string trimmed = text::trim(*it);
      if (trimmed.empty()) continue;
      auto row = json::parse(trimmed);
      if (!row || !row->is_object()) continue;
      if (auto s = classifyCursor(*row)) return *s;
      if (auto s = classifyClaude(*row)) return *s;
    }
  } catch (...) {
  }
  // Reached when no row gives a verdict or an exception is thrown.
  return TurnState::activeOrUnknown;
}

TranscriptInspector::TurnState TranscriptInspector::lastTurnState(const std::optional<std::string>& path,
                                                                  std::int64_t maxTailLines) {
  if (!path || path->empty()) return TurnState::activeOrUnknown;
  // Reads through the cache, with a byte window of kTailBytes.
  auto lines = tailLines(*path, maxTailLines, kTailBytes);
  if (!lines) return TurnState::activeOrUnknown;
  return classify(*lines);
}

bool TranscriptInspector::shouldSuppressStall(const std::optional<std::string>& path) {
  if (!path || path->empty()) return false;
  // A fixed window of the last 60 lines: only a finished or cancelled last turn silences the
  // stall.
  auto lines = tailLines(*path, 60, kTailBytes);
  if (!lines) return false;
  const TurnState s = classify(*lines);
  return s == TurnState::cancelled || s == TurnState::completed;
}

bool TranscriptInspector::modifiedAfter(const std::optional<std::string>& path,
                                        std::chrono::system_clock::time_point since) {
  if (!path || path->empty()) return false;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return false;
  const timespec& m = mtimeOf(st);
  // The modification time is converted to the clock's own tick (duration_cast truncates), and only
  // a strictly later time counts.
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(m.tv_sec) + std::chrono::nanoseconds(m.tv_nsec)));
  return mtime > since;
}

}  // namespace flarepost
