/*
 * Keeps, per conversation, the fingerprint of the last prose question alerted, as a JSON object
 * that maps stored conversation keys to {fingerprint, updatedAt}. claim and release do a
 * read-modify-write inside platform::files::updateLocked while also holding the instance mutex, so
 * the check and the write see the same file content; contains only reads. Fingerprints are djb2
 * hex hashes of the conversation id joined to the question parts by control-character separators.
 * They are built by the two static functions and then passed to claim or contains.
 */
#include "core/detection/prose_alert_fingerprint_store.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/detection/multi_choice_prompt_detector.h"
#include "core/foundation/paths.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/json_full.h"
#include "platform/locked_update.h"
#include "platform/text.h"
#include "platform/text_budget.h"

namespace flarepost {

namespace json = platform::json;

namespace {

struct Entry {
  // updatedAt is seconds since 1970 as a double; it is used only to pick the oldest entries to
  // drop.
  std::string fingerprint;
  double updatedAt = 0;

  static Entry fromJson(const json::Json& j) {
    return {json::req<std::string>(j, "fingerprint"), json::req<double>(j, "updatedAt")};
  }
  json::Json toJson() const {
    json::Json j = json::Json::object();
    json::put(j, "fingerprint", fingerprint);
    json::put(j, "updatedAt", updatedAt);
    return j;
  }
};

using Entries = std::map<std::string, Entry>;

Entries decodeEntries(const std::optional<std::string>& content) {
  // Missing content, or content that decode rejects, both give an empty map, so a malformed file
  // is overwritten on the next claim rather than blocking it.
  if (!content) return {};
  auto entries = json::decode<Entries>(*content);
  return entries ? std::move(*entries) : Entries{};
}

Entries load(const std::filesystem::path& path) { return decodeEntries(platform::files::read(path)); }

// The data root holds secrets; folders made here get its private mode.
bool ensureParent(const std::filesystem::path& path) {
  // True when no folder is needed or the folder exists; an existing parent is used as it is,
  // whatever its mode.
  return !path.has_parent_path() || platform::files::isDirectory(path.parent_path()) ||
         platform::files::createDirectories(path.parent_path(), 0700);
}

double secondsSince1970(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The ASCII record and unit separators keep fields from running into each other: options
// {"a","bc"} and {"ab","c"} hash "a\x1fbc" and "ab\x1fc".
constexpr std::string_view kRecordSeparator = "\x1e";
constexpr std::string_view kUnitSeparator = "\x1f";

}  // namespace

std::filesystem::path ProseAlertFingerprintStore::defaultFile() {
  return Paths::root() / "prose-alert-fingerprints.json";
}

ProseAlertFingerprintStore::ProseAlertFingerprintStore(std::filesystem::path path, int maxEntries)
    : path_(std::move(path)), maxEntries_(std::max(maxEntries, 1)) {}

bool ProseAlertFingerprintStore::claim(std::string_view conversationId, std::string_view fingerprint,
                                       std::chrono::system_clock::time_point now) {
  // The mutex serialises callers within this process, and updateLocked's file lock covers other
  // processes.
  std::lock_guard guard(lock_);
  try {
    const std::string cid = platform::text::storedKey(conversationId);
    bool claimed = true;  // a failed lock or write still lets the alert through
    // A parent folder that cannot be made means no file and no lock, so the alert goes ahead.
    if (!ensureParent(path_)) return true;
    (void)platform::files::updateLocked(
        path_, 0644, Paths::kSharedFileLockWait,
        [&](const std::optional<std::string>& current) -> std::optional<std::string> {
          Entries entries = decodeEntries(current);
          if (auto it = entries.find(cid); it != entries.end() && it->second.fingerprint == fingerprint) {
            // Returning nullopt leaves the file untouched, and claimed=false suppresses the
            // repeat.
            claimed = false;
            return std::nullopt;
          }
          // A new or changed fingerprint replaces the entry and refreshes its time, so a re-asked
          // conversation becomes the newest.
          entries[cid] = Entry{std::string(fingerprint), secondsSince1970(now)};
          // Eviction sorts (updatedAt, key) pairs, oldest first, with ties broken by key. For
          // example, with a limit of 2 and entries at times 5, 1 and 9, there is one excess and
          // the entry at 1 is erased.
          if (entries.size() > static_cast<std::size_t>(maxEntries_)) {
            std::vector<std::pair<double, std::string>> byAge;
            byAge.reserve(entries.size());
            for (const auto& [key, entry] : entries) byAge.emplace_back(entry.updatedAt, key);
            std::sort(byAge.begin(), byAge.end());
            std::size_t excess = entries.size() - static_cast<std::size_t>(maxEntries_);
            for (std::size_t i = 0; i < excess; ++i) entries.erase(byAge[i].second);
          }
          return json::encode(entries);
        });
    return claimed;
  } catch (...) {
    return true;
  }
}

bool ProseAlertFingerprintStore::release(std::string_view conversationId) {
  std::lock_guard guard(lock_);
  try {
    // Nothing to remove from a store that does not exist: no lock file is made either.
    if (!platform::files::exists(path_)) return true;
    const std::string cid = platform::text::storedKey(conversationId);
    auto done = platform::files::updateLocked(
        path_, 0644, Paths::kSharedFileLockWait,
        [&](const std::optional<std::string>& current) -> std::optional<std::string> {
          Entries entries = decodeEntries(current);
          // An absent key returns nullopt, so the file is left as it is.
          if (entries.erase(cid) == 0) return std::nullopt;
          return json::encode(entries);
        });
    return done.has_value();
  } catch (...) {
    // Here an exception counts as a failed write, unlike claim, which lets the alert through.
    return false;
  }
}

bool ProseAlertFingerprintStore::contains(std::string_view conversationId, std::string_view fingerprint) const {
  std::lock_guard guard(lock_);
  try {
    // Reads through files::read rather than updateLocked; storedKey makes the lookup match the key
    // that claim stored.
    Entries entries = load(path_);
    auto it = entries.find(platform::text::storedKey(conversationId));
    return it != entries.end() && it->second.fingerprint == fingerprint;
  } catch (...) {
    return false;
  }
}

std::string ProseAlertFingerprintStore::questionFingerprint(std::string_view conversationId,
                                                            const std::vector<std::string>& options,
                                                            std::string_view snippet) {
  // Options are trimmed and blank ones dropped, so whitespace-only differences do not change the
  // hash.
  std::vector<std::string> kept;
  for (const auto& option : options) {
    std::string trimmed = platform::text::trim(option);
    if (!trimmed.empty()) kept.push_back(std::move(trimmed));
  }
  std::string hashed(conversationId);
  hashed += kRecordSeparator;
  hashed += platform::text::join(kept, kUnitSeparator);
  hashed += kRecordSeparator;
  // The snippet enters only as its cleaned question text of at most 180 characters, so edits to
  // the other prose of the snippet can leave the fingerprint unchanged.
  hashed += MultiChoicePromptDetector::cleanProseQuestionForDisplay(snippet, 180);
  return platform::hash::djb2Hex(hashed);
}

// Unlike questionFingerprint, any change to the assistant text changes the hash.
std::string ProseAlertFingerprintStore::fingerprint(std::string_view conversationId, std::string_view assistantText) {
  std::string hashed(conversationId);
  hashed += kRecordSeparator;
  hashed += assistantText;
  return platform::hash::djb2Hex(hashed);
}

}  // namespace flarepost
