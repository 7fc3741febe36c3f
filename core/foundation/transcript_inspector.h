#pragma once
// Bounded reads of agent transcripts (JSON lines) from the end or the start of
// the file, with a process-wide cache of tail reads, and a small classification
// of how the last turn ended.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost {

// The lines of one tail read as views over the one buffer that was read, oldest first.
// Copies share that buffer with each other and with the cache, so a caller that walks
// the lines holds the window once and no copy of its lines.
class TranscriptTail {
 public:
  struct Block;
  explicit TranscriptTail(std::shared_ptr<const Block> block) : block_(std::move(block)) {}

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Valid while this tail or a copy of it lives.
  std::string_view operator[](std::size_t i) const;
  std::vector<std::string> lines() const;

 private:
  std::shared_ptr<const Block> block_;
};

struct TranscriptInspector {
  enum class TurnState { cancelled, completed, activeOrUnknown };

  // The byte window every caller in this system uses.
  static constexpr std::int64_t kTailBytes = 262144;

  // The last at most maxLines non-empty lines within the last maxBytes bytes, oldest
  // first. Lines end at a line feed; a carriage return before it is removed. When the
  // window does not start at the file's first byte, its first (possibly cut) line is
  // dropped. nullopt when the file cannot be opened or the kept bytes are not UTF-8.
  // Cached while the file's size and modification time stay the same.
  static std::optional<std::vector<std::string>> tailLines(const std::string& path, std::int64_t maxLines,
                                                           std::int64_t maxBytes);
  // The lines of tailLines, from the same cache, without copying them out.
  static std::optional<TranscriptTail> tail(const std::string& path, std::int64_t maxLines, std::int64_t maxBytes);
  // tailLines for scans that read many files once: a cached entry is used, but a miss
  // is not stored, so a scan neither evicts the entries other readers rely on nor
  // fills the cache with tails that are not read again.
  static std::optional<std::vector<std::string>> scanTailLines(const std::string& path, std::int64_t maxLines,
                                                               std::int64_t maxBytes);
  // The first at most maxLines non-empty lines within the first maxBytes bytes; a
  // character cut by the byte limit is left out. Never cached.
  static std::optional<std::vector<std::string>> headLines(const std::string& path, std::int64_t maxLines,
                                                           std::int64_t maxBytes);

  // State of the newest line that decides (Cursor "turn_end" rows, Claude rows).
  static TurnState classify(const std::vector<std::string>& lines);
  static TurnState lastTurnState(const std::optional<std::string>& path, std::int64_t maxTailLines);
  // True when the tail shows the last turn cancelled or completed.
  static bool shouldSuppressStall(const std::optional<std::string>& path);
  // True when the file's modification time is strictly later than since.
  static bool modifiedAfter(const std::optional<std::string>& path, std::chrono::system_clock::time_point since);
};

}  // namespace flarepost
