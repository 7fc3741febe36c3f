#pragma once
// One fingerprint per conversation of the last prose question that was raised
// on the phone, kept in a small JSON file that all hook processes share, so that
// the same question is asked only once per conversation.
//
// Every call reads the whole file, changes it and writes it back atomically
// while holding the instance's lock and the file's lock, so processes claiming at
// once keep every entry and one question is claimed once. A missing, unreadable
// or malformed file reads as empty. Conversation ids longer than the stored-key budget
// are kept as their budgeted key (platform/text_budget.h), so one huge id cannot bloat
// the file that every hook reads and rewrites.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost {

class ProseAlertFingerprintStore final {
 public:
  // "prose-alert-fingerprints.json" in the data root, and the entry limit the stop safety net uses.
  static std::filesystem::path defaultFile();
  static constexpr int kDefaultMaxEntries = 256;

  // A maxEntries below 1 becomes 1. Nothing is read or written yet.
  ProseAlertFingerprintStore(std::filesystem::path path, int maxEntries);
  ProseAlertFingerprintStore(const ProseAlertFingerprintStore&) = delete;
  ProseAlertFingerprintStore& operator=(const ProseAlertFingerprintStore&) = delete;

  // False when the conversation already holds this fingerprint (nothing is written).
  // Otherwise records it at `now`, drops the oldest entries beyond the limit, writes
  // the file and returns true, also when the write failed: a lost fingerprint may
  // repeat an alert, a lost alert would hide the question.
  bool claim(std::string_view conversationId, std::string_view fingerprint,
             std::chrono::system_clock::time_point now);
  // True when the conversation's entry is gone afterwards (removed and written, or
  // never there, in which case nothing is written); false when the write failed.
  bool release(std::string_view conversationId);
  bool contains(std::string_view conversationId, std::string_view fingerprint) const;

  // The stable short hash of the conversation id, the trimmed non-empty options and
  // the question text of the snippet.
  static std::string questionFingerprint(std::string_view conversationId, const std::vector<std::string>& options,
                                         std::string_view snippet);
  // The stable short hash of the conversation id and the whole assistant text.
  static std::string fingerprint(std::string_view conversationId, std::string_view assistantText);

  const std::filesystem::path& path() const { return path_; }
  int maxEntries() const { return maxEntries_; }

 private:
  const std::filesystem::path path_;
  mutable std::mutex lock_;
  const int maxEntries_;
};

}  // namespace flarepost
