/*
 * Exercises ClaudeSessionSource on temporary homes laid out like Claude Code's projects tree. Each
 * transcript is a .jsonl file inside a folder whose dash-separated name encodes the project path,
 * and the file's mtime gives the session's last activity. ClaudeTree writes files, stamps their
 * times and builds a source whose clock always returns kNow, so window edges land on exact
 * seconds. The tests cover where title, cwd, snippet and model come from, which files are listed,
 * the CLAUDE_CONFIG_DIR root and word search with its scan limit. They also cover how
 * ClaudeTranscriptDiscovery maps folder names back to paths.
 */
#include "core/catalog/claude_session_source.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/file_stat.h"
#include "tests/support/test_support.h"

namespace claude_session_source_test {

namespace fs = std::filesystem;
using flarepost::AgentSession;
using flarepost::ClaudeSessionSource;
using flarepost::ClaudeTranscriptDiscovery;
using flarepost::SessionTimeWindow;
using flarepost::SessionTurn;

// The fixed clock of every source built by ClaudeTree. With kDay, it places a file exactly on, or
// one second past, a window edge.
constexpr double kNow = 1'800'000'000;
constexpr double kDay = 86400;
constexpr const char* kFixture = "claude-code/permission-request/transcripts/5ff30716-21b8-4b47-a703-423c2f58d42b.jsonl";

// Sets access and modification time to whole seconds. An ASSERT failing here returns only from
// this helper, and the test goes on.
void setMtime(const fs::path& p, double sec) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(sec);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Text and cwd are pasted raw into the JSON row, so they must hold no quote or backslash. The
// top-level cwd field is added only when cwd is non-empty.
std::string userLine(const std::string& text, const std::string& cwd = "") {
  std::string line = R"({"type":"user","message":{"role":"user","content":")" + text + R"("})";
  if (!cwd.empty()) line += R"(,"cwd":")" + cwd + R"(")";
  return line + "}\n";
}
// Assistant content is an array of text parts, unlike the plain string of a user row.
std::string assistantLine(const std::string& text) {
  return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" + text +
         R"("}]}})" "\n";
}

struct ClaudeTree {
  testsupport::TempHome home;
  fs::path root() const { return home.home() / ".claude/projects"; }
  fs::path put(const std::string& folder, const std::string& id, const std::string& content, double mtime) const {
    auto p = home.write(".claude/projects/" + folder + "/" + id + ".jsonl", content);
    setMtime(p, mtime);
    return p;
  }
  // maxFiles caps how many transcripts one call scans. The lambda pins "now" to kNow, so days30
  // cuts off at kNow − 30 days.
  ClaudeSessionSource source(int maxFiles = 400) const {
    return ClaudeSessionSource(root(), maxFiles, 400, 40, [] { return kNow; });
  }
};

// The title is the first user prompt in the file's head, and the snippet starts with the latest
// turn from its tail. startedAt is the file's creation time and lastActiveAt its mtime. model
// comes from settings.json beside the projects folder.
TEST(ClaudeSessionSource, RealTranscriptTakesTitleFromTheHeadAndCwdFromItsRows) {
  ClaudeTree t;
  t.home.write(".claude/settings.json", R"({"model":"opus"})");
  const auto path = t.put("-Users-me-proj", "5ff30716-21b8-4b47-a703-423c2f58d42b",
                          testsupport::fixtureText(kFixture), kNow - 60);
  auto sessions = t.source().list(SessionTimeWindow::days30);
  ASSERT_EQ(sessions.size(), 1u);
  const AgentSession& s = sessions[0];
  EXPECT_EQ(s.sessionId, "5ff30716-21b8-4b47-a703-423c2f58d42b");
  EXPECT_EQ(s.cwd, "/Users/me/proj");
  EXPECT_EQ(s.project, "proj");
  // The 256 KiB tail holds no prompt of the user; the head does.
  EXPECT_EQ(s.title, "Please run echo hi and then ask me which option I want.");
  EXPECT_TRUE(s.snippet.starts_with("I ran `echo hi` and it printed `hi`.")) << s.snippet;
  EXPECT_EQ(s.lastActiveAt, kNow - 60);
  EXPECT_EQ(s.startedAt, platform::files::statFile(path)->createdSec);
  EXPECT_EQ(s.sourcePath, path.string());
  EXPECT_EQ(s.model, "opus");
  EXPECT_EQ(s.resumeCommand, AgentSession::makeResumeCommand(AgentSession::AgentType::claude, s.sessionId, s.cwd));
  // A listing leaves recentTurns empty; previewTurns reads the transcript itself.
  EXPECT_TRUE(s.recentTurns.empty());
  EXPECT_FALSE(s.explicitlySubagent);

  auto turns = t.source().previewTurns(s, 10);
  ASSERT_FALSE(turns.empty());
  EXPECT_EQ(turns.back().role, SessionTurn::Role::assistant);

  // Found through words of its head title and of its folder alike.
  EXPECT_EQ(t.source().search("ECHO proj", SessionTimeWindow::days30).size(), 1u);
  EXPECT_TRUE(t.source().search("echo nowhere", SessionTimeWindow::days30).empty());
}

// Claude Code keeps its transcripts and settings in the folder CLAUDE_CONFIG_DIR names (the
// fixture is a transcript it wrote there); ~/.claude then holds none of its sessions.
TEST(ClaudeSessionSource, TheDefaultSourceReadsTheFolderClaudeConfigDirNames) {
  // The stale transcript and the opus settings under ~/.claude show what the default folder would
  // give; with the variable set, neither appears.
  testsupport::TempHome home;
  const fs::path config = home.home() / "claude-config";
  const std::string id = "c6a85bf3-f9d3-479a-be7c-2ac667251c11";
  const fs::path moved = home.write("claude-config/projects/-Users-me-proj/" + id + ".jsonl",
                                    testsupport::fixtureText("claude-code/config-dir/transcripts/" + id + ".jsonl"));
  home.write("claude-config/settings.json", R"({"model":"haiku"})");
  home.write(".claude/projects/-Users-me-old/stale.jsonl", userLine("left in the default folder", "/Users/me/old"));
  home.write(".claude/settings.json", R"({"model":"opus"})");
  auto ids = [](const auto& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s.sessionId);
    return out;
  };
  {
    testsupport::ScopedEnv variable("CLAUDE_CONFIG_DIR", config.string());
    const ClaudeSessionSource source = ClaudeSessionSource::makeDefault();
    EXPECT_EQ(source.projectsRoot(), config / "projects");
    const auto sessions = source.list(SessionTimeWindow::unlimited());
    ASSERT_EQ(ids(sessions), std::vector<std::string>{id});
    EXPECT_EQ(sessions[0].cwd, "/Users/me/proj");
    EXPECT_EQ(sessions[0].title, "Say hello from the moved Claude Code folder.");
    EXPECT_EQ(sessions[0].sourcePath, moved.string());
    EXPECT_EQ(sessions[0].model, "haiku");
    // Discovery follows the same root: only the moved transcript is reported, not the stale one.
    const auto recent = ClaudeTranscriptDiscovery::recentSessions(1e9);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].conversationId, id);
  }
  // Claude Code reads any other value from wherever it starts, "~" and all: no folder of its
  // is known then, and none is guessed, not even the one the value reads as from here.
  testsupport::ScopedCurrentFolder here(home.home());
  // The values are a relative name, a tilde path and an absolute path led by a space. None of them
  // is taken as a root, so every reader comes back empty.
  for (const std::string& value : std::vector<std::string>{"claude-config", "~/claude-config", " " + config.string()}) {
    SCOPED_TRACE(value);
    testsupport::ScopedEnv variable("CLAUDE_CONFIG_DIR", value);
    const ClaudeSessionSource source = ClaudeSessionSource::makeDefault();
    EXPECT_EQ(source.projectsRoot(), std::nullopt);
    EXPECT_TRUE(source.list(SessionTimeWindow::unlimited()).empty());
    EXPECT_TRUE(source.search("hello", SessionTimeWindow::unlimited()).empty());
    EXPECT_EQ(source.defaultModel(), std::nullopt);
    EXPECT_TRUE(ClaudeTranscriptDiscovery::recentSessions(1e9).empty());
  }
}

// Sixty assistant rows push the second user row, and its /from/tail cwd, out of the head. The
// head's cwd still wins, while the snippet ("later") comes from the tail. Results are newest
// first, so the kNow − 10 file is index 0.
TEST(ClaudeSessionSource, CwdFromHeadBeforeTailThenFromTheFolderName) {
  ClaudeTree t;
  std::string both = userLine("first", "/from/head");
  for (int i = 0; i < 60; ++i) both += assistantLine("reply " + std::to_string(i));
  both += userLine("later", "/from/tail");
  t.put("-x", "both", both, kNow - 10);
  t.put("-nonexistent-dir-xyz", "none", userLine("hello"), kNow - 20);
  auto sessions = t.source().list(SessionTimeWindow::unlimited());
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].cwd, "/from/head");
  EXPECT_EQ(sessions[0].title, "first");
  EXPECT_EQ(sessions[0].snippet, "later");
  // No "cwd" anywhere: the folder name rebuilt, though no such folder exists.
  EXPECT_EQ(sessions[1].cwd, "/nonexistent/dir/xyz");
  EXPECT_EQ(sessions[1].project, "xyz");
}

// The window is inclusive: a file exactly 30 days old is listed, one a second older only when
// unlimited. A folder without a leading dash, a file named just ".jsonl" and a directory named
// dir.jsonl are all skipped.
TEST(ClaudeSessionSource, WindowBoundaryFolderRulesAndScanLimit) {
  ClaudeTree t;
  t.put("-p", "edge", userLine("edge"), kNow - 30 * kDay);
  t.put("-p", "old", userLine("alpha only here"), kNow - 30 * kDay - 1);
  t.put("plain", "ignored", userLine("x"), kNow);
  t.put("-p", "", userLine("no id"), kNow);
  fs::create_directories(t.root() / "-p" / "dir.jsonl");
  auto ids = [](const std::vector<AgentSession>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.sessionId);
    return out;
  };
  EXPECT_EQ(ids(t.source().list(SessionTimeWindow::days30)), (std::vector<std::string>{"edge"}));
  EXPECT_EQ(ids(t.source().list(SessionTimeWindow::unlimited())), (std::vector<std::string>{"edge", "old"}));
  // The older file lies beyond the newest file: a search with a limit of one never sees it.
  EXPECT_TRUE(t.source(1).search("alpha", SessionTimeWindow::unlimited()).empty());
  EXPECT_EQ(ids(t.source(2).search("alpha", SessionTimeWindow::unlimited())), (std::vector<std::string>{"old"}));
  // Blank queries list.
  EXPECT_EQ(t.source().search(" \n ", SessionTimeWindow::unlimited()), t.source().list(SessionTimeWindow::unlimited()));

  // The host's discovery reports every folder's transcripts.
  auto recent = ClaudeTranscriptDiscovery::recentSessions(1e9);
  std::vector<std::string> found;
  for (const auto& s : recent) found.push_back(s.conversationId);
  // Here the "plain" folder counts, though list skipped it above.
  EXPECT_NE(std::find(found.begin(), found.end(), "ignored"), found.end());
}

// Words may match different fields: alpha matches the cwd /work/alpha and beta the title. The
// snippet is built around a word found in the turns.
TEST(ClaudeSessionSource, SearchMatchesWordsAcrossFieldsAndSetsTheContext) {
  ClaudeTree t;
  t.put("-p", "s1", userLine("Fix the beta release", "/work/alpha"), kNow - 5);
  t.put("-p", "s2", userLine(std::string(500, 'x') + " needle " + std::string(10, 'y'), "/w"), kNow - 6);
  auto hits = t.source().search("Alpha Beta", SessionTimeWindow::days30);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].sessionId, "s1");
  EXPECT_EQ(hits[0].snippet, "Fix the beta release");  // the first word, alpha, is not in the turns
  // The needle sits over 500 characters into the turn, so the snippet is cut before it and opens
  // with an ellipsis (U+2026).
  auto far = t.source().search("needle", SessionTimeWindow::days30);
  ASSERT_EQ(far.size(), 1u);
  EXPECT_TRUE(far[0].snippet.starts_with("\u2026")) << far[0].snippet;
}

TEST(ClaudeSessionSource, DefaultModelAndPreviewFallback) {
  ClaudeTree t;
  // With no settings file the model is nullopt. The model string is returned verbatim with its
  // spaces; an empty string, a non-string value, a non-object or invalid JSON give nullopt.
  EXPECT_EQ(ClaudeSessionSource::readDefaultModel(), std::nullopt);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"model":""})", std::nullopt},
      {R"({"model":" sonnet "})", " sonnet "},
      {R"({"model":7})", std::nullopt},
      {R"(["model"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [content, model] : cases) {
    t.home.write(".claude/settings.json", content);
    EXPECT_EQ(ClaudeSessionSource::readDefaultModel(), model) << content;
  }

  // With no source path, or a missing file, previewTurns returns the stored turns whole: all 25,
  // not the limit of 10.
  AgentSession s;
  s.recentTurns.assign(25, SessionTurn{SessionTurn::Role::user, "t"});
  EXPECT_EQ(t.source().previewTurns(s, 10).size(), 25u);
  s.sourcePath = (t.root() / "gone.jsonl").string();
  EXPECT_EQ(t.source().previewTurns(s, 10).size(), 25u);
}

// projectPath needs a leading dash and something after it, then turns every dash into a slash:
// "-zz-nope-here" becomes /zz/nope/here. projectPathOfTranscript applies this to the transcript's
// parent folder name.
TEST(ClaudeTranscriptDiscovery, ProjectPathsFromFolderNames) {
  EXPECT_EQ(ClaudeTranscriptDiscovery::projectPath("-"), std::nullopt);
  EXPECT_EQ(ClaudeTranscriptDiscovery::projectPath("abc"), std::nullopt);
  EXPECT_EQ(ClaudeTranscriptDiscovery::projectPath("-zz-nope-here"), "/zz/nope/here");
  EXPECT_EQ(ClaudeTranscriptDiscovery::projectName("-zz-nope-here"), "here");
  EXPECT_EQ(ClaudeTranscriptDiscovery::projectPathOfTranscript("/h/.claude/projects/-zz-nope/x.jsonl"), "/zz/nope");
}

}  // namespace claude_session_source_test
