#pragma once
// The records in which global rules travel to and from the account service,
// and the local ledger "cloud-rules.json" of the last cloud revision, the
// deletions still to send and the time of the last sync. JSON keys are fixed
// snake_case names; reading is strict (a wrong type or missing key fails the
// whole document).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/global_rule.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace flarepost {

struct CloudRuleRecord {
  std::string id;
  std::string title;
  std::string body;
  bool enabled = true;
  double updatedAt = 0;  // seconds since 1970

  CloudRuleRecord() = default;
  CloudRuleRecord(std::string id, std::string title, std::string body, bool enabled, double updatedAt)
      : id(std::move(id)), title(std::move(title)), body(std::move(body)), enabled(enabled), updatedAt(updatedAt) {}
  // The cloud form of a local rule: the sync flag and the reconciliation time are dropped.
  explicit CloudRuleRecord(const GlobalRule& rule)
      : CloudRuleRecord(rule.id, rule.title, rule.body, rule.enabled, rule.updatedAt) {}

  // The local form, always marked for cloud sync; cloudSyncedAt is the argument, else updatedAt.
  GlobalRule asGlobalRule(std::optional<double> cloudSyncedAt = std::nullopt) const;
  // Same title, body and enabled switch; ids and times are ignored.
  bool contentEquals(const GlobalRule& rule) const {
    return title == rule.title && body == rule.body && enabled == rule.enabled;
  }

  bool operator==(const CloudRuleRecord&) const = default;
  static CloudRuleRecord fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

struct CloudRuleTombstone {
  std::string id;
  double updatedAt = 0;  // time of the deletion, seconds since 1970

  bool operator==(const CloudRuleTombstone&) const = default;
  static CloudRuleTombstone fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

// What the service returns for both the download and the upload.
struct CloudRulesDocument {
  std::int64_t revision = 0;
  std::vector<CloudRuleRecord> rules;
  std::vector<CloudRuleTombstone> tombstones;

  bool operator==(const CloudRulesDocument&) const = default;
  static CloudRulesDocument fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

// The body of an upload; both keys are always written.
struct CloudRulesPutBody {
  std::vector<CloudRuleRecord> upserts;
  std::vector<CloudRuleTombstone> deletes;

  bool operator==(const CloudRulesPutBody&) const = default;
  platform::json::Json toJson() const;
};

struct CloudRulesLedger {
  std::int64_t revision = 0;
  std::vector<CloudRuleTombstone> tombstones;  // in the order first recorded
  std::optional<platform::clock::TimePoint> lastSyncedAt;  // stored as seconds since 2001

  bool operator==(const CloudRulesLedger&) const = default;
  static CloudRulesLedger fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;

  // "cloud-rules.json" in the data root.
  static std::filesystem::path fileURL();
  // The ledger file, or the empty ledger when it is missing, unreadable or malformed.
  static CloudRulesLedger load();
  // Writes the file whole (mode 0600 from its first byte) through a unique temporary
  // sibling that replaces it; on any failure the earlier file stays as it was.
  std::expected<void, std::string> save() const;

  // Records a deletion, or moves an existing tombstone of that id to a time not earlier.
  void rememberDelete(const std::string& id, double at);
};

}  // namespace flarepost
