#include "core/foundation/transcript_inspector.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/json_full.h"
#include "platform/text.h"

namespace flarepost {

namespace {

namespace json = platform::json;
namespace text = platform::text;

struct TailKey {
  std::string path;
  std::int64_t maxLines = 0;
  std::int64_t maxBytes = 0;
  bool operator<(const TailKey& o) const {
    return std::tie(path, maxLines, maxBytes) < std::tie(o.path, o.maxLines, o.maxBytes);
  }
};

struct TailStamp {
  std::uint64_t size = 0;
  std::int64_t mtimeSec = 0;
  std::int64_t mtimeNsec = 0;
  bool operator==(const TailStamp&) const = default;
};

struct TailEntry {
  TailStamp stamp;
  std::vector<std::string> lines;
};

constexpr std::size_t kMaxCacheEntries = 128;

struct TailCache {
  std::mutex lock;
  std::map<TailKey, TailEntry> entries;
};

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

std::optional<TailStamp> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

std::optional<TailStamp> fileStamp(int fd, bool& regular) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  regular = S_ISREG(st.st_mode);
  return stampOf(st);
}

std::optional<std::vector<std::string>> cachedTail(const TailKey& key, const TailStamp& stamp) {
  TailCache& cache = tailCache();
  std::lock_guard guard(cache.lock);
  auto it = cache.entries.find(key);
  if (it == cache.entries.end() || !(it->second.stamp == stamp)) return std::nullopt;
  return it->second.lines;
}

void storeTail(const std::vector<std::string>& lines, const TailKey& key, const TailStamp& stamp) {
  TailCache& cache = tailCache();
  std::lock_guard guard(cache.lock);
  // Emptied whole rather than evicting single entries: cheap and bounded.
  if (!cache.entries.contains(key) && cache.entries.size() >= kMaxCacheEntries) cache.entries.clear();
  cache.entries[key] = TailEntry{stamp, lines};
}

class Fd {
 public:
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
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

// Reads up to len bytes at offset; stops early at the end of the file.
std::optional<std::string> readAt(int fd, std::uint64_t offset, std::uint64_t len) {
  std::string buf;
  bool failed = false;
  // The bytes are read straight into the string, never zeroed first.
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
  if (failed) return std::nullopt;
  return buf;
}

// The lines between line feeds, a carriage return before a line feed removed, empty
// lines dropped.
std::vector<std::string_view> splitLines(std::string_view s) {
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

std::uint64_t clampNonNegative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

bool containsInterruptMarker(const json::Json* content) {
  static constexpr std::string_view kMarker = "[Request interrupted by user";
  if (!content) return false;
  if (content->is_string()) return content->get_ref<const std::string&>().find(kMarker) != std::string::npos;
  if (!content->is_array()) return false;
  bool found = false;
  for (const auto& item : *content) {
    if (!item.is_object()) return false;
    auto t = json::getString(item, "text");
    if (t && t->find(kMarker) != std::string::npos) found = true;
  }
  return found;
}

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
  if (r == "tool_use") return TS::activeOrUnknown;
  return std::nullopt;
}

std::optional<std::vector<std::string>> readTail(const std::string& path, std::int64_t maxLines,
                                                 std::int64_t maxBytes, bool store) {
  try {
    const TailKey key{path, maxLines, maxBytes};
    // The open file's own stamp: one path lookup instead of two.
    Fd fd(path);
    bool regular = false;
    const std::optional<TailStamp> stamp = fd.ok() ? fileStamp(fd.get(), regular) : fileStamp(path);
    if (stamp) {
      if (auto hit = cachedTail(key, *stamp)) return hit;
    }
    if (!fd.ok()) return std::nullopt;
    const off_t end = regular ? static_cast<off_t>(stamp->size) : ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) return std::nullopt;
    const std::uint64_t size = static_cast<std::uint64_t>(end);
    const std::uint64_t window = clampNonNegative(maxBytes);
    const std::uint64_t start = size > window ? size - window : 0;
    auto buf = readAt(fd.get(), start, size - start);
    if (!buf) return std::nullopt;

    std::vector<std::string_view> pieces = splitLines(*buf);
    // The first line may be cut; it is dropped unchecked, so a window that starts
    // inside a multi-byte character still reads.
    if (start != 0 && !pieces.empty()) pieces.erase(pieces.begin());
    for (std::string_view p : pieces)
      if (!text::isValidUtf8(p)) return std::nullopt;

    const std::uint64_t keep = std::min<std::uint64_t>(pieces.size(), clampNonNegative(maxLines));
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(keep));
    for (std::size_t i = pieces.size() - static_cast<std::size_t>(keep); i < pieces.size(); ++i)
      lines.emplace_back(pieces[i]);

    if (stamp && store) storeTail(lines, key, *stamp);
    return lines;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<std::string>> TranscriptInspector::tailLines(const std::string& path,
                                                                        std::int64_t maxLines,
                                                                        std::int64_t maxBytes) {
  return readTail(path, maxLines, maxBytes, true);
}

std::optional<std::vector<std::string>> TranscriptInspector::scanTailLines(const std::string& path,
                                                                            std::int64_t maxLines,
                                                                            std::int64_t maxBytes) {
  return readTail(path, maxLines, maxBytes, false);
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
    const std::string_view window = text::utf8PrefixBytes(*buf, static_cast<std::size_t>(std::min<std::uint64_t>(limit, buf->size())));
    if (!text::isValidUtf8(window)) return std::nullopt;

    std::vector<std::string_view> pieces = splitLines(window);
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
  return TurnState::activeOrUnknown;
}

TranscriptInspector::TurnState TranscriptInspector::lastTurnState(const std::optional<std::string>& path,
                                                                  std::int64_t maxTailLines) {
  if (!path || path->empty()) return TurnState::activeOrUnknown;
  auto lines = tailLines(*path, maxTailLines, kTailBytes);
  if (!lines) return TurnState::activeOrUnknown;
  return classify(*lines);
}

bool TranscriptInspector::shouldSuppressStall(const std::optional<std::string>& path) {
  if (!path || path->empty()) return false;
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
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(m.tv_sec) + std::chrono::nanoseconds(m.tv_nsec)));
  return mtime > since;
}

}  // namespace flarepost
