/*
 * Tests how cloud rule records, tombstones and documents become JSON and back, and how the on-disk
 * sync ledger is saved, loaded and updated. The record tests fix the exact snake_case keys and
 * check that decoding rejects a wrong key, a wrong type or a missing list. The ledger tests run
 * inside a TempHome, so CloudRulesLedger::fileURL resolves under a throwaway data root. They check
 * the file mode and that the last sync time is stored as seconds since the clock's reference date.
 * They also check that any bad part yields the empty ledger, and that a save cut short by a file
 * size limit leaves the earlier file in place.
 */
#include "platform/json_full.h"
#include "core/installer/cloud_rules.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include "core/foundation/paths.h"
#include "tests/support/test_support.h"

namespace cloud_rules_test {

using namespace flarepost;
namespace json = platform::json;
namespace clk = platform::clock;

// Keeps only the permission bits, setuid, setgid and sticky included, by masking with 07777; a
// path stat cannot read gives 0, which fails any mode check instead of throwing.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Builds a GlobalRule with every field set in one call; cloudSyncedAt defaults to unset and
// syncToCloud to true, so callers name those two only when a test depends on them.
GlobalRule rule(std::string id, std::string title, std::string body, bool enabled, double at,
                std::optional<double> synced = std::nullopt, bool sync = true) {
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

TEST(CloudRuleRecords, FixedSnakeCaseKeysBothWays) {
  // The fractional updated_at shows the time keeps its fraction through encoding.
  CloudRuleRecord rec("r1", "T", "B", false, 1700000000.25);
  // compact writes keys in sorted order, so the expected string does not depend on field order.
  EXPECT_EQ(json::compact(rec.toJson()),
            R"({"body":"B","enabled":false,"id":"r1","title":"T","updated_at":1700000000.25})");
  EXPECT_EQ(json::decode<CloudRuleRecord>(json::encode(rec)), rec);
  // An integer time of 5 comes out as 5.0, so updated_at is written as a floating-point number.
  EXPECT_EQ(json::compact(CloudRuleTombstone{"x", 5}.toJson()), R"({"id":"x","updated_at":5.0})");

  // A document with revision 7, one record and one tombstone must decode to an equal document.
  CloudRulesDocument doc{7, {rec}, {{"gone", 3}}};
  EXPECT_EQ(json::decode<CloudRulesDocument>(json::encode(doc)), doc);
  // Nothing to send still writes both keys.
  EXPECT_EQ(json::compact(CloudRulesPutBody{}.toJson()), R"({"deletes":[],"upserts":[]})");
}

TEST(CloudRuleRecords, DocumentReadingIsStrict) {
  // The unknown keys "x" inside a rule and "extra" at the top level are ignored; strictness covers
  // only the keys the types need.
  const char* good = R"({"revision":3,"rules":[{"id":"a","title":"","body":"","enabled":true,"updated_at":1,"x":0}],
                         "tombstones":[{"id":"b","updated_at":2}],"extra":true})";
  auto doc = json::decode<CloudRulesDocument>(good);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->revision, 3);
  ASSERT_EQ(doc->rules.size(), 1u);
  EXPECT_EQ(doc->tombstones, (std::vector<CloudRuleTombstone>{{"b", 2}}));

  // Each text differs from a valid document in one way, noted above it, and each must make
  // decoding fail as a whole.
  const char* bad[] = {
      // camelCase time key
      R"({"revision":1,"rules":[{"id":"a","title":"","body":"","enabled":true,"updatedAt":1}],"tombstones":[]})",
      // a tombstone without its time
      R"({"revision":1,"rules":[],"tombstones":[{"id":"b"}]})",
      // wrong types
      R"({"revision":"1","rules":[],"tombstones":[]})",
      R"({"revision":1,"rules":[{"id":"a","title":"","body":"","enabled":"yes","updated_at":1}],"tombstones":[]})",
      R"({"revision":1,"rules":{},"tombstones":[]})",
      // a missing list
      R"({"revision":1,"rules":[]})",
  };
  for (const char* text : bad) EXPECT_FALSE(json::decode<CloudRulesDocument>(text).has_value()) << text;
}

TEST(CloudRuleRecords, GlobalRuleConversions) {
  // The local rule has cloudSyncedAt 50 and syncToCloud false; neither reaches the record, which
  // keeps only id, title, body, enabled and the time.
  GlobalRule local = rule("id1", "Title", "Body", true, 100, 50.0, false);
  CloudRuleRecord rec(local);
  EXPECT_EQ(rec, CloudRuleRecord("id1", "Title", "Body", true, 100));

  // Without an argument the rule comes back marked as synced at its own updatedAt (100); an
  // explicit time such as 42 is used instead, and syncToCloud is true either way.
  GlobalRule back = rec.asGlobalRule();
  EXPECT_TRUE(back.syncToCloud);
  EXPECT_EQ(back.cloudSyncedAt, 100.0);
  EXPECT_EQ(back.updatedAt, 100.0);
  EXPECT_EQ(rec.asGlobalRule(42.0).cloudSyncedAt, 42.0);
  EXPECT_TRUE(rec.asGlobalRule(42.0).syncToCloud);

  // Ids, times and switches other than enabled do not count as content.
  EXPECT_TRUE(rec.contentEquals(rule("other", "Title", "Body", true, 9, 1.0, false)));
  // Only enabled differs here, and that alone makes the content unequal.
  EXPECT_FALSE(rec.contentEquals(rule("id1", "Title", "Body", false, 100)));
  // A trailing space in the title counts as different content, so titles are compared without
  // trimming.
  EXPECT_FALSE(rec.contentEquals(rule("id1", "Title ", "Body", true, 100)));
}

TEST(CloudRulesLedgerFile, SavesAndLoadsWithSecondsSince2001) {
  testsupport::TempHome home;
  // The ledger file sits directly in the data root.
  EXPECT_EQ(CloudRulesLedger::fileURL(), home.dataRoot() / "cloud-rules.json");
  // No file: the empty ledger.
  EXPECT_EQ(CloudRulesLedger::load(), CloudRulesLedger{});

  // Tombstones are given out of id order (b before a); load must return them in that same order
  // for the equality below to hold.
  CloudRulesLedger none{4, {{"b", 2}, {"a", 1}}, std::nullopt};
  ASSERT_TRUE(none.save().has_value());
  auto text = testsupport::readFile(CloudRulesLedger::fileURL());
  // An unset lastSyncedAt writes no key at all, not a null.
  EXPECT_EQ(text.find("last_synced_at"), std::string::npos);
  // The file is saved readable and writable by its owner only.
  EXPECT_EQ(modeOf(CloudRulesLedger::fileURL()), 0600u);
  EXPECT_EQ(CloudRulesLedger::load(), none);

  // 700,000,000,500 ms after kReferenceDate is 700000000.5 seconds, the number expected in the
  // file, so the time is counted from the reference date and not from the Unix epoch.
  const clk::TimePoint at = clk::kReferenceDate + std::chrono::milliseconds(700'000'000'500);
  CloudRulesLedger timed{5, {}, at};
  ASSERT_TRUE(timed.save().has_value());
  auto parsed = json::parse(testsupport::readFile(CloudRulesLedger::fileURL()));
  ASSERT_TRUE(parsed);
  EXPECT_DOUBLE_EQ((*parsed)["last_synced_at"].get<double>(), 700000000.5);
  EXPECT_EQ(CloudRulesLedger::load(), timed);
  // Pretty, sorted keys.
  EXPECT_EQ(testsupport::readFile(CloudRulesLedger::fileURL()).find("{\n  \"last_synced_at\""), 0u);
}

TEST(CloudRulesLedgerFile, StoredTimesCountFrom2001) {
  testsupport::TempHome home;
  // unixSeconds is the expected load result in Unix seconds, or nullopt when the ledger should
  // hold no sync time.
  struct Case {
    const char* text;
    std::optional<std::int64_t> unixSeconds;
  };
  // 978307200 is the Unix seconds the reference date itself must give, so a stored 0 maps to it
  // and 7e8 to 700000000 seconds later; a null and an absent key both load as no time.
  const Case cases[] = {
      {R"({"revision":1,"tombstones":[],"last_synced_at":0})", 978307200},
      {R"({"revision":1,"tombstones":[],"last_synced_at":7e8})", 978307200 + 700000000},
      {R"({"revision":1,"tombstones":[],"last_synced_at":null})", std::nullopt},
      {R"({"revision":1,"tombstones":[]})", std::nullopt},
  };
  for (const Case& c : cases) {
    // The path is relative to the temp home and names the same file fileURL points at, so load
    // reads it.
    home.write(".harrow/cloud-rules.json", c.text);
    auto l = CloudRulesLedger::load();
    EXPECT_EQ(l.revision, 1) << c.text;
    ASSERT_EQ(l.lastSyncedAt.has_value(), c.unixSeconds.has_value()) << c.text;
    if (c.unixSeconds) {
      EXPECT_EQ(clk::unixSeconds(*l.lastSyncedAt), *c.unixSeconds) << c.text;
    }
  }
}

TEST(CloudRulesLedgerFile, AnyBadPartDiscardsTheWholeLedger) {
  testsupport::TempHome home;
  // Each text fails in one place: no tombstones list, a tombstone without its time, a string time,
  // a fractional revision, an array root, text that is not JSON; load must then return the default
  // ledger, never a partial one.
  const char* bad[] = {
      R"({"revision":9})",
      R"({"revision":9,"tombstones":[{"id":"a","updated_at":1},{"id":"b"}]})",
      R"({"revision":9,"tombstones":[],"last_synced_at":"yesterday"})",
      R"({"revision":9.5,"tombstones":[]})",
      R"([1,2])",
      "not json",
  };
  for (const char* text : bad) {
    home.write(".harrow/cloud-rules.json", text);
    EXPECT_EQ(CloudRulesLedger::load(), CloudRulesLedger{}) << text;
  }
}

// Holds the size of files this process may write (works for root too) until destroyed.
class FileSizeLimit {
 public:
  // Only the soft limit changes, the hard one stays as read. SIGXFSZ is ignored so a write past
  // the limit fails with an error instead of the signal ending the test process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Puts back the limit and the signal handler saved by the constructor.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  // The limits read at construction, restored as they were.
  rlimit old_{};
  // The handler signal returned when SIGXFSZ was set to be ignored.
  void (*oldHandler_)(int) = nullptr;
};

TEST(CloudRulesLedgerFile, FailedSaveKeepsTheEarlierFile) {
  testsupport::TempHome home;
  CloudRulesLedger first{1, {{"a", 1}}, std::nullopt};
  ASSERT_TRUE(first.save().has_value());
  const auto before = testsupport::readFile(CloudRulesLedger::fileURL());

  CloudRulesLedger big{2, {}, std::nullopt};
  // 500 tombstones with ids such as rule-0 push the saved text past the 4096-byte limit set below.
  for (int i = 0; i < 500; ++i) big.rememberDelete("rule-" + std::to_string(i), i);
  std::expected<void, std::string> result;
  {
    // The limit lives only in this block, so the reads and the directory scan after it run under
    // the normal limit.
    FileSizeLimit limit(4096);
    result = big.save();
  }
  EXPECT_FALSE(result.has_value());
  // The earlier file must still hold its exact bytes.
  EXPECT_EQ(testsupport::readFile(CloudRulesLedger::fileURL()), before);
  EXPECT_EQ(CloudRulesLedger::load(), first);
  // No temporary sibling is left behind.
  int files = 0;
  // Counting regular files catches a temporary file left beside the ledger by the failed save.
  for (const auto& e : std::filesystem::directory_iterator(home.dataRoot())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(CloudRulesLedgerFile, RememberDelete) {
  // rememberDelete keeps one tombstone per id and replaces its time only with one at least as new;
  // a new id is appended, not sorted in, as "0" landing after "b" shows.
  CloudRulesLedger l{0, {{"a", 10}, {"b", 20}}, std::nullopt};
  l.rememberDelete("a", 5);  // earlier: unchanged
  EXPECT_EQ(l.tombstones, (std::vector<CloudRuleTombstone>{{"a", 10}, {"b", 20}}));
  l.rememberDelete("a", 10);  // equal: in place
  l.rememberDelete("b", 30);  // later: in place
  EXPECT_EQ(l.tombstones, (std::vector<CloudRuleTombstone>{{"a", 10}, {"b", 30}}));
  l.rememberDelete("0", 1);  // new: at the end
  EXPECT_EQ(l.tombstones, (std::vector<CloudRuleTombstone>{{"a", 10}, {"b", 30}, {"0", 1}}));
}

}  // namespace cloud_rules_test
