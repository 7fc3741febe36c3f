/*
 * Exercises the platform::sqlite wrapper on temporary databases. Reader opens only existing files,
 * binds parameters and returns typed Values, and writeImmediate runs a list of statements as one
 * transaction. Both obey a busy timeout and an optional deadline, which the tests hit with a lock
 * held by another connection and a query that never ends. Test-support helpers build the
 * ItemTable, insert items and hold locks. The last test checks how cursorUserDataDir picks its
 * folder from an environment variable or the home folder.
 */
#include "platform/sqlite.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/cursor_user_data.h"
#include "tests/support/sqlite_fixture.h"
#include "tests/support/test_support.h"

namespace sqlite_test {

namespace sq = platform::sqlite;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens a fresh Reader for each lookup. It returns nullopt when the open or the query fails and
// when no row has the key; otherwise it returns the value read as text.
std::optional<std::string> item(const fs::path& db, const std::string& key) {
  auto r = sq::Reader::open(db);
  if (!r) return std::nullopt;
  auto v = r->value("SELECT value FROM ItemTable WHERE key = ?1", {key});
  if (!v || !*v) return std::nullopt;
  return sq::textOf(**v);
}

TEST(Sqlite, ReadOpenNeverCreatesAFile) {
  testsupport::TempDir dir;
  // A missing file and a file in a missing folder must both report noFile, and neither the read
  // path nor the write path may leave a file behind.
  for (auto path : {dir / "missing.vscdb", dir / "no-such-folder" / "state.vscdb"}) {
    auto r = sq::Reader::open(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, sq::Error::Kind::noFile);
    EXPECT_FALSE(fs::exists(path));
    auto w = sq::writeImmediate(path, {{"CREATE TABLE t(x)", {}}});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, sq::Error::Kind::noFile);
    EXPECT_FALSE(fs::exists(path));
  }
  // A folder, or a file that is not a database, fails without harm.
  EXPECT_FALSE(sq::Reader::open(dir.path()));
  // Opening this file may succeed. The test then demands only that a query through it fails and
  // that the file's bytes stay unchanged.
  auto junk = dir.write("junk.vscdb", "not a database at all, just text that is long enough");
  auto r = sq::Reader::open(junk);
  if (r) {
    EXPECT_FALSE(r->query("SELECT 1 FROM ItemTable"));
  }
  EXPECT_EQ(testsupport::readFile(junk), "not a database at all, just text that is long enough");
}

TEST(Sqlite, ValuesTravelAsBoundParametersAndComeBackTyped) {
  testsupport::TempDir dir;
  auto db = dir / "state.vscdb";
  testsupport::makeItemTable(db);
  testsupport::putItem(db, "plain", "[\"a\"]");
  testsupport::putItem(db, "it's", "quoted key", true);
  testsupport::putItem(db, "x' OR '1'='1", "hostile");

  auto r = sq::Reader::open(db);
  ASSERT_TRUE(r);
  EXPECT_EQ(item(db, "plain"), "[\"a\"]");
  EXPECT_EQ(item(db, "it's"), "quoted key");
  EXPECT_EQ(item(db, "x' OR '1'='1"), "hostile");
  EXPECT_EQ(item(db, "absent"), std::nullopt);
  // A key that would widen a spliced statement matches nothing when bound.
  auto rows = r->query("SELECT key FROM ItemTable WHERE key = ?1", {std::string("' OR 1=1 --")});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  // The pattern %'% matches the two keys that contain a quote. ORDER BY key puts "it's" before "x'
  // OR ..." because i sorts before x.
  auto like = r->query("SELECT key FROM ItemTable WHERE key LIKE ?1 ORDER BY key", {std::string("%'%")});
  ASSERT_TRUE(like);
  ASSERT_EQ(like->size(), 2u);
  EXPECT_EQ(sq::textOf((*like)[0][0]), "it's");

  // Each storage class comes back as its own Value alternative. ?1 binds an int64 and ?2 a Blob
  // with an embedded NUL, so the stored length, not a terminator, must bound the bytes.
  auto typed = r->query("SELECT NULL, 42, 1.5, 'text', x'00ff', ?1, ?2", {std::int64_t{-7}, sq::Blob{std::string("a\0b", 3)}});
  ASSERT_TRUE(typed);
  ASSERT_EQ(typed->size(), 1u);
  const sq::Row& row = typed->front();
  EXPECT_EQ(row[0], sq::Value(nullptr));
  EXPECT_EQ(row[1], sq::Value(std::int64_t{42}));
  EXPECT_EQ(row[2], sq::Value(1.5));
  EXPECT_EQ(row[3], sq::Value(std::string("text")));
  EXPECT_EQ(row[4], sq::Value(sq::Blob{std::string("\0\xff", 2)}));
  EXPECT_EQ(row[5], sq::Value(std::int64_t{-7}));
  // textOf reads a Blob as text with its NUL kept, but gives nullopt for an integer.
  EXPECT_EQ(sq::textOf(row[6]), std::string("a\0b", 3));
  EXPECT_EQ(sq::textOf(row[1]), std::nullopt);

  // forEach stops when asked.
  int seen = 0;
  // The callback returns false on its second call, when ++seen reaches 2, so forEach stops after
  // two of the three rows.
  ASSERT_TRUE(r->forEach("SELECT key FROM ItemTable", {}, [&](const sq::Row&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  auto bad = r->query("SELECT nope FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, sq::Error::Kind::sql);
}

TEST(Sqlite, ReaderCannotWrite) {
  testsupport::TempDir dir;
  auto db = dir / "state.vscdb";
  testsupport::putItem(db, "k", "v");
  auto r = sq::Reader::open(db);
  ASSERT_TRUE(r);
  // A DELETE through a Reader must fail and leave the row in place.
  EXPECT_FALSE(r->query("DELETE FROM ItemTable"));
  EXPECT_EQ(item(db, "k"), "v");
}

TEST(Sqlite, LockedDatabaseWaitsNoLongerThanTheBusyTimeOutOrDeadline) {
  testsupport::TempDir dir;
  auto db = dir / "state.vscdb";
  testsupport::putItem(db, "k", "v");
  // The lock is held for the whole test, so every read below meets a busy database.
  testsupport::SqliteLock lock(db);

  struct Case {
    std::chrono::milliseconds busy;
    std::optional<std::chrono::milliseconds> deadline;
    sq::Error::Kind expected;
  };
  // In the first case there is no deadline, so the 100 ms busy timeout runs out and gives busy. In
  // the second the timeout is 5 s but the deadline is 150 ms after start, so the deadline ends the
  // wait first and the error says so.
  for (const Case& c : {Case{100ms, std::nullopt, sq::Error::Kind::busy}, Case{5000ms, 150ms, sq::Error::Kind::deadline}}) {
    auto start = std::chrono::steady_clock::now();
    sq::ReadOptions options{c.busy, std::nullopt};
    if (c.deadline) options.deadline = start + *c.deadline;
    auto r = sq::Reader::open(db, options);
    ASSERT_TRUE(r);
    auto v = r->value("SELECT value FROM ItemTable WHERE key = ?1", {std::string("k")});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, c.expected);
    // The 2 s bound is well above either intended limit but would catch a wait that ran for the
    // full 5 s timeout.
    EXPECT_LT(took, 2s);
  }
}

TEST(Sqlite, DeadlineInterruptsALongQuery) {
  testsupport::TempDir dir;
  auto db = dir / "state.vscdb";
  testsupport::makeItemTable(db);
  auto start = std::chrono::steady_clock::now();
  // The busy timeout is 5 s and the deadline 100 ms after start.
  auto r = sq::Reader::open(db, {5000ms, start + 100ms});
  ASSERT_TRUE(r);
  // No row satisfies i < 0 and nothing bounds the recursion, so the count never finishes; only the
  // deadline can stop it.
  auto v = r->value(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n WHERE i < 0");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, sq::Error::Kind::deadline);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Once past the deadline nothing more runs.
  auto again = r->value("SELECT 1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, sq::Error::Kind::deadline);
}

TEST(Sqlite, WriteImmediateCommitsAllOrNothing) {
  testsupport::TempDir dir;
  auto db = dir / "state.vscdb";
  testsupport::putItem(db, "cursor/disabledMcpServers", "[\"vireo\",\"other\"]");
  const std::string key = "cursor/disabledMcpServers";

  // The new value is bound as a Blob, and the read-back compares equal to a Blob Value, so the
  // stored type follows the bound type.
  ASSERT_TRUE(sq::writeImmediate(
      db, {{"INSERT OR REPLACE INTO ItemTable(key, value) VALUES(?1, ?2)", {key, sq::Blob{"[\"other\"]"}}}}));
  auto r = sq::Reader::open(db);
  ASSERT_TRUE(r);
  auto v = r->value("SELECT value FROM ItemTable WHERE key = ?1", {key});
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, sq::Value(sq::Blob{"[\"other\"]"}));

  // The second statement fails: the first is rolled back.
  auto failed = sq::writeImmediate(db, {{"DELETE FROM ItemTable", {}}, {"INSERT INTO nowhere VALUES(1)", {}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, sq::Error::Kind::sql);
  EXPECT_EQ(item(db, key), "[\"other\"]");
}

TEST(Sqlite, WriteImmediateWaitsForAnotherWriter) {
  testsupport::TempDir dir;
  auto db = dir / "state.vscdb";
  testsupport::putItem(db, "k", "old");
  // Another connection holds the write lock, and a thread drops it after 300 ms. writeImmediate
  // must wait past that point instead of failing at once.
  auto lock = std::make_unique<testsupport::SqliteLock>(db);
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    lock->release();
  });
  auto w = sq::writeImmediate(db, {{"INSERT OR REPLACE INTO ItemTable(key, value) VALUES(?1, ?2)",
                                    {std::string("k"), std::string("new")}}});
  // The thread is joined before any assertion, so a failing ASSERT cannot return and destroy the
  // lock while the thread still uses it.
  releaser.join();
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(item(db, "k"), "new");
}

TEST(CursorUserData, EnvironmentFirstElseTheFolderUnderHome) {
  // home.home() is the temporary home folder the fallback paths are built under.
  testsupport::TempHome home;
  struct Case {
    std::optional<std::string> env;
    fs::path expected;
  };
#if defined(__APPLE__)
  const fs::path fallback = home.home() / "Library" / "Application Support" / "Cursor";
#else
  const fs::path fallback = home.home() / ".config" / "Cursor";
#endif
  // Unset and empty values both fall back to the default, an absolute path is used as given, and a
  // leading ~ is expanded to the home folder.
  for (const Case& c : {Case{std::nullopt, fallback}, Case{"", fallback}, Case{"/opt/cursor-data", "/opt/cursor-data"},
                        Case{"~/alt/Cursor", home.home() / "alt" / "Cursor"}}) {
    testsupport::ScopedEnv env("SABLE_CURSOR_USER_DATA_DIR", c.env);
    EXPECT_EQ(platform::cursorUserDataDir(), c.expected) << c.env.value_or("<unset>");
  }
  // Working out the folder must not create it.
  EXPECT_FALSE(fs::exists(fallback));
}

}  // namespace sqlite_test
