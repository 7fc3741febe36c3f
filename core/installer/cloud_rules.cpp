/*
 * Converts cloud rule records, tombstones, documents and upload bodies to and from JSON, and keeps
 * the local ledger on disk. Every fromJson reads its keys with json::req; only the ledger's
 * last_synced_at is optional. The ledger loads as empty on any failure, saves atomically, and
 * rememberDelete keeps one tombstone per id whose time only moves forward.
 */
#include "platform/json_full.h"
#include "core/installer/cloud_rules.h"

#include "core/foundation/paths.h"
#include "platform/files.h"

namespace flarepost {

namespace json = platform::json;
using json::Json;

GlobalRule CloudRuleRecord::asGlobalRule(std::optional<double> cloudSyncedAt) const {
  GlobalRule r;
  r.id = id;
  r.title = title;
  r.body = body;
  r.enabled = enabled;
  r.syncToCloud = true;
  r.updatedAt = updatedAt;
  // Without an explicit time the record's own updatedAt counts as synced, so the merger sees no
  // local change since the last sync (updatedAt is not greater than cloudSyncedAt).
  r.cloudSyncedAt = cloudSyncedAt ? *cloudSyncedAt : updatedAt;
  return r;
}

CloudRuleRecord CloudRuleRecord::fromJson(const Json& j) {
  return CloudRuleRecord(json::req<std::string>(j, "id"), json::req<std::string>(j, "title"),
                         json::req<std::string>(j, "body"), json::req<bool>(j, "enabled"),
                         json::req<double>(j, "updated_at"));
}

Json CloudRuleRecord::toJson() const {
  Json j = Json::object();
  json::put(j, "id", id);
  json::put(j, "title", title);
  json::put(j, "body", body);
  json::put(j, "enabled", enabled);
  json::put(j, "updated_at", updatedAt);
  return j;
}

CloudRuleTombstone CloudRuleTombstone::fromJson(const Json& j) {
  return CloudRuleTombstone{json::req<std::string>(j, "id"), json::req<double>(j, "updated_at")};
}

Json CloudRuleTombstone::toJson() const {
  Json j = Json::object();
  json::put(j, "id", id);
  json::put(j, "updated_at", updatedAt);
  return j;
}

CloudRulesDocument CloudRulesDocument::fromJson(const Json& j) {
  return CloudRulesDocument{json::req<std::int64_t>(j, "revision"), json::req<std::vector<CloudRuleRecord>>(j, "rules"),
                            json::req<std::vector<CloudRuleTombstone>>(j, "tombstones")};
}

Json CloudRulesDocument::toJson() const {
  Json j = Json::object();
  json::put(j, "revision", revision);
  json::put(j, "rules", rules);
  json::put(j, "tombstones", tombstones);
  return j;
}

Json CloudRulesPutBody::toJson() const {
  Json j = Json::object();
  json::put(j, "upserts", upserts);
  json::put(j, "deletes", deletes);
  return j;
}

CloudRulesLedger CloudRulesLedger::fromJson(const Json& j) {
  CloudRulesLedger l;
  l.revision = json::req<std::int64_t>(j, "revision");
  l.tombstones = json::req<std::vector<CloudRuleTombstone>>(j, "tombstones");
  // The ledger stores its sync time as seconds since 2001, unlike the records' seconds since 1970;
  // an absent key leaves lastSyncedAt empty.
  if (auto at = json::opt<double>(j, "last_synced_at")) l.lastSyncedAt = platform::clock::fromSecondsSince2001(*at);
  return l;
}

Json CloudRulesLedger::toJson() const {
  Json j = Json::object();
  json::put(j, "revision", revision);
  json::put(j, "tombstones", tombstones);
  if (lastSyncedAt) json::put(j, "last_synced_at", platform::clock::secondsSince2001(*lastSyncedAt));
  return j;
}

std::filesystem::path CloudRulesLedger::fileURL() { return Paths::cloudRulesFile(); }

CloudRulesLedger CloudRulesLedger::load() {
  auto bytes = platform::files::read(fileURL());
  // A missing or unreadable file starts from revision 0 with no tombstones and no sync time.
  if (!bytes) return {};
  auto ledger = json::decode<CloudRulesLedger>(*bytes);
  return ledger ? std::move(*ledger) : CloudRulesLedger{};
}

std::expected<void, std::string> CloudRulesLedger::save() const {
  // The data root is created first so the atomic write has a folder for its temporary sibling.
  Paths::ensureDirs();
  std::string text;
  try {
    // An encoding exception is caught and returned as an "encode: " error, so nothing is written
    // then.
    text = json::pretty(toJson());
  } catch (const std::exception& e) {
    return std::unexpected(std::string("encode: ") + e.what());
  }
  return platform::files::writeAtomic(fileURL(), text, 0600);
}

void CloudRulesLedger::rememberDelete(const std::string& id, double at) {
  for (CloudRuleTombstone& t : tombstones) {
    if (t.id != id) continue;
    // An older time never replaces a newer one: with a tombstone at 100, rememberDelete(id, 90)
    // keeps 100 and rememberDelete(id, 120) sets 120; either way the id keeps a single entry.
    if (at >= t.updatedAt) t.updatedAt = at;
    return;
  }
  tombstones.push_back(CloudRuleTombstone{id, at});
}

}  // namespace flarepost
