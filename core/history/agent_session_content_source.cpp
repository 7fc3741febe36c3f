#include "core/history/agent_session_content_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <limits>
#include <unordered_set>

#include "core/history/cursor_session_mirror_source.h"
#include "platform/hash.h"
#include "platform/json_full.h"
#include "platform/json_line.h"
#include "platform/text.h"

namespace flarepost {

namespace {

using Json = platform::json::Json;
using Source = AgentSessionContentSource;
using Kind = WireSessionEventKind;
using AgentType = AgentSession::AgentType;

std::int64_t saturatingMul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                                                                       : std::numeric_limits<std::int64_t>::max();
  return out;
}

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* stringMember(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The line's time: the first of "timestamp", "createdAt" and "ts" that is present.
std::optional<std::int64_t> lineTime(const Json& object) {
  for (const char* key : {"timestamp", "createdAt", "ts"}) {
    if (const Json* v = member(object, key)) {
      return CursorSessionMirrorSource::wholeSeconds(CursorSessionMirrorSource::parseCreatedAt(v));
    }
  }
  return std::nullopt;
}

std::string baseIdOf(const Json& object, std::optional<std::int64_t> time, std::uint64_t offset) {
  if (const auto* s = stringMember(object, "uuid")) return *s;
  if (const auto* s = stringMember(object, "id")) return *s;
  if (const Json* payload = member(object, "payload"); payload && payload->is_object()) {
    if (const auto* s = stringMember(*payload, "id")) return *s;
    if (const auto* s = stringMember(*payload, "call_id")) return *s;
  }
  return std::to_string(time.value_or(0)) + ":" + std::to_string(offset);
}

// Digests stand in for the keys, so that the sets do not hold every text a second time.
std::string keyDigest(std::string_view key) {
  const auto d = platform::hash::sha256(key);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

bool beyondAscii(const std::optional<std::string>& s) {
  return s && std::any_of(s->begin(), s->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// An ASCII type word that lower-cases to one of `words`.
bool isWord(const std::optional<std::string>& s, std::initializer_list<std::string_view> words) {
  if (!s) return false;
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) {
    return s->size() == w.size() && std::equal(w.begin(), w.end(), s->begin(), [](char a, char b) {
             return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
           });
  });
}

// Whether the record readers could take any record from a line with these fields:
// most Codex lines (token counts, turn contexts, world states, completed items) never
// give one, and are then not built at all. Words beyond ASCII are left to the readers'
// full lower-casing.
bool mayYieldRecords(const platform::json::LineFields& f, AgentType agentType) {
  if (!f.isObject) return false;
  switch (agentType) {
    case AgentType::codex:
      if (f.payloadIsObject) {
        if (beyondAscii(f.payloadType)) return true;
        // Instructions to the model are neither prompts nor replies.
        if (isWord(f.payloadType, {"message"}))
          return beyondAscii(f.payloadRole) || !isWord(f.payloadRole, {"developer", "system"});
        return isWord(f.payloadType, {"user_message", "agent_reasoning", "reasoning", "function_call", "custom_tool_call",
                                      "function_call_output", "custom_tool_call_output", "agent_message",
                                      "assistant_message"});
      }
      return beyondAscii(f.type) || isWord(f.type, {"message", "user", "assistant"});
    case AgentType::claude:
      return !f.type || beyondAscii(f.type) || isWord(f.type, {"user", "assistant"});
    default:
      return true;
  }
}

// Builds the events of a run of lines, one line at a time.
class EventCollector {
 public:
  explicit EventCollector(const AgentSession& session)
      : session_(session),
        prefix_(std::string(rawValue(session.agentType)) + ":" + session.sessionId),
        isCodex_(session.agentType == AgentType::codex) {}

  // addLine() for a whole-file read, which fails on a line that is not valid UTF-8:
  // false then. A line the fast parser takes is valid UTF-8 (it checks that first).
  bool addCheckedLine(std::uint64_t lineIndex, std::uint64_t offset, std::string_view text) {
    return addLine(lineIndex, offset, text, true);
  }

  // Lines the record readers cannot use are passed over without being built.
  bool addLine(std::uint64_t lineIndex, std::uint64_t offset, std::string_view text, bool checkUtf8 = false) {
    Json object;
    switch (platform::json::parseRecordIf(text, keep_, object)) {
      case platform::json::FastRecord::built:
        addObject(lineIndex, offset, object);
        return true;
      case platform::json::FastRecord::skipped:
        return true;
      case platform::json::FastRecord::unknown:
        break;
    }
    if (checkUtf8 && !platform::text::isValidUtf8(text)) return false;
    auto parsed = platform::json::parse(text);
    if (parsed && parsed->is_object()) addObject(lineIndex, offset, *parsed);
    return true;
  }

  void addObject(std::uint64_t lineIndex, std::uint64_t offset, const Json& object) {
    const auto time = lineTime(object);
    const auto records = Source::richRecords(object, session_.agentType);
    if (records.empty()) return;
    const std::string baseId = baseIdOf(object, time, offset);
    for (std::uint32_t j = 0; j < records.size(); ++j) {
      const auto& r = records[j];
      if (isRepeat(object, r, time)) continue;
      const std::string_view kind = rawValue(r.kind);
      WireSessionEvent e;
      e.id = Source::stableID(prefix_ + ":" + baseId + ":" + std::to_string(j) + ":" + std::string(kind) + ":" + r.text);
      e.sessionId = prefix_;
      e.kind = r.kind;
      e.truncated = r.text.size() > CursorSessionMirrorSource::maxPayloadBytes;
      e.text = *e.truncated ? CursorSessionMirrorSource::boundedUTF8(r.text) : r.text;
      e.title = r.title;
      e.status = r.status;
      e.images = r.images;
      e.ts = time;
      entries_.push_back(Entry{lineIndex, j, time, std::move(e)});
    }
  }

  std::vector<WireSessionEvent> finish(std::int64_t limit) {
    std::vector<std::uint32_t> order(entries_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    mergeSort(order);
    const std::size_t keep = limit <= 0 ? 0 : std::min<std::size_t>(order.size(), static_cast<std::uint64_t>(limit));
    std::vector<WireSessionEvent> out;
    out.reserve(keep);
    for (std::size_t i = order.size() - keep; i < order.size(); ++i) {
      out.push_back(std::move(entries_[order[i]].event));
      out.back().seq = static_cast<std::int64_t>(out.size());
    }
    return out;
  }

 private:
  struct Entry {
    std::uint64_t line;
    std::uint32_t record;
    std::optional<std::int64_t> time;
    WireSessionEvent event;
  };

  bool isRepeat(const Json& object, const Source::RichRecord& r, std::optional<std::int64_t> time) {
    switch (r.kind) {
      case Kind::toolCall:
      case Kind::toolResult:
      case Kind::thinking: {
        const std::string key = std::string(rawValue(r.kind)) + ":" + (time ? std::to_string(*time / 2) : "") + ":" +
                                r.title.value_or("") + ":" + r.text;
        return !recordKeys_.insert(keyDigest(key)).second;
      }
      case Kind::assistantMessage: {
        const std::string key = "assistant:" + (time ? std::to_string(*time) : "") + ":" + r.text;
        return !assistantKeys_.insert(keyDigest(key)).second;
      }
      case Kind::userMessage:
      case Kind::userImage: {
        if (!isCodex_) return false;
        auto key = Source::codexUserRecordKey(object, r.text);
        return key && !codexUserKeys_.insert(keyDigest(*key)).second;
      }
      default:
        return false;
    }
  }

  // Time first when both entries have one and they differ, else the place in the
  // transcript. That rule is not a strict weak order, so no library sort may use it;
  // a plain stable merge sort gives the same result on every run.
  bool before(std::uint32_t a, std::uint32_t b) const {
    const Entry& x = entries_[a];
    const Entry& y = entries_[b];
    if (x.time && y.time && *x.time != *y.time) return *x.time < *y.time;
    return x.line != y.line ? x.line < y.line : x.record < y.record;
  }

  void mergeSort(std::vector<std::uint32_t>& v) const {
    std::vector<std::uint32_t> buffer(v.size());
    for (std::size_t width = 1; width < v.size(); width *= 2) {
      for (std::size_t lo = 0; lo < v.size(); lo += 2 * width) {
        const std::size_t mid = std::min(lo + width, v.size());
        const std::size_t hi = std::min(lo + 2 * width, v.size());
        std::size_t i = lo, j = mid, k = lo;
        while (i < mid && j < hi) buffer[k++] = before(v[j], v[i]) ? v[j++] : v[i++];
        while (i < mid) buffer[k++] = v[i++];
        while (j < hi) buffer[k++] = v[j++];
      }
      v.swap(buffer);
    }
  }

  const AgentSession& session_;
  const std::string prefix_;
  const bool isCodex_;
  const std::function<bool(const platform::json::LineFields&)> keep_ = [type = session_.agentType](const auto& f) {
    return mayYieldRecords(f, type);
  };
  std::unordered_set<std::string> recordKeys_;
  std::unordered_set<std::string> assistantKeys_;
  std::unordered_set<std::string> codexUserKeys_;
  // A deque: growing never moves the events already made.
  std::deque<Entry> entries_;
};

class Fd {
 public:
  explicit Fd(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads into buf at the file offset; the count read (short only at the end), or -1.
ssize_t readFully(int fd, char* buf, std::size_t size, off_t at) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buf + got, size - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Every non-empty piece between line feeds with its byte offset, read in blocks so
// that the file is never held whole. False when the file cannot be read.
template <class Fn>
bool forEachLineWithOffset(const std::filesystem::path& path, Fn&& fn) {
  Fd fd(path);
  if (fd.get() < 0) return false;
  std::vector<char> block(std::size_t{1} << 20);
  std::string carry;
  std::uint64_t carryStart = 0;
  std::uint64_t pos = 0;
  for (;;) {
    const ssize_t n = readFully(fd.get(), block.data(), block.size(), static_cast<off_t>(pos));
    if (n < 0) return false;
    if (n == 0) break;
    const std::string_view chunk(block.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) {
        if (carry.empty()) carryStart = pos + start;
        carry.append(chunk.substr(start));
        break;
      }
      if (!carry.empty()) {
        carry.append(chunk.substr(start, nl - start));
        if (!fn(carryStart, std::string_view(carry))) return true;
        carry.clear();
      } else if (nl > start) {
        if (!fn(pos + start, chunk.substr(start, nl - start))) return true;
      }
      start = nl + 1;
    }
    pos += static_cast<std::uint64_t>(n);
  }
  if (!carry.empty()) fn(carryStart, std::string_view(carry));
  return true;
}

bool opensCard(Kind kind) { return kind == Kind::userMessage || kind == Kind::askUser || kind == Kind::userImage; }

}  // namespace

std::vector<WireSessionEvent> AgentSessionContentSource::load(const AgentSession& session, std::int64_t limit) {
  if (session.agentType == AgentType::cursor) {
    auto loaded = CursorSessionMirrorSource::load(session.sessionId, session.sourcePath, limit);
    return loaded ? std::move(loaded->events) : std::vector<WireSessionEvent>{};
  }
  if (!session.sourcePath) return {};
  EventCollector collector(session);
  std::uint64_t index = 0;
  bool valid = true;
  const bool read = forEachLineWithOffset(*session.sourcePath, [&](std::uint64_t offset, std::string_view line) {
    valid = collector.addCheckedLine(index++, offset, line);
    return valid;
  });
  if (!read || !valid) return {};
  return collector.finish(limit);
}

std::vector<WireSessionEvent> AgentSessionContentSource::loadForPhoneFirstPaint(const AgentSession& session,
                                                                                std::int64_t limit,
                                                                                std::int64_t minimumDialogueCards) {
  if (session.agentType == AgentType::cursor) {
    return CursorSessionMirrorSource::loadPreferringTranscript(session.sessionId, session.sourcePath, limit).events;
  }
  if (!session.sourcePath) return {};
  const std::int64_t minimum = std::max<std::int64_t>(minimumDialogueCards, 0);
  if (minimum >= 1) limit = std::max(limit, saturatingMul(minimum, eventsPerCard));
  const std::int64_t lineBudget = std::max(saturatingMul(limit, linesPerEvent), minimumLines);
  std::vector<WireSessionEvent> events;
  for (std::size_t i = 0; i < std::size(tailWindows); ++i) {
    auto lines = boundedTailLines(*session.sourcePath, lineBudget, tailWindows[i]);
    if (!lines) return {};
    events = eventsFromLines(session, *lines, limit);
    if (minimum == 0 || visibleDialogueCardCount(events) >= static_cast<std::uint64_t>(minimum)) break;
  }
  return events;
}

std::vector<WireSessionEvent> AgentSessionContentSource::eventsFromLines(const AgentSession& session,
                                                                         const std::vector<Line>& lines,
                                                                         std::int64_t limit) {
  EventCollector collector(session);
  for (std::size_t i = 0; i < lines.size(); ++i) collector.addLine(i, lines[i].offset, lines[i].text);
  return collector.finish(limit);
}

std::optional<std::vector<AgentSessionContentSource::Line>> AgentSessionContentSource::boundedTailLines(
    const std::filesystem::path& path, std::int64_t maxLines, std::uint64_t maxBytes) {
  Fd fd(path);
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::uint64_t start = size > maxBytes ? size - maxBytes : 0;
  std::string bytes(size - start, '\0');
  const ssize_t n = readFully(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(start));
  if (n < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(n));

  std::vector<Line> lines;
  std::size_t from = 0;
  while (from < bytes.size()) {
    std::size_t nl = bytes.find('\n', from);
    if (nl == std::string::npos) nl = bytes.size();
    if (nl > from) {
      // A line feed never sits inside a bad sequence, so each piece is cleaned alone.
      lines.push_back(Line{start + from, platform::text::sanitizeUtf8(std::string_view(bytes).substr(from, nl - from))});
    }
    from = nl + 1;
  }
  if (start > 0 && !lines.empty()) lines.erase(lines.begin());
  const std::size_t keep = maxLines <= 0 ? 0 : static_cast<std::size_t>(maxLines);
  if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
  return lines;
}

std::size_t AgentSessionContentSource::visibleDialogueCardCount(const std::vector<WireSessionEvent>& events) {
  std::size_t count = 0;
  bool inReply = false;
  for (const auto& e : events) {
    if (opensCard(e.kind)) {
      ++count;
      inReply = false;
    } else if (!inReply) {
      ++count;
      inReply = true;
    }
  }
  return count;
}

std::optional<std::string> AgentSessionContentSource::codexUserRecordKey(const Json& object,
                                                                        std::string_view turnText) {
  const std::string* timestamp = stringMember(object, "timestamp");
  const std::string* type = stringMember(object, "type");
  const Json* payload = member(object, "payload");
  if (!timestamp || !type || !payload || !payload->is_object()) return std::nullopt;
  const std::string* payloadType = stringMember(*payload, "type");
  if (!payloadType) return std::nullopt;
  const bool pair = (*type == "response_item" && *payloadType == "message") ||
                    (*type == "event_msg" && *payloadType == "user_message");
  if (!pair) return std::nullopt;
  const Json stamp = *timestamp;
  std::string timePart;
  if (auto seconds = CursorSessionMirrorSource::wholeSeconds(CursorSessionMirrorSource::parseCreatedAt(&stamp))) {
    timePart = std::to_string(*seconds / 2);
  } else {
    timePart = timestamp->substr(0, timestamp->find('.'));
  }
  std::string key = std::move(timePart);
  key += '\0';
  key += turnText;
  return key;
}

std::string AgentSessionContentSource::stableID(std::string_view text) { return platform::hash::sha256Hex(text); }

}  // namespace flarepost
