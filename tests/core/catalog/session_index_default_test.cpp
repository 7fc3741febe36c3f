/*
 * Runs a default SessionIndex over a generated HOME holding Claude Code, Codex and Cursor
 * conversations, some of them real transcripts, and checks the merged result end to end.
 * GeneratedHome writes each transcript with an mtime a set number of seconds before now, plus each
 * agent's settings, a Codex thread table and a Cursor catalog entry. The test then queries the
 * index and compares ids, titles, models, projects and previews, with the mtimes alone fixing the
 * expected newest-first order.
 */
#include "core/catalog/session_index.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "platform/cursor_user_data.h"
#include "tests/support/sqlite_fixture.h"
#include "tests/support/test_support.h"

namespace flarepost {
namespace session_index_default_test {

namespace fs = std::filesystem;

constexpr const char* kClaudeFixture =
    "claude-code/permission-request/transcripts/5ff30716-21b8-4b47-a703-423c2f58d42b.jsonl";
constexpr const char* kClaudeAskFixture =
    "claude-code/ask-user-question/transcripts/453d6a63-bcff-4bb9-8f60-26d441ed3509.jsonl";
constexpr const char* kCodexFixture =
    "codex/permission-request/transcripts/rollout-2026-12-14T08-31-28-01a273ad-9f8b-7762-b8b5-94c0fc5e41d2.jsonl";

// Truncates the seconds to a whole number and sets both access and modification time to it.
void setMtime(const fs::path& p, double sec) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(sec);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The arguments are pasted in unescaped, so they must hold no quote or backslash; the same holds
// for the two builders below.
std::string claudeUser(const std::string& text, const std::string& cwd) {
  return R"({"type":"user","cwd":")" + cwd + R"(","message":{"role":"user","content":")" + text + "\"}}\n";
}

std::string codexRollout(const std::string& id, const std::string& cwd, const std::string& prompt) {
  return R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd + "\"}}\n" +
         R"({"type":"event_msg","payload":{"type":"user_message","message":")" + prompt + "\"}}\n";
}

std::string cursorUser(const std::string& text, const std::string& cwd) {
  return R"({"role":"user","cwd":")" + cwd + R"(","message":{"content":[{"type":"text","text":")" + text + "\"}]}}\n";
}

// A HOME holding Claude Code, Codex and Cursor conversations, the real transcripts among them.
struct GeneratedHome {
  testsupport::TempHome home;
  testsupport::ScopedEnv cursorDir{"SABLE_CURSOR_USER_DATA_DIR", std::nullopt};
  // Wall-clock seconds taken once, after home and cursorDir exist; every put() counts back from
  // this one value.
  const double now = static_cast<double>(std::time(nullptr));

  fs::path put(const std::string& rel, const std::string& content, double agoSec) const {
    auto p = home.write(rel, content);
    setMtime(p, now - agoSec);
    return p;
  }

  GeneratedHome() {
    home.write(".claude/settings.json", R"({"model":"opus"})");
    // Claude ids come from the file stem, as claude:same-time in the expected list shows, so the
    // real fixtures keep their uuid names.
    put(".claude/projects/-Users-me-proj/5ff30716-21b8-4b47-a703-423c2f58d42b.jsonl",
        testsupport::fixtureText(kClaudeFixture), 300);
    put(".claude/projects/-Users-me-proj/453d6a63-bcff-4bb9-8f60-26d441ed3509.jsonl",
        testsupport::fixtureText(kClaudeAskFixture), 100);
    put(".claude/projects/-Users-me-proj/explore-1.jsonl",
        claudeUser("Explore the codebase and list the modules", "/Users/me/proj"), 50);
    // This entry and the Codex and Cursor ones at 400 seconds share one time, which pins the tie
    // order Claude Code, Codex, Cursor.
    put(".claude/projects/-Users-me-other/same-time.jsonl", claudeUser("Tie with Codex", "/Users/me/other"), 400);

    home.write(".codex/config.toml", "model = \"gpt-5\"\n");
    put(std::string(".codex/sessions/2026/12/14/") + fs::path(kCodexFixture).filename().string(),
        testsupport::fixtureText(kCodexFixture), 200);
    put(".codex/sessions/2026/12/14/rollout-2026-12-14T09-00-00-0000aaaa-0000-7000-8000-000000000001.jsonl",
        codexRollout("0000aaaa-0000-7000-8000-000000000001", "/Users/me/other", "Tie with Claude"), 400);
    put(".codex/sessions/2026/12/14/rollout-2026-12-14T09-10-00-0000aaaa-0000-7000-8000-000000000002.jsonl",
        codexRollout("0000aaaa-0000-7000-8000-000000000002", "/Users/me/proj", "Worker task"), 20);
    // The thread row marks conversation 0000aaaa-…-000000000002 as an exec worker, and it is
    // absent from the expected list, as is explore-1.
    testsupport::sqliteExec(home.home() / ".codex/state_5.sqlite",
                            "CREATE TABLE threads (id TEXT, name TEXT, title TEXT, first_user_message TEXT, "
                            "preview TEXT, cwd TEXT, source TEXT, agent_role TEXT, agent_nickname TEXT, extra TEXT);"
                            "INSERT INTO threads (id, source, agent_role) VALUES "
                            "('0000aaaa-0000-7000-8000-000000000002', 'exec', 'worker');");
    home.write(".cursor/cli-config.json", R"({"model":{"modelId":"composer-1"}})");
    put(".cursor/projects/Users-me-proj/agent-transcripts/7d3e2b10-0000-4000-8000-00000000c001/"
        "7d3e2b10-0000-4000-8000-00000000c001.jsonl",
        cursorUser("Tidy the parser", "/Users/me/proj"), 150);
    put(".cursor/projects/Users-me-other/agent-transcripts/7d3e2b10-0000-4000-8000-00000000c002/"
        "7d3e2b10-0000-4000-8000-00000000c002.jsonl",
        cursorUser("Tie as well", "/Users/me/other"), 400);
    // Cursor's own catalog knows one conversation without a transcript.
    const fs::path db = platform::cursorUserDataDir() / "User/globalStorage/state.vscdb";
    // The catalog takes milliseconds: with now at 1,800,000,000 this gives "1799999990000", ten
    // seconds back, which makes the catalog entry the newest session.
    const std::string updated = std::to_string(static_cast<long long>((now - 10) * 1000));
    testsupport::putItem(db, "composer.composerHeaders",
                         R"({"allComposers":[{"composerId":"7d3e2b10-0000-4000-8000-00000000c003","name":"Catalog only",)"
                         R"("createdAt":)" + updated + R"(,"lastUpdatedAt":)" + updated + "}]}");
    // Old enough for no window of 30 days.
    put(".claude/projects/-Users-me-proj/old.jsonl", claudeUser("Long ago", "/Users/me/proj"), 40 * 86400);
  }
};

std::vector<std::string> ids(const std::vector<AgentSession>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.id());
  return out;
}

TEST(SessionIndexDefaults, OneQueryOverAllAgentsNewestFirstWithoutSubagents) {
  GeneratedHome h;
  SessionIndex index;
  const auto sessions = index.sessions(SessionIndex::Query(SessionTimeWindow::days30, ""));
  EXPECT_EQ(ids(sessions), (std::vector<std::string>{
                               "cursor:7d3e2b10-0000-4000-8000-00000000c003",
                               "claude:453d6a63-bcff-4bb9-8f60-26d441ed3509",
                               "cursor:7d3e2b10-0000-4000-8000-00000000c001",
                               "codex:01a273ad-9f8b-7762-b8b5-94c0fc5e41d2",
                               "claude:5ff30716-21b8-4b47-a703-423c2f58d42b",
                               // Equal times: Claude Code, Codex, Cursor.
                               "claude:same-time",
                               "codex:0000aaaa-0000-7000-8000-000000000001",
                               "cursor:7d3e2b10-0000-4000-8000-00000000c002",
                           }));
  EXPECT_EQ(sessions.front().title, "Catalog only");
  // The catalog-only conversation has no transcript, so it has no sourcePath.
  EXPECT_FALSE(sessions.front().sourcePath);
  // The default models, read when the index was made.
  const std::map<AgentSession::AgentType, std::string> models{
      {AgentSession::AgentType::claude, "opus"}, {AgentSession::AgentType::codex, "gpt-5"},
      {AgentSession::AgentType::cursor, "composer-1"}};
  // Only sessions backed by a transcript are held to their agent's default model.
  for (const auto& s : sessions)
    if (s.sourcePath) {
      EXPECT_EQ(s.model, models.at(s.agentType)) << s.id();
    }
  h.home.write(".claude/settings.json", R"({"model":"sonnet"})");
  // The rewritten settings go unseen: the newest Claude session still reports opus.
  EXPECT_EQ(index.sessions(SessionIndex::Query(SessionTimeWindow::days30, "", AgentSession::AgentType::claude))
                .front()
                .model,
            "opus");

  // The unlimited window reaches old.jsonl, and the padded text "  Long " still finds "Long ago".
  EXPECT_EQ(ids(index.sessions(SessionIndex::Query(SessionTimeWindow::unlimited(), "  Long ", AgentSession::AgentType::claude))),
            std::vector<std::string>{"claude:old"});
  // Projects come back distinct and sorted; old.jsonl lies outside this window and would add no
  // new path anyway.
  EXPECT_EQ(index.projects(SessionTimeWindow::days30), (std::vector<std::string>{"/Users/me/other", "/Users/me/proj"}));
  // Previews come from each agent's transcript.
  EXPECT_FALSE(index.previewTurns(sessions[1], AgentSession::previewTurnLimit).empty());
  // sessions[2] is Cursor's c001, whose only turn is the user's prompt.
  EXPECT_EQ(index.previewTurns(sessions[2], AgentSession::previewTurnLimit),
            (std::vector<SessionTurn>{{SessionTurn::Role::user, "Tidy the parser"}}));
}

}  // namespace session_index_default_test
}  // namespace flarepost
