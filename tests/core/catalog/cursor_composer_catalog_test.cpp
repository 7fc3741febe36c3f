/*
 * Tests the catalog that reads conversation headers, project membership and sidebar titles from
 * the editor's global-state SQLite database and turns them into agent sessions. Some tests build a
 * scratch database through CursorData, whose environment override points the catalog at a
 * temporary user-data folder, and then call loadLiveSnapshot. Others hand a Snapshot built in code
 * straight to the static helpers. parseHeaders, parseProjectPaths and workspacePath decode the
 * JSON strings a Snapshot carries, and sessions joins a Snapshot with transcript files under a
 * projects folder. The path-encoding and id rules are checked as the guard that keeps transcript
 * lookups inside that folder.
 */
#include "core/catalog/cursor_composer_catalog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/sqlite.h"
#include "tests/support/sqlite_fixture.h"
#include "tests/support/test_support.h"

namespace cursor_composer_catalog_test {

namespace fs = std::filesystem;
using flarepost::AgentSession;
using flarepost::CursorComposerCatalog;
using flarepost::SessionTimeWindow;
using Header = CursorComposerCatalog::Header;
using Snapshot = CursorComposerCatalog::Snapshot;
using Json = platform::json::Json;

// Fixed clock in seconds used instead of the real time; header timestamps are in milliseconds, so
// the tests multiply by 1000.
constexpr double kNow = 1'800'000'000;
constexpr double kDay = 86400;

// Members initialise in declaration order, so userData is built from home before env exports it;
// the override lasts as long as the fixture.
struct CursorData {
  testsupport::TempHome home;
  fs::path userData = home.home() / "cursor-data";
  testsupport::ScopedEnv env{"SABLE_CURSOR_USER_DATA_DIR", userData.string()};
  // Path the catalog is expected to resolve as its global-state database, as the first test
  // asserts.
  fs::path db() const { return userData / "User/globalStorage/state.vscdb"; }
  // The key column replaces on conflict, so recording the same key twice keeps only the last
  // value.
  void make() const {
    testsupport::makeItemTable(db());
    testsupport::sqliteExec(db(), "CREATE TABLE IF NOT EXISTS cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);");
  }
  // Key and value are spliced into the SQL text without escaping, so they must not contain single
  // quotes.
  void record(const std::string& key, const std::string& value) const {
    testsupport::sqliteExec(db(), "INSERT INTO cursorDiskKV VALUES ('" + key + "', '" + value + "');");
  }
};

// Keeps header order so tests can compare the id sequence as plain strings.
std::vector<std::string> ids(const std::vector<Header>& v) {
  std::vector<std::string> out;
  for (const auto& h : v) out.push_back(h.composerId);
  return out;
}

TEST(CursorComposerCatalog, NoDatabaseNoSnapshotAndNoTitlesRead) {
  CursorData d;
  EXPECT_EQ(CursorComposerCatalog::globalStateDatabase(), d.db());
  // Counts calls to the titles callback, which shows whether the loader got past its database
  // check.
  int calls = 0;
  auto titles = [&] {
    ++calls;
    return std::map<std::string, std::string>{};
  };
  // No database file exists yet, so the loader returns nothing before it calls the callback.
  EXPECT_EQ(CursorComposerCatalog::loadLiveSnapshot(titles), std::nullopt);
  EXPECT_EQ(calls, 0);
  // A database without any header: the titles are read, then the snapshot is dropped.
  d.make();
  EXPECT_EQ(CursorComposerCatalog::loadLiveSnapshot(titles), std::nullopt);
  EXPECT_EQ(calls, 1);
}

// Only the composerData rows supply headers here; the headers item is never written.
TEST(CursorComposerCatalog, AggregateStandsInForAMissingHeaderKey) {
  CursorData d;
  d.make();
  d.record("composerData:a", R"({"composerId":"a-older","name":"Older","createdAt":1000,"lastUpdatedAt":2000})");
  d.record("composerData:b", R"({"composerId":"b-newer","name":"Newer","lastUpdatedAt":3000,"subtitle":"s"})");
  // Rows whose value is not valid JSON are left out of the aggregate.
  d.record("composerData:c", "{not json");
  // This key lacks the composerData prefix, so it is ignored even though it has the largest
  // lastUpdatedAt.
  d.record("bubbleId:x", R"({"composerId":"not-a-composer","lastUpdatedAt":9000})");
  // Stored with surrounding whitespace and a newline; the snapshot is expected to carry it without
  // that padding.
  testsupport::putItem(d.db(), CursorComposerCatalog::membershipKey, "  {\"b-newer\":\"p1\"}\n", true);
  auto snapshot = CursorComposerCatalog::loadLiveSnapshot([] { return std::map<std::string, std::string>{{"t", "T"}}; });
  ASSERT_TRUE(snapshot);
  // A missing headers item becomes an empty allComposers list and missing projects become "[]",
  // not nullopt.
  EXPECT_EQ(snapshot->headersJSON, R"({"allComposers":[]})");
  EXPECT_EQ(snapshot->membershipJSON, R"({"b-newer":"p1"})");
  EXPECT_EQ(snapshot->projectsJSON, "[]");
  EXPECT_EQ(snapshot->agentsTitles.at("t"), "T");
  const auto headers = CursorComposerCatalog::parseHeaders(snapshot->composerDataHeadersJSON);
  // The aggregate is newest first by lastUpdatedAt: b-newer (3000) comes before a-older (2000).
  // b-newer's subtitle does not reach its aggregate header, and its missing createdAt stays
  // nullopt.
  EXPECT_EQ(headers, (std::vector<Header>{{"b-newer", "Newer", std::nullopt, std::nullopt, 3000},
                                          {"a-older", "Older", std::nullopt, 1000, 2000}}));
  EXPECT_FALSE(snapshot->isEmpty());
  // Known ids combine both header lists with the sidebar title keys, so "t" counts although no
  // header names it.
  EXPECT_EQ(CursorComposerCatalog::knownComposerIds(*snapshot), (std::set<std::string>{"a-older", "b-newer", "t"}));
}

// Row i has lastUpdatedAt i. The aggregate must keep the newest 1000, from c1001 down to c2, and
// drop c1.
TEST(CursorComposerCatalog, AggregateKeepsTheThousandNewest) {
  CursorData d;
  d.make();
  std::string script = "BEGIN;";
  for (int i = 1; i <= 1001; ++i) {
    script += "INSERT INTO cursorDiskKV VALUES ('composerData:" + std::to_string(i) + "', '{\"composerId\":\"c" +
              std::to_string(i) + "\",\"lastUpdatedAt\":" + std::to_string(i) + "}');";
  }
  testsupport::sqliteExec(d.db(), script + "COMMIT;");
  // The headers item is parsed on its own and is never mixed into the aggregate list.
  testsupport::putItem(d.db(), CursorComposerCatalog::headersKey, R"({"allComposers":[{"composerId":"own"}]})");
  auto snapshot = CursorComposerCatalog::loadLiveSnapshot([] { return std::map<std::string, std::string>{}; });
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(ids(CursorComposerCatalog::parseHeaders(snapshot->headersJSON)), std::vector<std::string>{"own"});
  const auto aggregate = ids(CursorComposerCatalog::parseHeaders(snapshot->composerDataHeadersJSON));
  ASSERT_EQ(aggregate.size(), 1000u);
  EXPECT_EQ(aggregate.front(), "c1001");
  EXPECT_EQ(aggregate.back(), "c2");
}

TEST(CursorComposerCatalog, LockedDatabaseReturnsWithinTheDeadlines) {
  CursorData d;
  d.make();
  testsupport::putItem(d.db(), CursorComposerCatalog::headersKey, R"({"allComposers":[{"composerId":"x1"}]})");
  // Holds a lock on the database so every read the loader attempts fails.
  testsupport::SqliteLock lock(d.db());
  const auto start = std::chrono::steady_clock::now();
  // The 100 ms passed here bounds each wait. The whole call must end well inside 2 s even though
  // several reads each hit the lock.
  auto snapshot = CursorComposerCatalog::loadLiveSnapshot([] { return std::map<std::string, std::string>{}; },
                                                          {std::chrono::milliseconds(100)});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(snapshot, std::nullopt);  // every read took its fallback
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
  // With the lock gone the same database yields a snapshot, which shows the earlier nullopt came
  // from the lock.
  lock.release();
  EXPECT_TRUE(CursorComposerCatalog::loadLiveSnapshot([] { return std::map<std::string, std::string>{}; }));
}

TEST(CursorComposerCatalog, ParseHeadersAndTheNumberRule) {
  const auto parsed = CursorComposerCatalog::parseHeaders(R"({"allComposers":[
    {"composerId":"empty-1","lastUpdatedAt":1},
    {"composerId":"   "},
    {"name":"no id"},
    {"composerId":7},
    {"composerId":"  padded  ","name":"  Fix build ","subtitle":" ","createdAt":1.7e12,"lastUpdatedAt":1700000000000.9},
    {"composerId":"big","createdAt":1e300,"lastUpdatedAt":9223372036854775807},
    {"composerId":"over","createdAt":9223372036854775808,"lastUpdatedAt":-9223372036854775808},
    {"composerId":"text","createdAt":"5","lastUpdatedAt":null},
    {"composerId":"padded"}
  ]})");
  // Entries with an empty, blank, missing or numeric id are dropped, and input order is kept. Ids
  // and names are trimmed and a blank subtitle becomes nullopt. Fractions truncate
  // (1700000000000.9 gives 1700000000000, 1.7e12 gives 1700000000000). Exact INT64_MAX and
  // INT64_MIN stay, while 1e300 and 2^63 become nullopt. String or null times become nullopt, and
  // a duplicate id is kept.
  EXPECT_EQ(parsed, (std::vector<Header>{
                        {"padded", "Fix build", std::nullopt, 1'700'000'000'000, 1'700'000'000'000},
                        {"big", std::nullopt, std::nullopt, std::nullopt, INT64_MAX},
                        {"over", std::nullopt, std::nullopt, std::nullopt, INT64_MIN},
                        {"text", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                        {"padded", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                    }));
  // Anything but an object holding an allComposers array gives an empty result. One non-object
  // element empties the whole list, so the valid abc entry is lost too.
  for (const char* bad : {"", "[]", "{}", R"({"allComposers":{}})", R"({"allComposers":[{"composerId":"abc"},1]})"})
    EXPECT_TRUE(CursorComposerCatalog::parseHeaders(bad).empty()) << bad;
  // Truncation is toward zero (-2.9 gives -2); 2^63 does not fit and gives nullopt.
  EXPECT_EQ(CursorComposerCatalog::int64(Json(-2.9)), -2);
  EXPECT_EQ(CursorComposerCatalog::int64(Json(9223372036854775808.0)), std::nullopt);
}

TEST(CursorComposerCatalog, WorkspacePathsAndProjectMembership) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"uri":{"fsPath":"/a","path":"/p"},"folder":"file:///b"})", "/a"},
      {R"({"uri":{"fsPath":"  ","path":" /p "}})", "/p"},
      {R"({"uri":{},"folder":"file:///Users/me/my%20app/"})", "/Users/me/my app"},
      {R"({"folder":"FILE://localhost/tmp/x?y#z"})", "/tmp/x"},
      {R"({"folder":"file:///a%zz"})", std::nullopt},
      {R"({"folder":"https://example.com/x"})", std::nullopt},
      {R"({"folder":"https://example.com/x","id":" empty-window "})", "__home__"},
      {R"({"id":"empty-window-2"})", std::nullopt},
      {R"("file:///a")", std::nullopt},
  };
  for (const auto& [workspace, path] : cases)
    EXPECT_EQ(CursorComposerCatalog::workspacePath(Json::parse(workspace)), path) << workspace;

  // c3 (empty project) and c4 (numeric project) have no usable project. The padded " c6 " key is
  // kept as written.
  const std::string membership = R"({"c1":" p1 ","c2":"p2","c3":"","c4":5,"c5":"home"," c6 ":"p1"})";
  // In the array form, project ids and membership values match after trimming. The later p1 entry
  // replaces /w/one with /w/1b, and p2's empty workspace gives c2 no path.
  EXPECT_EQ(CursorComposerCatalog::parseProjectPaths(
                membership, R"([{"id":" p1 ","workspace":{"uri":{"fsPath":"/w/one"}}},{"id":"p2","workspace":{}},
                               {"id":"home","workspace":{"id":"empty-window"}},{"id":"p1","workspace":{"folder":"file:///w/1b"}}])"),
            (std::map<std::string, std::string>{{"c1", "/w/1b"}, {" c6 ", "/w/1b"}, {"c5", "__home__"}}));
  // Member names of the object form stand as they are.
  EXPECT_EQ(CursorComposerCatalog::parseProjectPaths(
                membership, R"({" p1 ":{"workspace":{"uri":{"path":"/x"}}},"p2":{"workspace":{"uri":{"path":"/y"}}}})"),
            (std::map<std::string, std::string>{{"c2", "/y"}}));
  // Membership must be an object; "[]" maps nothing.
  EXPECT_TRUE(CursorComposerCatalog::parseProjectPaths("[]", R"({"p2":{"workspace":{"uri":{"path":"/y"}}}})").empty());
  // One non-object element in the projects array empties the whole result.
  EXPECT_TRUE(CursorComposerCatalog::parseProjectPaths(membership, R"([{"id":"p2","workspace":{"uri":{"path":"/y"}}},1])")
                  .empty());
}

TEST(CursorComposerCatalog, TitleRulesAndProjectFolderNames) {
  // After trimming, a title is unusable if it is blank, the (untitled) placeholder, an upper- or
  // lower-case UUID, or the conversation's own id.
  EXPECT_FALSE(CursorComposerCatalog::isUsableCatalogTitle(" (untitled) ", "id-1"));
  EXPECT_FALSE(CursorComposerCatalog::isUsableCatalogTitle("0A1B2C3D-0000-4000-8000-00000000ABCD", "id-1"));
  EXPECT_FALSE(CursorComposerCatalog::isUsableCatalogTitle("id-1", "id-1"));
  EXPECT_FALSE(CursorComposerCatalog::isUsableCatalogTitle(" \n", "id-1"));
  EXPECT_TRUE(CursorComposerCatalog::isUsableCatalogTitle("Fix build", "id-1"));
  // Trims the title and rejects the [object Object] text.
  EXPECT_EQ(CursorComposerCatalog::usableTitle(" [object Object] "), std::nullopt);
  EXPECT_EQ(CursorComposerCatalog::usableTitle(" Fix "), "Fix");

  // Leading and trailing slashes are dropped and separators and underscores become dashes; "/"
  // alone encodes to the empty name.
  EXPECT_EQ(CursorComposerCatalog::encodeProjectDir("/Users/me/my_app/"), "Users-me-my-app");
  EXPECT_EQ(CursorComposerCatalog::encodeProjectDir("/"), "");
  // Roots of any spelling, and a relative path's "..", name no folder below the projects folder.
  for (const char* root : {"//", "///", "//.", "..", "../..", "//.."})
    EXPECT_EQ(CursorComposerCatalog::encodeProjectDir(root), "") << root;
  // Repeated leading slashes collapse, "." and ".." segments are resolved first, and spaces and
  // dots inside names survive.
  EXPECT_EQ(CursorComposerCatalog::encodeProjectDir("//a_b"), "a-b");
  EXPECT_EQ(CursorComposerCatalog::encodeProjectDir("/a/./b/../My App.v2"), "a-My App.v2");
  // A leading tilde expands to the home folder before encoding.
  EXPECT_EQ(CursorComposerCatalog::encodeProjectDir("~/x_y"),
            CursorComposerCatalog::encodeProjectDir(platform::files::homeDir().string() + "/x_y"));

  EXPECT_TRUE(CursorComposerCatalog::isSafeComposerId("0a1b2c3d-0000-4000-8000-00000000abcd"));
  // Rejected: path climbing, the five-character "short", a slash, a dot and the empty string.
  for (const char* id : {"../x", "short", "abc/defgh", "abcdefgh.", ""})
    EXPECT_FALSE(CursorComposerCatalog::isSafeComposerId(id)) << id;
}

// Temporary tree whose transcripts sit at projects/<project>/agent-transcripts/<id>/<id>.jsonl.
struct Projects {
  testsupport::TempDir dir;
  fs::path root() const { return dir.path() / "projects"; }
  fs::path transcript(const std::string& project, const std::string& id, const std::string& content) const {
    return dir.write("projects/" + project + "/agent-transcripts/" + id + "/" + id + ".jsonl", content);
  }
};

// One JSONL line holding a single user text turn; the text goes in unescaped, so it must not need
// JSON escaping.
std::string userTurn(const std::string& text) {
  return R"({"role":"user","message":{"content":[{"type":"text","text":")" + text + R"("}]}})" "\n";
}

// Returns nullptr when the id is missing, so tests can assert absence.
const AgentSession* byId(const std::vector<AgentSession>& v, const std::string& id) {
  for (const auto& s : v)
    if (s.sessionId == id) return &s;
  return nullptr;
}

TEST(CursorComposerCatalog, SessionsFromASnapshot) {
  Projects p;
  const std::string oldMember = "member-old-0001", oldOther = "other-old-00001", home = "home-conv-00001",
                    named = "named-conv-0001", both = "both-texts-0001", scanned = "scanned-conv-01";
  // Forty days back in milliseconds, outside the 30-day window.
  const double old = (kNow - 40 * kDay) * 1000;
  Snapshot s;
  s.headersJSON = Json{{"allComposers",
                        Json::array({
                            {{"composerId", oldMember}, {"name", "Member"}, {"lastUpdatedAt", old}},
                            {{"composerId", oldOther}, {"name", "Other"}, {"lastUpdatedAt", old}},
                            {{"composerId", home}, {"name", "Home chat"}, {"createdAt", 5000}},
                            {{"composerId", named}, {"name", "[object Object]"}, {"lastUpdatedAt", (kNow - 6) * 1000}},
                            {{"composerId", both}, {"name", "Both"}, {"subtitle", "lost"}, {"lastUpdatedAt", (kNow - 8) * 1000}},
                            {{"composerId", scanned}, {"lastUpdatedAt", (kNow - 5) * 1000}},
                            {{"composerId", "../x"}, {"lastUpdatedAt", (kNow - 4) * 1000}},
                            {{"composerId", "no-time-00001"}, {"name", "Never"}},
                        })}}
                      .dump();
  s.composerDataHeadersJSON = Json{{"allComposers", Json::array({{{"composerId", both}, {"name", "Both"},
                                                                  {"lastUpdatedAt", (kNow - 7) * 1000}}})}}
                                  .dump();
  s.membershipJSON = Json{{oldMember, "p1"}, {home, "ph"}}.dump();
  s.projectsJSON = R"([{"id":"p1","workspace":{"uri":{"fsPath":"/Users/me/my_app"}}},{"id":"ph","workspace":{"id":"empty-window"}}])";
  // Sidebar titles override header names and can add conversations that appear in no header.
  s.agentsTitles = {{named, "Sidebar name"}, {"titles-only-001", " From sidebar "}, {"object-only-01", "[object Object]"}};

  // Filed under "empty-window" although it has a folder; found by the scan; "../x" never read.
  p.transcript("empty-window", oldMember, userTurn("member words"));
  p.transcript("unrelated-folder", scanned, userTurn("Scanned title"));
  p.transcript("Users-me-my-app", both, userTurn("both words"));
  // Decoys reachable by a path built from "../x"; the unsafe id must still get no source.
  p.dir.write("projects/empty-window/x.jsonl", userTurn("outside"));
  fs::create_directories(p.root() / "empty-window/x");

  // The last argument is the clock used for conversations that have no timestamp.
  const auto sessions = CursorComposerCatalog::sessions(s, SessionTimeWindow::days30, p.root(), kNow, [] { return kNow; });
  // Outside the window with no project membership, so it is left out.
  EXPECT_EQ(byId(sessions, oldOther), nullptr);
  // A header with no timestamp at all produces no session.
  EXPECT_EQ(byId(sessions, "no-time-00001"), nullptr);
  // A sidebar-only entry whose title is unusable creates nothing.
  EXPECT_EQ(byId(sessions, "object-only-01"), nullptr);

  const AgentSession* member = byId(sessions, oldMember);
  ASSERT_NE(member, nullptr);  // an agents-window project's conversation whatever its age
  EXPECT_EQ(member->cwd, "/Users/me/my_app");
  // The project name is the last component of the membership cwd.
  EXPECT_EQ(member->project, "my_app");
  // Found by scanning, although the folder name does not encode the cwd.
  EXPECT_EQ(member->sourcePath, (p.root() / "empty-window/agent-transcripts" / oldMember / (oldMember + ".jsonl")).string());
  EXPECT_EQ(member->title, "Member");
  EXPECT_EQ(member->snippet, "member words");
  // lastActiveAt is the header milliseconds divided by 1000.
  EXPECT_EQ(member->lastActiveAt, kNow - 40 * kDay);

  const AgentSession* h = byId(sessions, home);
  ASSERT_NE(h, nullptr);
  // Membership in the empty-window project gives Home and no cwd. With only createdAt (5000 ms),
  // both times become 5 s.
  EXPECT_EQ(h->project, "Home");
  EXPECT_EQ(h->cwd, std::nullopt);
  EXPECT_EQ(h->startedAt, 5.0);
  EXPECT_EQ(h->lastActiveAt, 5.0);

  ASSERT_NE(byId(sessions, named), nullptr);
  EXPECT_EQ(byId(sessions, named)->title, "Sidebar name");
  const AgentSession* sidebar = byId(sessions, "titles-only-001");
  ASSERT_NE(sidebar, nullptr);
  EXPECT_EQ(sidebar->title, "From sidebar");
  // It has no timestamp, so it takes the clock value kNow, the newest, and leads the list.
  EXPECT_EQ(sidebar->lastActiveAt, kNow);
  EXPECT_EQ(sessions.front().sessionId, "titles-only-001");

  // The aggregate header replaces the own one whole: its subtitle is gone.
  const AgentSession* b = byId(sessions, both);
  ASSERT_NE(b, nullptr);
  // The aggregate time kNow-7 replaces the own header's kNow-8.
  EXPECT_EQ(b->lastActiveAt, kNow - 7);
  EXPECT_EQ(b->snippet, "both words");
  EXPECT_EQ(b->sourcePath, (p.root() / "Users-me-my-app/agent-transcripts" / both / (both + ".jsonl")).string());

  const AgentSession* sc = byId(sessions, scanned);
  ASSERT_NE(sc, nullptr);
  // No header names it, so the title is the transcript's first user text.
  EXPECT_EQ(sc->title, "Scanned title");
  EXPECT_EQ(sc->sourcePath, (p.root() / "unrelated-folder/agent-transcripts" / scanned / (scanned + ".jsonl")).string());
  const AgentSession* unsafe = byId(sessions, "../x");
  ASSERT_NE(unsafe, nullptr);
  // The unsafe id never enters a path: the title falls back to the id, with no snippet and no
  // source, but a resume command is still built.
  EXPECT_EQ(unsafe->title, "../x");
  EXPECT_EQ(unsafe->snippet, "");
  EXPECT_EQ(unsafe->sourcePath, std::nullopt);
  EXPECT_EQ(unsafe->resumeCommand,
            AgentSession::makeResumeCommand(AgentSession::AgentType::cursor, "../x", std::nullopt));
}

// A working folder that names no project folder never leads the lookup out of the projects folder:
// a transcript laid out one level up is not found.
TEST(CursorComposerCatalog, TranscriptLookupStaysInTheProjectsFolder) {
  Projects p;
  const std::string id = "0b8f5c2e-1111-4222-8333-944455556666";
  fs::create_directories(p.root());
  p.dir.write("agent-transcripts/" + id + "/" + id + ".jsonl", userTurn("outside"));
  // These encode to an empty folder name, so none may resolve to the root's parent, where the
  // decoy sits.
  for (const char* cwd : {"..", "//", "///"})
    EXPECT_EQ(CursorComposerCatalog::transcriptPath(id, std::string(cwd), p.root()), std::nullopt) << cwd;
  const fs::path inside = p.transcript("empty-window", id, userTurn("inside"));
  // With ".." the lookup still scans inside the root and finds the empty-window copy.
  EXPECT_EQ(CursorComposerCatalog::transcriptPath(id, std::string(".."), p.root()), inside.string());
}

namespace aggregate_query_test {

// The aggregate as it first stood: the inner query sorts whole records.
constexpr std::string_view kWholeRecordQuery =
    "SELECT json_object('allComposers', json_group_array(json_object("
    "'composerId', json_extract(value, '$.composerId'), 'name', json_extract(value, '$.name'),"
    "'createdAt', json_extract(value, '$.createdAt'), 'lastUpdatedAt', json_extract(value, '$.lastUpdatedAt'))))"
    " FROM (SELECT value FROM cursorDiskKV WHERE key GLOB 'composerData:*' AND json_valid(value)"
    " ORDER BY CAST(json_extract(value, '$.lastUpdatedAt') AS INTEGER) DESC LIMIT 1000);";

// Builds an SQL string literal by doubling single quotes, because the generated records contain
// apostrophes.
std::string sqlText(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Records with every kind of field value, many equal sort keys, broken and foreign rows.
TEST(CursorComposerCatalog, AggregateGivesTheRowsAndOrderOfTheWholeRecordSort) {
  CursorData d;
  d.make();
  // Fixed seed, so every run generates the same rows.
  std::mt19937 rng(5);
  const auto value = [&] {
    return std::string(testsupport::pickOne(rng, {"null", "true", "false", "1.5", "1700000000000.0", "-0", "12", "\"12\"", "\"it's \\\"q\\\" \\/ \\u00e9\"",
                      "{\"a\":[1,{\"b\":\"/\"}]}", "[1,\"x\"]", "9223372036854775807", "\"Name\"", "\"\\u2028 \\ud83d\\ude00\""}));
  };
  std::string script = "BEGIN;";
  for (int i = 0; i < 2600; ++i) {
    std::string record = "{\"composerId\":\"id-" + std::to_string(i) + "\"";
    if (rng() % 10) record += ",\"name\":" + value();
    if (rng() % 10) record += ",\"createdAt\":" + value();
    // Sort keys mix integers, fractions, numeric strings, null and true, so many rows tie or need
    // casting.
    if (rng() % 5) record += std::string(",\"lastUpdatedAt\":") + testsupport::pickOne(rng, {"5000", "5000.7", "\"7000\"", "null", "true"});
    // Some records get a second lastUpdatedAt key, and both queries must settle the duplicate the
    // same way.
    if (rng() % 3 == 0) record += ",\"lastUpdatedAt\":" + std::to_string(rng() % 4000);
    // Padding of up to 3000 characters makes whole records large.
    record += ",\"conversation\":\"" + std::string(rng() % 3000, 'c') + "\"}";
    // About one record in fifty loses its last two characters and becomes invalid JSON.
    if (rng() % 50 == 0) record.resize(record.size() - 2);
    // About one key in thirty lacks the composerData prefix.
    const std::string key = rng() % 30 ? "composerData:" + std::to_string(i) : "bubbleId:" + std::to_string(i);
    script += "INSERT INTO cursorDiskKV VALUES (" + sqlText(key) + ", " + sqlText(record) + ");";
  }
  testsupport::sqliteExec(d.db(), script + "COMMIT;");
  auto reader = platform::sqlite::Reader::open(d.db());
  ASSERT_TRUE(reader);
  const auto old = reader->value(kWholeRecordQuery);
  // Runs the catalog's own aggregateQuery against the reference kWholeRecordQuery above.
  const auto now = reader->value(CursorComposerCatalog::aggregateQuery);
  ASSERT_TRUE(old && *old && now && *now);
  const auto oldText = platform::sqlite::textOf(**old);
  ASSERT_TRUE(oldText);
  // Byte-identical text is required, so rows with equal sort keys must come out in the same order.
  EXPECT_EQ(platform::sqlite::textOf(**now), oldText);
  EXPECT_EQ(CursorComposerCatalog::parseHeaders(*oldText).size(), 1000u);
}

}  // namespace aggregate_query_test

}  // namespace cursor_composer_catalog_test
