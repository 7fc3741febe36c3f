/*
 * Tests the session source that joins transcripts found under a projects folder with conversations
 * from the catalog snapshot. CursorTree builds a temporary home whose transcripts get chosen
 * modification times. Its source() builds a CursorSessionSource over that tree with a fixed clock
 * and a snapshot supplier. collectFiles finds candidate files and scanTranscripts turns them into
 * sessions. list, search and merge combine those with catalog sessions, and previewTurns and
 * readDefaultModel are checked on their own.
 */
#include "core/catalog/cursor_session_source.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/json_full.h"
#include "tests/support/test_support.h"

namespace cursor_session_source_test {

namespace fs = std::filesystem;
using flarepost::AgentSession;
using flarepost::CursorComposerCatalog;
using flarepost::CursorSessionSource;
using flarepost::SessionTimeWindow;
using flarepost::SessionTurn;
using Json = platform::json::Json;
using Snapshot = CursorComposerCatalog::Snapshot;

// Fixed clock in seconds; transcript mtimes and the 30-day window are measured against it.
constexpr double kNow = 1'800'000'000;
constexpr double kDay = 86400;

// Sets both access and modification time to whole seconds, which the window filter reads.
void setMtime(const fs::path& p, double sec) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(sec);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// An optional cwd is written on the line itself, so the scan can take a folder from the transcript
// text.
std::string userTurn(const std::string& text, const std::string& cwd = "") {
  std::string line = R"({"role":"user","message":{"content":[{"type":"text","text":")" + text + R"("}]})";
  if (!cwd.empty()) line += R"(,"cwd":")" + cwd + R"(")";
  return line + "}\n";
}

struct CursorTree {
  testsupport::TempHome home;
  fs::path root() const { return home.home() / ".cursor/projects"; }
  fs::path put(const std::string& project, const std::string& id, const std::string& content, double mtime) const {
    auto p = home.write(".cursor/projects/" + project + "/agent-transcripts/" + id + "/" + id + ".jsonl", content);
    setMtime(p, mtime);
    return p;
  }
  // maxFiles caps how many transcripts are taken. Passing prefer as false makes list() return only
  // transcripts the catalog does not know, as the merge test shows.
  CursorSessionSource source(std::optional<Snapshot> snapshot = std::nullopt, int maxFiles = 500,
                             bool prefer = true) const {
    // The snapshot is captured by value, and the supplier returns the same one on every call.
    return CursorSessionSource(root(), maxFiles, 400, prefer, [snapshot] { return snapshot; }, [] { return kNow; });
  }
};

// Leaves the aggregate list empty, so the headers argument is the only header source.
Snapshot snapshotOf(const Json& headers, const Json& membership = Json::object(), const Json& projects = Json::array()) {
  Snapshot s;
  s.headersJSON = Json{{"allComposers", headers}}.dump();
  s.composerDataHeadersJSON = std::string(CursorComposerCatalog::emptyHeaderList);
  s.membershipJSON = membership.dump();
  s.projectsJSON = projects.dump();
  return s;
}

std::vector<std::string> ids(const std::vector<AgentSession>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.sessionId);
  return out;
}

TEST(CursorSessionSource, CollectFilesSkipRules) {
  CursorTree t;
  // A missing projects folder gives no files.
  EXPECT_TRUE(t.source().collectFiles(SessionTimeWindow::unlimited()).empty());
  // Skipped folders: hidden ones, var-folders-abc, exactly agent-tools, and names made only of
  // numeric characters in any script. The 12a folder is kept.
  for (const std::string project : {".git", "var-folders-abc", "agent-tools", "123", "\u0663\u0664", "\u00bd\u2167"})
    t.put(project, "skipped-" + std::to_string(project.size()), userTurn("x"), kNow);
  t.put("agent-tools-2", "tools2", userTurn("x"), kNow - 1);
  t.put("Users-me-app", "app", userTurn("x"), kNow - 2);
  // A transcript named subagents is excluded.
  t.put("Users-me-app", "subagents", userTurn("x"), kNow);
  t.put("12a", "mixed", userTurn("x"), kNow - 3);
  // A folder without its jsonl and a loose jsonl beside the folders are not transcripts.
  fs::create_directories(t.root() / "Users-me-app/agent-transcripts/nofile");
  t.home.write(".cursor/projects/Users-me-app/agent-transcripts/loose.jsonl", "{}\n");
  // One second past 30 days is dropped, while exactly 30 days old is kept.
  t.put("Users-me-app", "old", userTurn("x"), kNow - 30 * kDay - 1);
  t.put("Users-me-app", "edge", userTurn("x"), kNow - 30 * kDay);

  std::vector<std::string> found;
  for (const auto& h : t.source().collectFiles(SessionTimeWindow::days30)) found.push_back(h.sessionId);
  // Newest first by mtime.
  EXPECT_EQ(found, (std::vector<std::string>{"tools2", "app", "mixed", "edge"}));
  const auto hits = t.source().collectFiles(SessionTimeWindow::unlimited());
  // The unlimited window adds the old transcript, giving 5.
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[1].encodedProject, "Users-me-app");
  EXPECT_EQ(hits[1].path, (t.root() / "Users-me-app/agent-transcripts/app/app.jsonl").string());
  EXPECT_EQ(hits[1].mtime, kNow - 2);
}

TEST(CursorSessionSource, TranscriptScanFolderAndLimit) {
  CursorTree t;
  const std::string real = testsupport::fixtureText("hand-made/cursor-agent-transcript.jsonl");
  t.put("Users-zz-app", "real", real, kNow - 1);
  // The "-" folder names no path, so the cwd comes from the first line that carries one, past the
  // non-turn line.
  t.put("-", "dash", std::string(R"({"x":1})") + "\n" + userTurn("hint", "/from/line"), kNow - 2);
  // Only an assistant placeholder, so the title falls back to the id.
  t.put("-", "bare", R"x({"role":"assistant","message":{"content":"(untitled)"}})x" "\n", kNow - 3);
  auto sessions = t.source().scanTranscripts(SessionTimeWindow::days30, std::nullopt);
  ASSERT_EQ(ids(sessions), (std::vector<std::string>{"real", "dash", "bare"}));
  // The folder name rebuilt, though no such folder exists.
  EXPECT_EQ(sessions[0].cwd, "/Users/zz/app");
  EXPECT_EQ(sessions[0].project, "app");
  EXPECT_EQ(sessions[0].title, "帮我把登录页改成深色主题");
  EXPECT_FALSE(sessions[0].snippet.empty());
  EXPECT_EQ(sessions[1].cwd, "/from/line");
  EXPECT_EQ(sessions[1].project, "line");
  EXPECT_EQ(sessions[2].cwd, std::nullopt);
  EXPECT_EQ(sessions[2].project, "-");
  EXPECT_EQ(sessions[2].title, "bare");
  EXPECT_FALSE(t.source().previewTurns(sessions[0], 10).empty());

  // A cap of 2 keeps the two newest transcripts.
  EXPECT_EQ(ids(t.source(std::nullopt, 2).list(SessionTimeWindow::days30)), (std::vector<std::string>{"real", "dash"}));
  // Only the third transcript holds "untitled", and search honours the cap too.
  EXPECT_TRUE(t.source(std::nullopt, 2).search("untitled", SessionTimeWindow::days30).empty());
  // Two words anywhere: the turns and the folder name, in any case.
  EXPECT_EQ(ids(t.source().search("HINT -", SessionTimeWindow::days30)), std::vector<std::string>{"dash"});
  EXPECT_EQ(ids(t.source().search("深色 zz", SessionTimeWindow::days30)), std::vector<std::string>{"real"});
  // A blank query lists the same sessions as list().
  EXPECT_EQ(t.source().search(" \t", SessionTimeWindow::days30), t.source().list(SessionTimeWindow::days30));
}

TEST(CursorSessionSource, CatalogAndTranscriptsMerge) {
  CursorTree t;
  const double recent = (kNow - 100) * 1000;
  const auto snap = snapshotOf(
      Json::array({
          {{"composerId", "merged-0001"}, {"name", "Catalog title"}, {"subtitle", "catalog words"},
           {"lastUpdatedAt", recent}, {"createdAt", recent}},
          {{"composerId", "home-00001"}, {"name", "At home"}, {"lastUpdatedAt", recent}},
          {{"composerId", "old-member1"}, {"name", "Old member"}, {"lastUpdatedAt", (kNow - 40 * kDay) * 1000}},
          {{"composerId", "old-other1"}, {"name", "Old other"}, {"lastUpdatedAt", (kNow - 40 * kDay) * 1000}},
          {{"composerId", "uuid-title1"}, {"name", "0A1B2C3D-0000-4000-8000-00000000ABCD"}, {"lastUpdatedAt", recent}},
      }),
      Json{{"home-00001", "h"}, {"old-member1", "p"}},
      Json::array({{{"id", "h"}, {"workspace", {{"id", "empty-window"}}}},
                   {{"id", "p"}, {"workspace", {{"uri", {{"fsPath", "/Users/me/proj"}}}}}}}));
  t.put("Users-me-proj", "merged-0001", userTurn("transcript words"), kNow - 10);
  t.put("empty-window", "home-00001", userTurn("home words", "/somewhere"), kNow - 200);
  t.put("Users-me-proj", "old-other1", userTurn("old words"), kNow - 20);  // known id, catalog left it out
  t.put("Users-me-proj", "uuid-title1", userTurn("Real title"), kNow - 30);
  t.put("Users-me-proj", "alone-0001", userTurn("alone words"), kNow - 40);

  const auto listed = t.source(snap).list(SessionTimeWindow::days30);
  // old-other1 is outside the window in the catalog, and its transcript is held back because the
  // catalog knows the id. old-member1 stays through membership. Order is by the later of catalog
  // and transcript time.
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"merged-0001", "uuid-title1", "alone-0001", "home-00001", "old-member1"}));
  const AgentSession& m = listed[0];
  // Title from the catalog, snippet and the later time kNow-10 from the transcript, startedAt from
  // createdAt, and cwd rebuilt from the transcript's folder name.
  EXPECT_EQ(m.title, "Catalog title");
  EXPECT_EQ(m.snippet, "transcript words");
  EXPECT_EQ(m.lastActiveAt, kNow - 10);
  EXPECT_EQ(m.startedAt, kNow - 100);
  EXPECT_EQ(m.cwd, "/Users/me/proj");
  EXPECT_EQ(m.project, "proj");
  EXPECT_EQ(m.model, std::nullopt);
  // The catalog's UUID-like name is unusable, so the transcript's title wins.
  EXPECT_EQ(listed[1].title, "Real title");
  const AgentSession& home = listed[3];
  EXPECT_EQ(home.project, "Home");
  EXPECT_EQ(home.cwd, std::nullopt);
  // The transcript's /somewhere does not override Home, and its older time leaves the catalog's
  // kNow-100.
  EXPECT_EQ(home.lastActiveAt, kNow - 100);
  EXPECT_EQ(home.resumeCommand,
            AgentSession::makeResumeCommand(AgentSession::AgentType::cursor, "home-00001", std::nullopt));

  // Without the catalog's list the known conversations still keep their transcripts out.
  EXPECT_EQ(ids(t.source(snap, 500, false).list(SessionTimeWindow::days30)), std::vector<std::string>{"alone-0001"});
  // A transcript that matches only by its own words is dropped when the catalog knows it.
  EXPECT_EQ(ids(t.source(snap).search("old", SessionTimeWindow::days30)), std::vector<std::string>{"old-member1"});
  // The catalog filled this snippet from the transcript, so the catalog side matches.
  EXPECT_EQ(ids(t.source(snap).search("home words", SessionTimeWindow::days30)), std::vector<std::string>{"home-00001"});
  // Only the catalog side matches: its snippet stays.
  auto catalogOnly = t.source(snap).search("catalog merged", SessionTimeWindow::days30);
  ASSERT_EQ(ids(catalogOnly), std::vector<std::string>{"merged-0001"});
  EXPECT_EQ(catalogOnly[0].snippet, "catalog words");
  // Both sides match: the transcript's match context wins.
  auto both = t.source(snap).search("words merged", SessionTimeWindow::days30);
  ASSERT_EQ(ids(both), std::vector<std::string>{"merged-0001"});
  EXPECT_EQ(both[0].snippet, "transcript words");
  EXPECT_EQ(ids(t.source(snap).search("words", SessionTimeWindow::days30)),
            (std::vector<std::string>{"merged-0001", "alone-0001", "home-00001"}));
}

// list() lists the projects folder once for the catalog and the scan: the catalog still
// finds transcripts in folders the scan passes over, the first folder in sorted order,
// and the scan takes a cwd from lines the catalog already read.
TEST(CursorSessionSource, OneListingServesCatalogAndScan) {
  CursorTree t;
  const double recent = (kNow - 100) * 1000;
  const auto snap = snapshotOf(Json::array({
      {{"composerId", "tooled-0001"}, {"name", "Tooled"}, {"lastUpdatedAt", recent}},
      {{"composerId", "dashed-0001"}, {"name", "Dashed"}, {"lastUpdatedAt", recent - 1000}},
  }));
  t.put(".hidden", "tooled-0001", userTurn("hidden words"), kNow - 10);
  t.put("agent-tools", "tooled-0001", userTurn("tool words"), kNow - 10);
  t.put("zz-later", "tooled-0001", userTurn("later words"), kNow - 10);
  t.put("-", "dashed-0001", std::string(R"({"x":1})") + "\n" + userTurn("dash words", "/w/dash-proj"), kNow - 20);

  CursorComposerCatalog::TranscriptSummaries none;
  const auto alone = CursorComposerCatalog::sessions(snap, SessionTimeWindow::days30, t.root(), kNow,
                                                     [] { return kNow; }, &none);
  const auto listed = t.source(snap).list(SessionTimeWindow::days30);
  ASSERT_EQ(ids(listed), (std::vector<std::string>{"tooled-0001", "dashed-0001"}));
  auto byId = [](const std::vector<AgentSession>& v, const std::string& id) {
    return *std::find_if(v.begin(), v.end(), [&](const AgentSession& s) { return s.sessionId == id; });
  };
  const AgentSession tooled = byId(listed, "tooled-0001");
  // The agent-tools copy is expected, not the .hidden one, though .hidden sorts first.
  EXPECT_EQ(tooled.sourcePath, (t.root() / "agent-tools/agent-transcripts/tooled-0001/tooled-0001.jsonl").string());
  EXPECT_EQ(tooled.sourcePath, byId(alone, "tooled-0001").sourcePath);
  EXPECT_EQ(tooled.snippet, "later words");  // the scan's own transcript of the conversation
  const AgentSession dashed = byId(listed, "dashed-0001");
  // The cwd comes from the transcript line in the "-" folder.
  EXPECT_EQ(dashed.cwd, "/w/dash-proj");
  EXPECT_EQ(dashed.project, "dash-proj");
  EXPECT_EQ(dashed.snippet, "dash words");
}

TEST(CursorSessionSource, MergeRules) {
  AgentSession h;
  h.sessionId = "c1";
  h.agentType = AgentSession::AgentType::cursor;
  h.title = "(untitled)";
  h.snippet = "catalog";
  h.lastActiveAt = 100;
  AgentSession t = h;
  t.title = "  Transcript title ";
  t.snippet = "";
  t.cwd = "/a/b";
  t.project = "b-from-transcript";
  t.lastActiveAt = 100;
  t.startedAt = 5;
  t.sourcePath = "/t.jsonl";
  t.model = "m";
  AgentSession other = t;
  other.sessionId = "c2";
  // The third argument names ids held back from the transcript side, so c2 never appears.
  auto merged = CursorSessionSource::merge({h}, {t, other}, {"c2"});
  ASSERT_EQ(merged.size(), 1u);
  // The trimmed transcript title replaces the catalog's placeholder.
  EXPECT_EQ(merged[0].title, "Transcript title");
  // An empty transcript snippet leaves the catalog's snippet.
  EXPECT_EQ(merged[0].snippet, "catalog");
  EXPECT_EQ(merged[0].cwd, "/a/b");
  // The project is rebuilt from the cwd's last component, not taken from the transcript's project
  // field.
  EXPECT_EQ(merged[0].project, "b");
  EXPECT_EQ(merged[0].startedAt, 5.0);
  EXPECT_EQ(merged[0].sourcePath, "/t.jsonl");
  EXPECT_EQ(merged[0].model, "m");
  // The same conversation under a second folder merges again.
  AgentSession later = t;
  later.lastActiveAt = 300;
  later.snippet = "second";
  merged = CursorSessionSource::merge({h}, {t, later}, {});
  ASSERT_EQ(merged.size(), 1u);
  // The later copy raises lastActiveAt to 300 and brings its own non-empty snippet.
  EXPECT_EQ(merged[0].lastActiveAt, 300);
  EXPECT_EQ(merged[0].snippet, "second");
}

TEST(CursorSessionSource, DefaultModelAndPreviewFallback) {
  CursorTree t;
  // No config file yet, so there is no default model.
  EXPECT_EQ(CursorSessionSource::readDefaultModel(), std::nullopt);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"selectedModel":{"modelId":""},"model":{"modelId":"gpt-5"}})", "gpt-5"},
      {R"({"selectedModel":{"modelId":"sonnet"},"model":{"modelId":"gpt-5"}})", "sonnet"},
      {R"({"selectedModel":"x","model":{"modelId":7}})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& [content, model] : cases) {
    t.home.write(".cursor/cli-config.json", content);
    EXPECT_EQ(CursorSessionSource::readDefaultModel(), model) << content;
  }
  t.home.write(".cursor/cli-config.json", cases[0].first);
  t.put("Users-me-app", "withmodel", userTurn("x"), kNow);
  // Sessions without a model of their own take the configured default.
  EXPECT_EQ(t.source().list(SessionTimeWindow::days30).at(0).model, "gpt-5");

  AgentSession s;
  s.recentTurns.assign(12, SessionTurn{SessionTurn::Role::assistant, "t"});
  s.sourcePath = (t.root() / "deleted.jsonl").string();
  // The source file is missing, so previewTurns returns the stored recentTurns, all 12 despite the
  // limit of 10.
  EXPECT_EQ(t.source().previewTurns(s, 10).size(), 12u);
}

}  // namespace cursor_session_source_test
