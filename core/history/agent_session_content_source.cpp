#include "core/history/agent_session_content_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <unordered_set>

#include "core/history/cursor_session_mirror_source.h"
#include "platform/byte_scan.h"
#include "platform/regular_file.h"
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

bool beyondAscii(const std::optional<std::string>& s) {
  return s && std::any_of(s->begin(), s->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// ASCII case ignored in `text`; the word is lower case.
bool sameWord(std::string_view text, std::string_view word) {
  return text.size() == word.size() && std::equal(word.begin(), word.end(), text.begin(), [](char a, char b) {
           return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
         });
}

// An ASCII type word that lower-cases to one of `words`.
bool isWord(const std::optional<std::string>& s, std::span<const std::string_view> words) {
  return s && std::any_of(words.begin(), words.end(), [&](std::string_view w) { return sameWord(*s, w); });
}

// The type words of Codex lines that may give records: those of the line itself (when it
// has no payload object) and those of its payload.
constexpr std::string_view kCodexLineWords[] = {"message", "user", "assistant"};
constexpr std::string_view kCodexPayloadWords[] = {"message",          "user_message",         "agent_reasoning",
                                                   "reasoning",        "function_call",        "custom_tool_call",
                                                   "function_call_output", "custom_tool_call_output", "agent_message",
                                                   "assistant_message"};
constexpr std::string_view kInstructionRoles[] = {"developer", "system"};
constexpr std::string_view kClaudeLineWords[] = {"user", "assistant"};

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
        if (isWord(f.payloadType, std::span(kCodexPayloadWords, 1)))
          return beyondAscii(f.payloadRole) || !isWord(f.payloadRole, kInstructionRoles);
        return isWord(f.payloadType, kCodexPayloadWords);
      }
      return beyondAscii(f.type) || isWord(f.type, kCodexLineWords);
    case AgentType::claude:
      return !f.type || beyondAscii(f.type) || isWord(f.type, kClaudeLineWords);
    default:
      return true;
  }
}

// Whether the escape at `at` (a backslash) could stand for a letter, "_" or a character
// beyond ASCII, and so spell a type key or word that the bytes do not show.
bool escapeMaySpellWord(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return true;
  if (text[at + 1] != 'u') return false;
  if (at + 6 > text.size()) return true;
  unsigned code = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const char c = text[k];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return true;
    code = code * 16 + static_cast<unsigned>(digit);
  }
  return code >= 0x80 || code == '_' || (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z');
}

// Whether the text at `at` is a "type" key whose text value may be one of the words (ASCII
// case ignored), or a word beyond ASCII or with escapes.
bool typeMayHoldWord(std::string_view text, std::size_t at, std::span<const std::string_view> lineWords,
                     std::span<const std::string_view> payloadWords) {
  static constexpr std::string_view kKey = "\"type\"";
  if (text.substr(at, kKey.size()) != kKey) return false;
  const auto space = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    return i;
  };
  std::size_t i = space(at + kKey.size());
  if (i >= text.size() || text[i] != ':') return false;
  i = space(i + 1);
  if (i >= text.size() || text[i] != '"') return false;
  const std::size_t end = text.find('"', i + 1);
  if (end == std::string_view::npos) return true;
  const std::string_view value = text.substr(i + 1, end - i - 1);
  if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\\' || static_cast<unsigned char>(c) >= 0x80; }))
    return true;
  const auto named = [&](std::string_view w) { return sameWord(value, w); };
  return std::any_of(lineWords.begin(), lineWords.end(), named) ||
         std::any_of(payloadWords.begin(), payloadWords.end(), named);
}

// Whether some "type" member of the text, at any depth, may hold one of the words (ASCII
// case ignored) or a word beyond ASCII, judged from the bytes alone. False proves that
// the text, if it is JSON at all, has no such member: a Codex line then gives no record,
// and most lines of a long rollout are passed over without being parsed.
bool mayHoldTypeWord(std::string_view text, std::span<const std::string_view> lineWords,
                     std::span<const std::string_view> payloadWords) {
  const auto maySpell = [&](std::size_t k) {
    return (text[k] == '"' && typeMayHoldWord(text, k, lineWords, payloadWords)) ||
           (text[k] == '\\' && escapeMaySpellWord(text, k));
  };
  // Sixteen bytes at a time (SSE2, NEON), four blocks a round, looking for a quote with
  // a "y" two bytes on and for a backslash; only blocks that hold one are looked into.
  using platform::bytes::Block;
  constexpr std::size_t kWidth = platform::bytes::kBlockWidth;
  constexpr std::size_t kRound = 4 * kWidth;
  const Block quote = Block{} + '"', y = Block{} + 'y', backslash = Block{} + '\\';
  const auto hits = [&](std::size_t at) {
    const Block here = platform::bytes::loadBlock(text.data() + at);
    const Block later = platform::bytes::loadBlock(text.data() + at + 2);
    return ((here == quote) & (later == y)) | (here == backslash);
  };
  const auto lookInto = [&](std::size_t at, const auto& hit) { return platform::bytes::anyLane(hit, at, maySpell); };
  std::size_t k = 0;
  for (; k + kRound + 2 <= text.size(); k += kRound) {
    const auto a = hits(k), b = hits(k + kWidth), c = hits(k + 2 * kWidth), d = hits(k + 3 * kWidth);
    const auto any = a | b | c | d;
    std::uint64_t halves[2];
    std::memcpy(halves, &any, sizeof halves);
    if ((halves[0] | halves[1]) == 0) continue;
    if (lookInto(k, a) || lookInto(k + kWidth, b) || lookInto(k + 2 * kWidth, c) || lookInto(k + 3 * kWidth, d))
      return true;
  }
  for (; k < text.size(); ++k)
    if (maySpell(k)) return true;
  return false;
}

// Whether the bytes of a line leave it possible that the readers take a record from it.
bool mayYieldRecords(std::string_view text, AgentType agentType) {
  // Claude Code lines without a type are read too: no byte test rules them out.
  if (agentType != AgentType::codex) return true;
  return mayHoldTypeWord(text, kCodexLineWords, kCodexPayloadWords);
}

// Builds the events of a run of lines, one line at a time. Only the records that the
// limit can still return are kept while reading: while every record kept so far has a
// time (or none has one), the order is total and the last `limit` are a bounded
// selection. A record whose presence of time differs from the others makes the order
// depend on the merge sort itself: the collector then keeps everything, and when it has
// already let records go it asks for the lines again (needsFullPass()).
class EventCollector {
 public:
  EventCollector(const AgentSession& session, std::int64_t limit)
      : session_(session),
        prefix_(std::string(rawValue(session.agentType)) + ":" + session.sessionId),
        isCodex_(session.agentType == AgentType::codex),
        capacity_(limit <= 0 ? 0 : static_cast<std::uint64_t>(limit)) {}

  // addLine() for a whole-file read, which fails on a line that is not valid UTF-8:
  // false then. A line the fast parser takes is valid UTF-8 (it checks that first).
  // `readable` counts the bytes that may be read from the line's start on.
  bool addCheckedLine(std::uint64_t lineIndex, std::uint64_t offset, std::string_view text, std::size_t readable) {
    return addLine(lineIndex, offset, text, true, readable);
  }

  // Lines the record readers cannot use are passed over without being built.
  bool addLine(std::uint64_t lineIndex, std::uint64_t offset, std::string_view text, bool checkUtf8 = false,
               std::size_t readable = 0) {
    if (!mayYieldRecords(text, session_.agentType)) return !checkUtf8 || platform::json::isValidUtf8(text);
    Json object;
    switch (platform::json::skimRecordIf(text, std::max(readable, text.size()), keep_, object)) {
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
    if (needsFullPass_) return;
    const auto time = lineTime(object);
    auto records = Source::richRecords(object, session_.agentType);
    if (records.empty()) return;
    std::optional<std::string> baseId;
    for (std::uint32_t j = 0; j < records.size(); ++j) {
      auto& r = records[j];
      // Every record takes part in the repeat test, kept or not: the first occurrence wins.
      if (isRepeat(object, r, time)) continue;
      noteTiming(time.has_value());
      if (needsFullPass_) return;
      Entry entry{lineIndex, j, time, {}, {}};
      if (bounded() && entries_.size() >= capacity_) {
        // Full: a record at or below the least kept one is never returned.
        if (capacity_ == 0 || !totalBefore(entries_.front(), entry)) {
          discarded_ = true;
          continue;
        }
        std::pop_heap(entries_.begin(), entries_.end(), laterFirst);
        entries_.pop_back();
        discarded_ = true;
      }
      if (!baseId) baseId = baseIdOf(object, time, offset);
      entry.rich = std::move(r);
      entry.baseId = *baseId;
      entries_.push_back(std::move(entry));
      if (bounded()) std::push_heap(entries_.begin(), entries_.end(), laterFirst);
    }
  }

  // True when records were let go before the order stopped being total: the caller reads
  // the lines again with a collector that keeps every record.
  bool needsFullPass() const { return needsFullPass_; }

  std::vector<WireSessionEvent> finish(std::int64_t limit) {
    // Back to reading order (line, then record), which the merge sort starts from.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& x, const Entry& y) {
      return x.line != y.line ? x.line < y.line : x.record < y.record;
    });
    std::vector<std::uint32_t> order(entries_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    mergeSort(order);
    const std::size_t keep = limit <= 0 ? 0 : std::min<std::size_t>(order.size(), static_cast<std::uint64_t>(limit));
    std::vector<WireSessionEvent> out;
    out.reserve(keep);
    // Only the events kept are made: the id's digest and the text's cut are most of the cost.
    for (std::size_t i = order.size() - keep; i < order.size(); ++i) {
      out.push_back(event(std::move(entries_[order[i]])));
      out.back().seq = static_cast<std::int64_t>(out.size());
    }
    return out;
  }

 private:
  // A record kept, made into an event only when it is among those returned.
  struct Entry {
    std::uint64_t line;
    std::uint32_t record;
    std::optional<std::int64_t> time;
    Source::RichRecord rich;
    std::string baseId;
  };

  using Digest = std::array<std::uint8_t, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept {
      std::size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };

  enum class Timing { unknown, timed, untimed, mixed };

  bool bounded() const { return timing_ != Timing::mixed; }

  void noteTiming(bool timed) {
    const Timing seen = timed ? Timing::timed : Timing::untimed;
    if (timing_ == Timing::unknown) timing_ = seen;
    if (timing_ == seen || timing_ == Timing::mixed) return;
    timing_ = Timing::mixed;
    needsFullPass_ = discarded_;
  }

  // The merge sort's rule where it is a total order: every entry timed, or none.
  static bool totalBefore(const Entry& x, const Entry& y) {
    if (x.time && y.time && *x.time != *y.time) return *x.time < *y.time;
    return x.line != y.line ? x.line < y.line : x.record < y.record;
  }
  // The heap keeps the least entry on top.
  static bool laterFirst(const Entry& x, const Entry& y) { return totalBefore(y, x); }

  WireSessionEvent event(Entry&& entry) const {
    auto& r = entry.rich;
    const std::string_view kind = rawValue(r.kind);
    const std::string j = std::to_string(entry.record);
    const auto digest = platform::hash::sha256({prefix_, ":", entry.baseId, ":", j, ":", kind, ":", r.text});
    WireSessionEvent e;
    e.id = platform::hash::toHex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    e.sessionId = prefix_;
    e.kind = r.kind;
    e.truncated = r.text.size() > CursorSessionMirrorSource::maxPayloadBytes;
    e.text = *e.truncated ? CursorSessionMirrorSource::boundedUTF8(r.text) : std::move(r.text);
    e.title = std::move(r.title);
    e.status = std::move(r.status);
    e.images = std::move(r.images);
    e.ts = entry.time;
    return e;
  }

  // Digests stand in for the keys, so that the sets do not hold every text a second time.
  bool isRepeat(const Json& object, const Source::RichRecord& r, std::optional<std::int64_t> time) {
    switch (r.kind) {
      case Kind::toolCall:
      case Kind::toolResult:
      case Kind::thinking: {
        const std::string step = time ? std::to_string(*time / 2) : std::string();
        const std::string_view title = r.title ? std::string_view(*r.title) : std::string_view();
        return !recordKeys_.insert(platform::hash::sha256({rawValue(r.kind), ":", step, ":", title, ":", r.text})).second;
      }
      case Kind::assistantMessage: {
        const std::string second = time ? std::to_string(*time) : std::string();
        return !assistantKeys_.insert(platform::hash::sha256({"assistant:", second, ":", r.text})).second;
      }
      case Kind::userMessage:
      case Kind::userImage: {
        if (!isCodex_) return false;
        auto key = Source::codexUserRecordKey(object, r.text);
        return key && !codexUserKeys_.insert(platform::hash::sha256(*key)).second;
      }
      default:
        return false;
    }
  }

  // Time first when both entries have one and they differ, else the place in the
  // transcript. That rule is not a strict weak order, so no library sort may use it;
  // a plain stable merge sort gives the same result on every run.
  bool before(std::uint32_t a, std::uint32_t b) const { return totalBefore(entries_[a], entries_[b]); }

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
  std::unordered_set<Digest, DigestHash> recordKeys_;
  std::unordered_set<Digest, DigestHash> assistantKeys_;
  std::unordered_set<Digest, DigestHash> codexUserKeys_;
  const std::uint64_t capacity_;
  Timing timing_ = Timing::unknown;
  bool discarded_ = false;
  bool needsFullPass_ = false;
  // While bounded, a heap of at most capacity_ entries with the least on top.
  std::vector<Entry> entries_;
};

class Fd {
 public:
  explicit Fd(const std::filesystem::path& path) : fd_(platform::files::openRegularFile(path)) {}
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

// Every non-empty piece between line feeds with its byte offset and the count of bytes
// readable from its start (at least 64 past its end), read in blocks into one buffer so
// that the file is never held whole. False when the file cannot be read.
template <class Fn>
bool forEachLineWithOffset(const std::filesystem::path& path, Fn&& fn) {
  // Small enough for the heap to hand the same memory to the next load.
  constexpr std::size_t kBlock = std::size_t{1} << 18;
  constexpr std::size_t kPadding = 64;
  Fd fd(path);
  if (fd.get() < 0) return false;
  std::size_t capacity = kBlock + kPadding;
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::uint64_t bufferStart = 0;  // the file offset of buffer[0]
  std::size_t held = 0;           // the start of a line not yet ended
  for (;;) {
    // A line longer than a block doubles the buffer, so that it is copied a few times only.
    if (capacity < held + kBlock + kPadding) {
      const std::size_t grown = std::max(capacity * 2, held + kBlock + kPadding);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      std::memcpy(bigger.get(), buffer.get(), held);
      buffer = std::move(bigger);
      capacity = grown;
    }
    const ssize_t n = readFully(fd.get(), buffer.get() + held, kBlock, static_cast<off_t>(bufferStart + held));
    if (n < 0) return false;
    const std::size_t end = held + static_cast<std::size_t>(n);
    std::memset(buffer.get() + end, 0, kPadding);  // what a parser may read past the last line
    const char* base = buffer.get();
    std::size_t start = 0;
    for (;;) {
      const void* nl = n == 0 ? nullptr : std::memchr(base + start, '\n', end - start);
      const std::size_t stop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : end;
      if (!nl && n > 0) break;
      if (stop > start && !fn(bufferStart + start, std::string_view(base + start, stop - start), end + kPadding - start))
        return true;
      if (!nl) return true;  // the end of the file
      start = stop + 1;
    }
    if (start > 0) std::memmove(buffer.get(), base + start, end - start);
    bufferStart += start;
    held = end - start;
  }
}

bool opensCard(Kind kind) { return kind == Kind::userMessage || kind == Kind::askUser || kind == Kind::userImage; }

}  // namespace

std::vector<WireSessionEvent> AgentSessionContentSource::load(const AgentSession& session, std::int64_t limit) {
  if (session.agentType == AgentType::cursor) {
    auto loaded = CursorSessionMirrorSource::load(session.sessionId, session.sourcePath, limit);
    return loaded ? std::move(loaded->events) : std::vector<WireSessionEvent>{};
  }
  if (!session.sourcePath) return {};
  // A second pass, keeping every record, only when the first could not keep just the last.
  for (const std::int64_t bound : {limit, std::numeric_limits<std::int64_t>::max()}) {
    EventCollector collector(session, bound);
    std::uint64_t index = 0;
    bool valid = true;
    const bool read = forEachLineWithOffset(*session.sourcePath, [&](std::uint64_t offset, std::string_view line,
                                                                       std::size_t readable) {
      valid = collector.addCheckedLine(index++, offset, line, readable);
      return valid && !collector.needsFullPass();
    });
    if (!read || !valid) return {};
    if (!collector.needsFullPass()) return collector.finish(limit);
  }
  return {};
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
  for (const std::int64_t bound : {limit, std::numeric_limits<std::int64_t>::max()}) {
    EventCollector collector(session, bound);
    for (std::size_t i = 0; i < lines.size() && !collector.needsFullPass(); ++i)
      collector.addLine(i, lines[i].offset, lines[i].text);
    if (!collector.needsFullPass()) return collector.finish(limit);
  }
  return {};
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
