/*
 * Tests the static helpers of CodexTranscriptDiscovery over a temporary home. They cover taking a
 * session id from a rollout file name and placing the sessions and archived_sessions roots under
 * CODEX_HOME. They also cover finding a transcript by id across both roots and listing transcripts
 * changed within a number of seconds before a given time. CodexTree creates placeholder transcript
 * files, and setMtime stamps them with nanosecond times so cutoff edges can be hit exactly.
 */
#include "core/catalog/codex_transcript_discovery.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>

#include "tests/support/test_support.h"

namespace codex_transcript_discovery_test {

namespace fs = std::filesystem;
using flarepost::CodexTranscriptDiscovery;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr const char* kUuid = "019a2b3c-4d5e-7f60-8a9b-0c1d2e3f4a5b";

TEST(CodexTranscriptDiscovery, SessionIdFromTheFileName) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {std::string("rollout-2025-11-02T10-11-12-") + kUuid + ".jsonl", kUuid},
      {"rollout-2025-11-02T10-11-12-019A2B3C-4D5E-7F60-8A9B-0C1D2E3F4A5B.jsonl", "019A2B3C-4D5E-7F60-8A9B-0C1D2E3F4A5B"},
      {std::string("rollout-x") + kUuid + ".jsonl", kUuid},  // the UUID need not follow a dash
      {"rollout-alpha-beta.jsonl", "beta"},
      {"rollout-alpha.jsonl", std::nullopt},
      {"rollout-alpha-.jsonl", std::nullopt},
      {"rollout-alpha-beta.json", std::nullopt},
      {"Rollout-alpha-beta.jsonl", std::nullopt},
      {"rollout-.jsonl", std::nullopt},
      {"rollout-a-b-c.jsonl", "c"},
  };
  // The id is the text after the last dash ("rollout-a-b-c" gives "c"), or a trailing UUID kept in
  // its original case. The "rollout-" prefix is case-sensitive, the extension must be .jsonl, and
  // an empty id gives nullopt.
  for (const auto& [name, id] : cases) EXPECT_EQ(CodexTranscriptDiscovery::sessionId(name), id) << name;
}

struct CodexTree {
  testsupport::TempHome home;
  fs::path sessions() const { return home.home() / ".codex/sessions"; }
  fs::path archived() const { return home.home() / ".codex/archived_sessions"; }
  // Creates the parent folders, then writes "{}\n" through the home helper, which takes a path
  // relative to the home; returns the absolute path.
  fs::path file(const fs::path& p) const {
    fs::create_directories(p.parent_path());
    home.write(fs::relative(p, home.home()).string(), "{}\n");
    return p;
  }
};

// The sessions root sits under ~/.codex here, and once CODEX_HOME is set, the archived root sits
// under its value instead.
TEST(CodexTranscriptDiscovery, RootsFollowCodexHome) {
  CodexTree t;
  EXPECT_EQ(CodexTranscriptDiscovery::sessionsRoot(), t.sessions());
  testsupport::ScopedEnv env("CODEX_HOME", (t.home.home() / "elsewhere").string());
  EXPECT_EQ(CodexTranscriptDiscovery::archivedRoot(), t.home.home() / "elsewhere/archived_sessions");
}

// An exact id match wins over a name that only contains the id, in either root. When both roots
// hold an exact match, the live file is returned. Hidden folders, dot-files and an empty id yield
// nothing.
TEST(CodexTranscriptDiscovery, DiscoverSessionFile) {
  CodexTree t;
  const std::string id = kUuid;
  const fs::path live = t.file(t.sessions() / "2025/11/02" / ("rollout-2025-11-02T10-00-00-" + id + ".jsonl"));
  t.file(t.archived() / "2025/10/01" / ("rollout-2025-10-01T10-00-00-" + id + ".jsonl"));
  t.file(t.sessions() / ".hidden" / "rollout-a-hiddenid.jsonl");
  t.file(t.sessions() / "2025/11/03" / ".rollout-a-dotted.jsonl");
  // Only contains "beta" (its id is "betamax"); the exact match in the archive wins.
  t.file(t.sessions() / "2025/11/04" / "rollout-x-betamax.jsonl");
  const fs::path exactArchived = t.file(t.archived() / "2024/01/01" / "rollout-x-beta.jsonl");
  const fs::path onlyContaining = t.file(t.sessions() / "2025/11/05" / "rollout-x-gammaray.jsonl");
  t.file(t.sessions() / "2025/11/06" / "rollout-x-gammaray2.jsonl");

  EXPECT_EQ(CodexTranscriptDiscovery::discoverSessionFile(id), live.string());
  EXPECT_EQ(CodexTranscriptDiscovery::discoverSessionFile("beta"), exactArchived.string());
  // No exact match: the newest name that contains the id, whatever the listing order.
  EXPECT_EQ(CodexTranscriptDiscovery::discoverSessionFile("gamma"),
            (t.sessions() / "2025/11/06" / "rollout-x-gammaray2.jsonl").string());
  EXPECT_EQ(CodexTranscriptDiscovery::discoverSessionFile("gammaray"), onlyContaining.string());
  EXPECT_EQ(CodexTranscriptDiscovery::discoverSessionFile(""), std::nullopt);
  EXPECT_EQ(CodexTranscriptDiscovery::discoverSessionFile("hiddenid"), std::nullopt);
  EXPECT_EQ(CodexTranscriptDiscovery::discoverSessionFile("dotted"), std::nullopt);
  EXPECT_EQ(CodexTranscriptDiscovery::discoverSessionFile("absent"), std::nullopt);
}

TEST(CodexTranscriptDiscovery, NothingWithoutTheFolders) {
  CodexTree t;
  EXPECT_EQ(CodexTranscriptDiscovery::discoverSessionFile("x"), std::nullopt);
  EXPECT_TRUE(CodexTranscriptDiscovery::recentSessions(1e9).empty());
}

void setMtime(const fs::path& p, system_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // Splits nanoseconds since the epoch into whole seconds and a remainder, once for access time
  // and once for modification time.
  timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Files at exactly now − 600 are kept and one at now − 601 is not, with results newest first. The
// two files stamped now − 300 come back as same1 then same2. rollout-noid has no id and .g is
// hidden, so both are skipped despite being newest.
TEST(CodexTranscriptDiscovery, RecentSessionsNewestFirstFromTheCutoffOn) {
  CodexTree t;
  const system_clock::time_point now = system_clock::time_point(seconds(1'800'000'000));
  const fs::path atCutoff = t.file(t.sessions() / "a" / "rollout-x-cut.jsonl");
  const fs::path newer = t.file(t.archived() / "b" / "rollout-x-new.jsonl");
  const fs::path older = t.file(t.sessions() / "c" / "rollout-x-old.jsonl");
  const fs::path sameA = t.file(t.sessions() / "d" / "rollout-x-same1.jsonl");
  const fs::path sameB = t.file(t.archived() / "e" / "rollout-x-same2.jsonl");
  const fs::path noId = t.file(t.sessions() / "f" / "rollout-noid.jsonl");
  const fs::path hidden = t.file(t.sessions() / ".g" / "rollout-x-hidden.jsonl");
  setMtime(atCutoff, now - seconds(600));
  setMtime(newer, now - seconds(10));
  setMtime(older, now - seconds(601));
  setMtime(sameA, now - seconds(300));
  setMtime(sameB, now - seconds(300));
  setMtime(noId, now);
  setMtime(hidden, now);

  auto recent = CodexTranscriptDiscovery::recentSessions(600, now);
  std::vector<std::string> ids;
  for (const auto& s : recent) ids.push_back(s.conversationId);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "same1", "same2", "cut"}));
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent[0], (CodexTranscriptDiscovery::Session{"new", newer.string(), now - seconds(10)}));

  // A NaN span keeps nothing, while an infinite one keeps every file with an id, the older one
  // included: 5 sessions.
  EXPECT_TRUE(CodexTranscriptDiscovery::recentSessions(std::nan(""), now).empty());
  EXPECT_EQ(CodexTranscriptDiscovery::recentSessions(INFINITY, now).size(), 5u);
}

}  // namespace codex_transcript_discovery_test
