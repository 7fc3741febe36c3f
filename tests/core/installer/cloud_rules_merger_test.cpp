/*
 * Table tests for CloudRulesMerger::merge. It reconciles local global rules with cloud records and
 * both sides' tombstones at a given now, and returns rules, tombstones, a conflict count and a
 * changed flag. L builds a local rule, R builds a cloud record, and copyOf builds the copy
 * expected when both sides edited a rule. Further tests check the copy's id and title, that
 * merging the result again is stable, and conflictTitle.
 */
#include "core/installer/cloud_rules_merger.h"

#include <gtest/gtest.h>

#include <set>

namespace cloud_rules_merger_test {

using namespace flarepost;
using Tombs = std::vector<CloudRuleTombstone>;

// The now passed to every merge; conflict copies take it as their updatedAt.
constexpr double kNow = 5000;

// synced is the time of the last reconcile, nullopt meaning never. sync false marks a local-only
// rule.
GlobalRule L(std::string id, std::string body, double at, std::optional<double> synced = std::nullopt,
             bool sync = true, std::string title = "T", bool enabled = true) {
  GlobalRule r;
  r.id = std::move(id);
  r.title = std::move(title);
  r.body = std::move(body);
  r.enabled = enabled;
  r.syncToCloud = sync;
  r.updatedAt = at;
  r.cloudSyncedAt = synced;
  return r;
}

CloudRuleRecord R(std::string id, std::string body, double at, std::string title = "T", bool enabled = true) {
  return CloudRuleRecord(std::move(id), std::move(title), std::move(body), enabled, at);
}

// The copy's id is derived from the cloud id and the cloud edit time. Its cloudSyncedAt stays
// unset, as for a rule never uploaded.
GlobalRule copyOf(const CloudRuleRecord& r) {
  GlobalRule c;
  c.id = CloudRulesMerger::conflictCopyId(r.id, r.updatedAt);
  c.title = CloudRulesMerger::conflictTitle(r.title);
  c.body = r.body;
  c.enabled = r.enabled;
  c.syncToCloud = true;
  c.updatedAt = kNow;
  return c;
}

struct Case {
  const char* name;
  std::vector<GlobalRule> local;
  std::vector<CloudRuleRecord> remote;
  Tombs localTombs;
  Tombs remoteTombs;
  std::vector<GlobalRule> rules;
  Tombs tombs;
  std::int64_t conflicts;
  bool changed;
};

TEST(CloudRulesMerge, DecidesEachIdAsTheRulesSay) {
  // Disabled and titled differently, so the expected copy must carry the cloud's enabled flag and
  // title.
  const auto cloudA = R("a", "cloud", 200, "Cloud title", false);
  // Example "edited on both sides": local 300 and cloud 200 are both after the sync at 100. Local
  // stays, the cloud text becomes a copy, and conflicts is 1. In "only the cloud edited since",
  // local 100 equals its sync time, so cloud 200 replaces it with cloudSyncedAt 200. A tombstone
  // at 100 deletes a rule edited at 100, but one at 99 is dropped.
  const Case cases[] = {
      {"nothing at all", {}, {}, {}, {}, {}, {}, 0, false},
      {"same content, cloud newer", {L("a", "x", 100)}, {R("a", "x", 200)}, {}, {}, {L("a", "x", 200, 200.0)}, {}, 0,
       true},
      {"same content, already reconciled", {L("a", "x", 200, 200.0)}, {R("a", "x", 200)}, {}, {},
       {L("a", "x", 200, 200.0)}, {}, 0, false},
      {"same content, local newer keeps its time", {L("a", "x", 300, 100.0)}, {R("a", "x", 200)}, {}, {},
       {L("a", "x", 300, 200.0)}, {}, 0, true},
      {"edited on both sides since the last sync", {L("a", "local", 300, 100.0)}, {cloudA}, {}, {},
       {L("a", "local", 300, 100.0), copyOf(cloudA)}, {}, 1, true},
      {"never reconciled, both times above zero", {L("a", "local", 1)}, {cloudA}, {}, {},
       {L("a", "local", 1), copyOf(cloudA)}, {}, 1, true},
      {"never reconciled, local time zero: cloud wins", {L("a", "local", 0)}, {R("a", "cloud", 50)}, {}, {},
       {L("a", "cloud", 50, 50.0)}, {}, 0, true},
      {"neither time above zero: local wins", {L("a", "local", 0)}, {R("a", "cloud", 0)}, {}, {}, {L("a", "local", 0)},
       {}, 0, false},
      {"reconciled at both edit times, equal times: local wins", {L("a", "local", 100, 100.0)},
       {R("a", "cloud", 100)}, {}, {}, {L("a", "local", 100, 100.0)}, {}, 0, false},
      {"only the cloud edited since: cloud wins", {L("a", "local", 100, 100.0)}, {R("a", "cloud", 200)}, {}, {},
       {L("a", "cloud", 200, 200.0)}, {}, 0, true},
      {"only the local side edited since: local wins", {L("a", "local", 300, 200.0)}, {R("a", "cloud", 200)}, {}, {},
       {L("a", "local", 300, 200.0)}, {}, 0, false},
      {"tombstone equal to the edit deletes", {L("a", "x", 100)}, {}, {{"a", 100}}, {}, {}, {{"a", 100}}, 0, true},
      {"tombstone a second older than a local edit disappears", {L("a", "x", 100)}, {}, {{"a", 99}}, {},
       {L("a", "x", 100)}, {}, 0, true},
      {"cloud tombstone newer than the cloud rule, no local rule", {}, {R("a", "x", 100)}, {}, {{"a", 150}}, {},
       {{"a", 150}}, 0, true},
      {"tombstone must beat both sides", {L("a", "x", 100)}, {R("a", "x", 300)}, {}, {{"a", 200}},
       {L("a", "x", 300, 300.0)}, {}, 0, true},
      {"local-only rule ignores cloud record and tombstone", {L("a", "mine", 100, std::nullopt, false)},
       {R("a", "cloud", 400)}, {}, {{"a", 500}}, {L("a", "mine", 100, std::nullopt, false)}, {{"a", 500}}, 0, true},
      {"same id deleted on both sides keeps the later time", {}, {}, {{"a", 10}}, {{"a", 20}, {"a", 15}}, {},
       {{"a", 20}}, 0, true},
      {"local tombstones come back sorted", {}, {}, {{"b", 1}, {"a", 2}}, {}, {}, {{"a", 2}, {"b", 1}}, 0, true},
      {"sorted local tombstones are no change", {}, {}, {{"a", 2}, {"b", 1}}, {}, {}, {{"a", 2}, {"b", 1}}, 0,
       false},
      {"order: local ids, then new cloud ids, then copies",
       {L("A", "local", 300, 100.0), L("B", "b", 1)},
       {R("C", "c", 5), R("A", "cloud", 200)},
       {},
       {},
       {L("A", "local", 300, 100.0), L("B", "b", 1), L("C", "c", 5, 5.0), copyOf(R("A", "cloud", 200))},
       {},
       1,
       true},
      {"a repeated local id keeps its later entry", {L("a", "first", 1), L("a", "second", 2)}, {}, {}, {},
       {L("a", "second", 2)}, {}, 0, true},
  };
  // Each case is one independent merge. The name is streamed so a failure identifies its case.
  for (const Case& c : cases) {
    auto result = CloudRulesMerger::merge(c.local, c.remote, c.localTombs, c.remoteTombs, kNow);
    EXPECT_EQ(result.rules, c.rules) << c.name;
    EXPECT_EQ(result.tombstones, c.tombs) << c.name;
    EXPECT_EQ(result.conflictCount, c.conflicts) << c.name;
    EXPECT_EQ(result.changed, c.changed) << c.name;
  }
}

TEST(CloudRulesMerge, ConflictCopyLooksLikeAFreshRule) {
  // The cloud title's surrounding whitespace is trimmed before the suffix is added.
  auto result = CloudRulesMerger::merge({L("a", "local", 300, 100.0)}, {R("a", "cloud", 200, "  Cloud\n", false)}, {},
                                        {}, kNow);
  ASSERT_EQ(result.rules.size(), 2u);
  const GlobalRule& copy = result.rules[1];
  EXPECT_EQ(copy.title, "Cloud (conflict)");
  EXPECT_EQ(copy.body, "cloud");
  EXPECT_FALSE(copy.enabled);
  EXPECT_TRUE(copy.syncToCloud);
  EXPECT_EQ(copy.updatedAt, kNow);
  EXPECT_FALSE(copy.cloudSyncedAt.has_value());
  // An upper-case UUID text.
  ASSERT_EQ(copy.id.size(), 36u);
  for (std::size_t i = 0; i < copy.id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(copy.id[i], '-');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(copy.id[i])) || (copy.id[i] >= 'A' && copy.id[i] <= 'F'))
          << copy.id;
    }
  }
  // Another cloud edit of the same rule is another copy.
  EXPECT_NE(CloudRulesMerger::conflictCopyId("a", 200), CloudRulesMerger::conflictCopyId("a", 201));
  EXPECT_NE(CloudRulesMerger::conflictCopyId("a", 200), CloudRulesMerger::conflictCopyId("b", 200));
}

TEST(CloudRulesMerge, MergingTheResultAgainAddsNoSecondCopy) {
  const std::vector<CloudRuleRecord> remote{R("a", "cloud", 200), R("z", "z", 3)};
  const Tombs remoteTombs{{"gone", 9}};
  auto first = CloudRulesMerger::merge({L("a", "local", 300, 100.0), L("b", "b", 1)}, remote, {}, remoteTombs, kNow);
  ASSERT_EQ(first.conflictCount, 1);
  // The copy from the first merge is already present under its derived id, so merging again at a
  // later now adds nothing and reports no change.
  auto second = CloudRulesMerger::merge(first.rules, remote, first.tombstones, remoteTombs, kNow + 10);
  EXPECT_EQ(second.rules, first.rules);
  EXPECT_EQ(second.tombstones, first.tombstones);
  EXPECT_EQ(second.conflictCount, 0);
  EXPECT_FALSE(second.changed);

  // Another machine that merged the same conflict uploaded its copy: it arrives as a cloud rule, not twice.
  auto copy = first.rules.back();
  std::vector<CloudRuleRecord> withCopy = remote;
  // A CloudRuleRecord is built from the local copy, as if another machine had uploaded it.
  withCopy.emplace_back(copy);
  auto elsewhere = CloudRulesMerger::merge({L("a", "local", 300, 100.0)}, withCopy, {}, {}, kNow);
  std::set<std::string> ids;
  // insert fails on a repeated id, so each id must appear once.
  for (const auto& r : elsewhere.rules) EXPECT_TRUE(ids.insert(r.id).second) << r.id;
  EXPECT_EQ(elsewhere.conflictCount, 0);
}

TEST(CloudRulesMerge, ConflictTitle) {
  // Blank titles become "Untitled rule". A title already ending in " (conflict)" after trimming is
  // not suffixed again, but "(conflict)" without the space is.
  const std::pair<const char*, const char*> cases[] = {
      {"Title", "Title (conflict)"},
      {"", "Untitled rule (conflict)"},
      {" \n\t", "Untitled rule (conflict)"},
      {"  Spaced \n", "Spaced (conflict)"},
      {"Once (conflict)", "Once (conflict)"},
      {"  Once (conflict) \n", "Once (conflict)"},
      {"Twice(conflict)", "Twice(conflict) (conflict)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CloudRulesMerger::conflictTitle(in), out) << in;
  EXPECT_EQ(CloudRulesMerger::conflictTitleSuffix, " (conflict)");
}

}  // namespace cloud_rules_merger_test
