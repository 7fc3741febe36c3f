/*
 * Exercises CodexSessionSource on a temporary ~/.codex holding rollout-*.jsonl transcripts under
 * sessions and archived_sessions. A SQLite threads table may also be present, and its rows can
 * name a thread, give its folder or mark it a sub-agent. CodexTree writes transcripts with chosen
 * mtimes, creates that table and inserts rows, and its source() pins the clock to kNow. The tests
 * cover which file names yield sessions and when a row replaces reading the transcript. They also
 * cover the fallback when the database cannot be read, the catalog loader, a row's title and
 * sub-agent rules, and reading the default model from config.toml.
 */
#include "core/catalog/codex_session_source.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "tests/support/sqlite_fixture.h"
#include "tests/support/test_support.h"

namespace codex_session_source_test {

namespace fs = std::filesystem;
using flarepost::AgentSession;
using flarepost::CodexSessionSource;
using flarepost::CodexThreadCatalog;
using flarepost::CodexThreadMetadata;
using flarepost::SessionTimeWindow;

constexpr double kNow = 1'800'000'000;
constexpr double kDay = 86400;
constexpr const char* kFixture =
    "codex/permission-request/transcripts/rollout-2026-12-14T08-31-28-01a273ad-9f8b-7762-b8b5-94c0fc5e41d2.jsonl";
// The id the source is expected to take from the fixture's file name.
constexpr const char* kFixtureId = "01a273ad-9f8b-7762-b8b5-94c0fc5e41d2";

void setMtime(const fs::path& p, double sec) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(sec);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Builds a user_message event row; text is pasted raw into the JSON, so it must hold no quote or
// backslash.
std::string userMessage(const std::string& text) {
  return R"({"type":"event_msg","payload":{"type":"user_message","message":")" + text + R"("}})" "\n";
}

struct CodexTree {
  testsupport::TempHome home;
  fs::path codex() const { return home.home() / ".codex"; }
  fs::path db() const { return codex() / "state_5.sqlite"; }
  fs::path put(const std::string& rel, const std::string& content, double mtime) const {
    auto p = home.write(".codex/" + rel, content);
    setMtime(p, mtime);
    return p;
  }
  // Every column is TEXT, and extra is never filled by row(), so it stays NULL.
  void makeThreads() const {
    fs::create_directories(codex());
    testsupport::sqliteExec(db(),
                            "CREATE TABLE threads (id TEXT, name TEXT, title TEXT, first_user_message TEXT, "
                            "preview TEXT, cwd TEXT, source TEXT, agent_role TEXT, agent_nickname TEXT, extra TEXT);");
  }
  // Values are SQL literals.
  void row(const std::string& values) const {
    // The values fill the nine listed columns in order, from id to agent_nickname.
    testsupport::sqliteExec(db(), "INSERT INTO threads (id, name, title, first_user_message, preview, cwd, source, "
                                  "agent_role, agent_nickname) VALUES (" + values + ");");
  }
  CodexSessionSource source(int maxFiles = 400) const {
    // Both roots sit under the temporary home, so the real ~/.codex is never read, and the clock
    // always returns kNow.
    return CodexSessionSource(codex() / "sessions", codex() / "archived_sessions", maxFiles, 400, {},
                              [] { return kNow; });
  }
};

std::vector<std::string> ids(const std::vector<AgentSession>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.sessionId);
  return out;
}

// With no threads table, the id comes from the file name, while title and cwd come from the
// transcript. Search is case-insensitive and needs every word.
TEST(CodexSessionSource, RealRolloutWithoutThreadRow) {
  CodexTree t;
  t.put(std::string("sessions/2026/12/14/") + fs::path(kFixture).filename().string(),
        testsupport::fixtureText(kFixture), kNow - 100);
  auto sessions = t.source().list(SessionTimeWindow::days30);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].sessionId, kFixtureId);
  EXPECT_EQ(sessions[0].cwd, "/Users/me/proj");
  EXPECT_EQ(sessions[0].project, "proj");
  EXPECT_EQ(sessions[0].title, "Please run echo hi and then ask me which option I want.");
  EXPECT_EQ(sessions[0].lastActiveAt, kNow - 100);
  EXPECT_FALSE(t.source().previewTurns(sessions[0], 10).empty());
  EXPECT_EQ(ids(t.source().search("OPTION echo", SessionTimeWindow::days30)), std::vector<std::string>{kFixtureId});
}

// A session needs a name of the form rollout-<part>-<id>.jsonl. rollout-alpha has no id,
// rollout-alpha- an empty one, .json the wrong extension, and the .hidden folder is skipped. The
// window keeps a file exactly 30 days old but not one a second older.
TEST(CodexSessionSource, NamesRootsAndWindow) {
  CodexTree t;
  t.put("sessions/a/rollout-alpha-beta.jsonl", userMessage("one"), kNow - 30 * kDay);
  t.put("sessions/a/rollout-alpha.jsonl", userMessage("x"), kNow);
  t.put("sessions/a/rollout-alpha-.jsonl", userMessage("x"), kNow);
  t.put("sessions/a/rollout-alpha-gamma.json", userMessage("x"), kNow);
  t.put("sessions/.hidden/rollout-h-hidden.jsonl", userMessage("x"), kNow);
  t.put("archived_sessions/rollout-x-beta.jsonl", userMessage("two"), kNow - 30 * kDay);
  t.put("archived_sessions/rollout-x-old.jsonl", userMessage("old"), kNow - 30 * kDay - 1);
  // Same id in both folders: two sessions, the live one first at equal times.
  auto listed = t.source().list(SessionTimeWindow::days30);
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"beta", "beta"}));
  EXPECT_EQ(listed[0].title, "one");
  EXPECT_EQ(ids(t.source().list(SessionTimeWindow::unlimited())), (std::vector<std::string>{"beta", "beta", "old"}));
}

// The rows mark sub1 to sub3 as sub-agents, through source, agent_role and agent_nickname in turn,
// so they are left out. fast's blank name gives way to its title, and its empty role and nickname
// do not mark it.
TEST(CodexSessionSource, ThreadRowsDecideTitlesSubAgentsAndTheFastPath) {
  CodexTree t;
  t.makeThreads();
  t.put("sessions/rollout-a-sub1.jsonl", userMessage("sub"), kNow - 1);
  t.put("sessions/rollout-a-sub2.jsonl", userMessage("sub"), kNow - 2);
  t.put("sessions/rollout-a-sub3.jsonl", userMessage("sub"), kNow - 3);
  t.put("sessions/rollout-a-fast.jsonl", userMessage("from the transcript"), kNow - 4);
  t.put("sessions/rollout-a-prev.jsonl", userMessage("transcript snippet"), kNow - 5);
  t.put("sessions/rollout-a-plain.jsonl", userMessage("plain words"), kNow - 6);
  t.row("'sub1', NULL, 'explore', NULL, NULL, '/w', 'SubAgent', NULL, NULL");
  t.row("'sub2', NULL, 't', NULL, NULL, '/w', 'cli', 'reviewer', NULL");
  t.row("'sub3', NULL, 't', NULL, NULL, '/w', 'cli', NULL, 'Ada'");
  t.row("'fast', '   ', 'Fix build', NULL, NULL, '/Users/me/app', 'cli', '', ''");
  t.row("'prev', NULL, 'Row title', 'first message', '', NULL, 'vscode', NULL, NULL");

  auto listed = t.source().list(SessionTimeWindow::days30);
  // Newest first; the three newer sub-agent files are absent.
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"fast", "prev", "plain"}));
  // The row names the thread and its folder: the transcript is not read, so its text
  // reaches neither title nor snippet.
  EXPECT_EQ(listed[0].title, "Fix build");
  EXPECT_EQ(listed[0].snippet, "");
  EXPECT_EQ(listed[0].cwd, "/Users/me/app");
  EXPECT_EQ(listed[0].project, "app");
  // An empty preview falls through to the transcript, not to the first message.
  EXPECT_EQ(listed[1].title, "Row title");
  EXPECT_EQ(listed[1].snippet, "transcript snippet");
  EXPECT_EQ(listed[1].cwd, std::nullopt);
  EXPECT_EQ(listed[2].title, "plain words");

  // A search reads the transcript, and sub-agents stay out.
  EXPECT_EQ(ids(t.source().search("transcript", SessionTimeWindow::days30)),
            (std::vector<std::string>{"fast", "prev"}));
  EXPECT_TRUE(t.source().search("sub", SessionTimeWindow::days30).empty());
  // A skipped file still counts against the limit.
  EXPECT_TRUE(t.source(1).list(SessionTimeWindow::days30).empty());

  // An unreadable table: every file from its transcript, sub-agents included.
  fs::remove(t.db());
  t.home.write(".codex/state_5.sqlite", "not a database at all, just text");
  // The text file cannot be opened as a database, so no row applies and all six files come from
  // transcripts, sub-agents included.
  EXPECT_EQ(t.source().list(SessionTimeWindow::days30).size(), 6u);
}

// An empty file takes its id as title and has no cwd or project, while a file with rows but no
// user turn is titled "(untitled)". A cwd is looked for only near the top: a turn_context payload
// on row 5 is found, a bare cwd on row 41 is not.
TEST(CodexSessionSource, TranscriptEdgeCases) {
  CodexTree t;
  t.put("sessions/rollout-a-empty.jsonl", "", kNow - 1);
  t.put("sessions/rollout-a-noturn.jsonl", R"({"type":"session_meta","payload":{"id":"x"}})" "\n", kNow - 2);
  std::string late;
  for (int i = 0; i < 40; ++i) late += R"({"type":"x"})" "\n";
  late += R"({"cwd":"/late"})" "\n";
  t.put("sessions/rollout-a-late.jsonl", late, kNow - 3);
  std::string fifth;
  for (int i = 0; i < 4; ++i) fifth += R"({"type":"x"})" "\n";
  fifth += R"({"type":"turn_context","payload":{"cwd":"/fifth"}})" "\n";
  t.put("sessions/rollout-a-fifth.jsonl", fifth, kNow - 4);
  auto listed = t.source().list(SessionTimeWindow::days30);
  ASSERT_EQ(ids(listed), (std::vector<std::string>{"empty", "noturn", "late", "fifth"}));
  EXPECT_EQ(listed[0].title, "empty");
  EXPECT_EQ(listed[0].cwd, std::nullopt);
  EXPECT_EQ(listed[0].project, std::nullopt);
  EXPECT_EQ(listed[1].title, "(untitled)");
  EXPECT_EQ(listed[2].cwd, std::nullopt);
  EXPECT_EQ(listed[3].cwd, "/fifth");
}

// A missing database yields no rows. A later row with the same id replaces the earlier one
// ("second" wins). One row with a NULL source, or with an id stored as a blob, makes the whole
// load return nothing.
TEST(CodexThreadCatalog, LoadsRowsAndFailsWhole) {
  CodexTree t;
  EXPECT_TRUE(CodexThreadCatalog::load(t.db()).empty());
  t.makeThreads();
  t.row("'a', 'first', NULL, NULL, NULL, NULL, 'cli', NULL, NULL");
  t.row("'b', NULL, NULL, 'hi', 'p', '/w', 'exec', NULL, NULL");
  t.row("'a', 'second', NULL, NULL, NULL, NULL, 'cli', NULL, NULL");
  auto rows = CodexThreadCatalog::load(t.db());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["a"].name, "second");
  EXPECT_EQ(rows["b"], (CodexThreadMetadata{"b", std::nullopt, std::nullopt, "hi", "p", "/w", "exec", std::nullopt,
                                            std::nullopt}));
  t.row("'c', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL");
  EXPECT_TRUE(CodexThreadCatalog::load(t.db()).empty());
  testsupport::sqliteExec(t.db(), "DELETE FROM threads WHERE id = 'c';");
  t.row("X'61', NULL, NULL, NULL, NULL, NULL, 'cli', NULL, NULL");  // an id that is no text
  EXPECT_TRUE(CodexThreadCatalog::load(t.db()).empty());
}

// displayTitle takes the trimmed title, passing over a blank name, then falls back to the first
// user message. A row with only a blank preview has none. isSubagent is true for source values
// such as SubAgent, x_SUB_AGENT and subagent_review, and for any non-empty nickname, even a blank
// one, but not for empty role and nickname strings.
TEST(CodexThreadMetadata, DisplayTitleAndSubAgent) {
  CodexThreadMetadata m{"id", "   ", " Fix build \n", "first", "preview", std::nullopt, "cli", std::nullopt, std::nullopt};
  EXPECT_EQ(m.displayTitle(), "Fix build");
  m.title.reset();
  EXPECT_EQ(m.displayTitle(), "first");
  m = {"id", std::nullopt, std::nullopt, std::nullopt, " ", std::nullopt, "cli", "", ""};
  EXPECT_EQ(m.displayTitle(), std::nullopt);
  EXPECT_FALSE(m.isSubagent());
  for (const char* source : {"SubAgent", "x_SUB_AGENT", "subagent_review"}) {
    m.source = source;
    EXPECT_TRUE(m.isSubagent()) << source;
  }
  m.source = "cli";
  m.agentNickname = " ";
  EXPECT_TRUE(m.isSubagent());
}

TEST(CodexSessionSource, DefaultModelAboveTheFirstTable) {
  CodexTree t;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"model = \"gpt-5\"  # note\n", "gpt-5"},
      {"  model=\"\"\nmodel = \"o4\"\n", "o4"},
      {"[profiles.x]\nmodel = \"gpt-5\"\n", std::nullopt},
      {"model_provider = \"x\"\nmodel = 'single'\n", std::nullopt},
      {"\tmodel\t=\t\"tabbed\"\r\n", "tabbed"},
      {"model = \"a\xff\"\n", std::nullopt},
  };
  // No config.toml gives nullopt. Only a double-quoted top-level model line before the first
  // [table] counts: a trailing comment is dropped, and an empty value defers to a later line. A
  // single-quoted value is rejected, and so is a value holding a byte that is not valid UTF-8.
  // Tabs and a CRLF ending are accepted.
  EXPECT_EQ(CodexSessionSource::readDefaultModel(), std::nullopt);
  for (const auto& [content, model] : cases) {
    t.home.write(".codex/config.toml", content);
    EXPECT_EQ(CodexSessionSource::readDefaultModel(), model) << content;
  }
}

}  // namespace codex_session_source_test
