/*
 * Reconciles the local global rules with the cloud's rules and both sides' tombstones into one
 * list. Every id from the four inputs gets one Entry in a map, and an order list visits local ids
 * first, then new cloud ids. Each id is kept local-only, dropped by a deletion not older than
 * either copy, or taken from one side. When both sides changed since the last sync, it is kept
 * locally and a conflict copy of the cloud version is appended after all rules. Remaining relevant
 * tombstones come back sorted by id, and changed flags any difference from the local inputs.
 */
#include "core/installer/cloud_rules_merger.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "platform/hash.h"
#include "platform/text.h"

namespace flarepost {

namespace {

// Everything known of one id. Elements of an unordered_map keep their address, so
// the order list can point at them.
struct Entry {
  const GlobalRule* local = nullptr;          // the later one when the id repeats
  const CloudRuleRecord* remote = nullptr;    // likewise
  const CloudRuleTombstone* tombstone = nullptr;  // the latest deletion
  bool kept = false;
  bool localOnly = false;
};
using Entries = std::unordered_map<std::string_view, Entry>;

// Each id keeps its latest deletion; a later entry wins only when strictly newer.
void combineInto(Entries& map, const std::vector<CloudRuleTombstone>& list) {
  for (const CloudRuleTombstone& t : list) {
    // Map keys are views into the input vectors' strings, so those vectors must outlive the map.
    // Local tombstones are combined first, so on equal times the local one stays.
    Entry& e = map[t.id];
    if (!e.tombstone || t.updatedAt > e.tombstone->updatedAt) e.tombstone = &t;
  }
}

GlobalRule cloudVersion(const CloudRuleRecord& r) { return r.asGlobalRule(std::nullopt); }

}  // namespace

std::string CloudRulesMerger::conflictTitle(std::string_view title) {
  std::string t = platform::text::trim(title);
  if (t.empty()) t = "Untitled rule";
  // An already suffixed title is not suffixed again, so repeated conflicts never stack suffixes; a
  // blank title becomes "Untitled rule" plus the suffix.
  if (t.ends_with(conflictTitleSuffix)) return t;
  return t + std::string(conflictTitleSuffix);
}

std::string CloudRulesMerger::conflictCopyId(std::string_view ruleId, double cloudUpdatedAt) {
  char when[40];
  // Seventeen significant digits round-trip a double, so distinct cloud times give distinct seeds.
  std::snprintf(when, sizeof when, "%.17g", cloudUpdatedAt);
  std::string seed;
  seed.reserve(ruleId.size() + 48);
  // The seed holds only the rule id and cloud time, so every machine merging the same conflict
  // derives the same copy id.
  seed.append("conflict\n").append(ruleId).append("\n").append(when);
  auto digest = platform::hash::sha256(seed);
  // Version 8 (name-based, our own hash) and the RFC 4122 variant, so it reads as a UUID.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x80);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  // The first 16 of the digest's bytes become 32 hex digits, with dashes before bytes 4, 6, 8 and
  // 10: the 36-character 8-4-4-4-12 layout.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

CloudRulesMerger::Result CloudRulesMerger::merge(const std::vector<GlobalRule>& local,
                                                 const std::vector<CloudRuleRecord>& remote,
                                                 const std::vector<CloudRuleTombstone>& localTombstones,
                                                 const std::vector<CloudRuleTombstone>& remoteTombstones, double now) {
  Entries entries;
  entries.reserve(local.size() + remote.size() + localTombstones.size() + remoteTombstones.size());
  combineInto(entries, localTombstones);
  combineInto(entries, remoteTombstones);

  // Local ids in local order, then cloud ids not seen yet in cloud order.
  std::vector<std::pair<std::string_view, Entry*>> order;
  order.reserve(local.size() + remote.size());
  for (const GlobalRule& r : local) {
    Entry& e = entries[r.id];
    // An id enters order only on first sight; a repeated id keeps its first position while its
    // pointer moves to the later rule.
    if (!e.local && !e.remote) order.emplace_back(r.id, &e);
    e.local = &r;
  }
  for (const CloudRuleRecord& r : remote) {
    Entry& e = entries[r.id];
    if (!e.local && !e.remote) order.emplace_back(r.id, &e);
    e.remote = &r;
  }

  Result out;
  out.rules.reserve(order.size());
  std::vector<GlobalRule> copies;

  for (auto& [id, entry] : order) {
    const GlobalRule* L = entry->local;
    const CloudRuleRecord* R = entry->remote;
    const CloudRuleTombstone* T = entry->tombstone;

    // A rule not marked for sync is kept as it is, even against a newer tombstone or cloud copy;
    // localOnly lets its tombstone still be returned.
    if (L && !L->syncToCloud) {
      out.rules.push_back(*L);
      entry->kept = true;
      entry->localOnly = true;
      continue;
    }
    // A missing side counts as time 0. Example: tombstone 50, local 40, no cloud drops the id;
    // with local 60 the rule survives and its tombstone is left out.
    if (T && T->updatedAt >= (L ? L->updatedAt : 0.0) && T->updatedAt >= (R ? R->updatedAt : 0.0)) continue;

    if (L && R) {
      if (R->contentEquals(*L)) {
        GlobalRule merged = *L;
        // Equal content takes the later edit time and records the cloud time as synced, so the
        // next merge sees no change on either side.
        merged.updatedAt = std::max(L->updatedAt, R->updatedAt);
        merged.cloudSyncedAt = R->updatedAt;
        out.rules.push_back(std::move(merged));
      } else {
        // Example: synced at 100, local 120 and cloud 130 both exceed 100, a conflict; with local
        // 90 only the cloud changed and the newer cloud version wins below. Without a sync time,
        // any two nonzero times conflict.
        bool conflict = L->cloudSyncedAt ? (L->updatedAt > *L->cloudSyncedAt && R->updatedAt > *L->cloudSyncedAt)
                                         : (L->updatedAt > 0 && R->updatedAt > 0);
        if (conflict) {
          out.rules.push_back(*L);
          std::string copyId = conflictCopyId(R->id, R->updatedAt);
          // An earlier merge (here, or on another machine that uploaded it) made this copy already.
          auto known = entries.find(copyId);
          // A copy is made only when no local or cloud rule already has its id; a tombstone alone
          // for that id does not stop it.
          if (known == entries.end() || (!known->second.local && !known->second.remote)) {
            GlobalRule copy;
            copy.id = std::move(copyId);
            copy.title = conflictTitle(R->title);
            copy.body = R->body;
            copy.enabled = R->enabled;
            copy.syncToCloud = true;
            // Stamped now with no sync time, the copy reads as a new local rule.
            copy.updatedAt = now;
            copy.cloudSyncedAt = std::nullopt;
            copies.push_back(std::move(copy));
          }
        } else if (L->updatedAt < R->updatedAt) {
          out.rules.push_back(cloudVersion(*R));
        } else {
          out.rules.push_back(*L);
        }
      }
    } else if (L) {
      out.rules.push_back(*L);
    } else {
      out.rules.push_back(cloudVersion(*R));
    }
    entry->kept = true;
  }

  // Only newly made copies are counted, not conflicts whose copy already existed.
  out.conflictCount = static_cast<std::int64_t>(copies.size());
  for (GlobalRule& c : copies) out.rules.push_back(std::move(c));

  for (const auto& [id, e] : entries) {
    // A tombstone is returned when its id was dropped or never had a rule, or when a local-only
    // rule shares it; tombstones of ids kept in sync are discarded.
    if (e.tombstone && (!e.kept || e.localOnly)) out.tombstones.push_back(*e.tombstone);
  }
  std::sort(out.tombstones.begin(), out.tombstones.end(),
            [](const CloudRuleTombstone& a, const CloudRuleTombstone& b) { return a.id < b.id; });

  // Both vectors are compared element by element, so a mere reordering also counts as changed.
  out.changed = out.rules != local || out.tombstones != localTombstones;
  return out;
}

}  // namespace flarepost
