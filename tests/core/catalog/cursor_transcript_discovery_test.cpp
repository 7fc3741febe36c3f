/*
 * Checks Cursor transcript discovery against a temporary HOME: which project and conversation
 * folders recentSessions skips, where its time window ends, how it orders equal and unequal times,
 * and how projectName turns a folder name into a project name while asking the decoder once per
 * name.
 */
#include "core/catalog/cursor_transcript_discovery.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "tests/support/test_support.h"

namespace cursor_transcript_discovery_test {

namespace fs = std::filesystem;
using flarepost::CursorTranscriptDiscovery;
using std::chrono::seconds;
using std::chrono::system_clock;

// A fixed instant, so every mtime below sits a known number of seconds from the window's end
// whatever the clock says.
const system_clock::time_point kNow{seconds(1'800'000'000)};

// Sets access and modification time to whole seconds; a failing ASSERT here only leaves this
// helper, and the calling test carries on.
void setMtime(const fs::path& p, system_clock::time_point at) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = system_clock::to_time_t(at);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(CursorTranscriptDiscovery, SkipRulesBoundaryAndOrder) {
  testsupport::TempHome home;
  // Writes each transcript in the nested layout <project>/agent-transcripts/<id>/<id>.jsonl and
  // then stamps its mtime.
  auto put = [&](const std::string& project, const std::string& id, system_clock::time_point at) {
    auto p = home.write(".cursor/projects/" + project + "/agent-transcripts/" + id + "/" + id + ".jsonl", "{}\n");
    setMtime(p, at);
  };
  EXPECT_TRUE(CursorTranscriptDiscovery::recentSessions(3600, kNow).empty());  // no projects folder
  put(".hidden", "h", kNow);
  put("var-folders-abc", "v", kNow);
  put("agent-tools", "t", kNow);
  put("agent-tools-2", "t2", kNow - seconds(1));
  // A conversation named subagents stays out even though it is as new as kNow.
  put("zz-b", "subagents", kNow);
  put("zz-b", "tie2", kNow - seconds(2));
  put("zz-a", "tie1", kNow - seconds(2));
  // Exactly 3600 seconds old still lies inside a 3600-second window, while the next entry at 3601
  // falls outside.
  put("zz-a", "edge", kNow - seconds(3600));
  put("zz-a", "early", kNow - seconds(3601));
  // A conversation folder with no transcript file, and a transcript lying loose in
  // agent-transcripts, both stay out of the result.
  fs::create_directories(home.home() / ".cursor/projects/zz-a/agent-transcripts/missing");
  home.write(".cursor/projects/zz-a/agent-transcripts/loose.jsonl", "{}\n");

  auto found = CursorTranscriptDiscovery::recentSessions(3600, kNow);
  std::vector<std::string> ids;
  for (const auto& s : found) ids.push_back(s.conversationId);
  // Equal times keep the sorted listing order, whatever the file system lists first.
  EXPECT_EQ(ids, (std::vector<std::string>{"t2", "tie1", "tie2", "edge"}));
  // Of the agent-tools folders only agent-tools-2 survives, and its project comes out as its last
  // dash piece, "2".
  EXPECT_EQ(found[0].project, "2");
  EXPECT_EQ(found[1].transcriptPath,
            (home.home() / ".cursor/projects/zz-a/agent-transcripts/tie1/tie1.jsonl").string());
  EXPECT_EQ(found[1].modifiedAt, kNow - seconds(2));
}

TEST(CursorTranscriptDiscovery, ProjectNamesAreDecodedOncePerName) {
  std::atomic<int> calls = 0;
  auto decoder = [&](std::string_view name) -> std::optional<std::string> {
    ++calls;
    if (name == "-Users-me-my-app-cache-test") return "/Users/me/my-app";
    return std::nullopt;
  };
  EXPECT_EQ(CursorTranscriptDiscovery::projectName("-Users-me-my-app-cache-test", decoder), "my-app");
  EXPECT_EQ(CursorTranscriptDiscovery::projectName("-Users-me-my-app-cache-test", decoder), "my-app");
  // The second call is served from the remembered name, so the decoder has run once.
  EXPECT_EQ(calls, 1);
  // No path: the last dash piece; remembered too.
  EXPECT_EQ(CursorTranscriptDiscovery::projectName("cache-test-nopath-", decoder), "nopath");
  EXPECT_EQ(CursorTranscriptDiscovery::projectName("cache-test-nopath-", decoder), "nopath");
  // The fallback name is remembered as well, giving two decoder calls in all.
  EXPECT_EQ(calls, 2);
  // A name of only a dash, or an empty name, gives no project.
  EXPECT_EQ(CursorTranscriptDiscovery::projectName("-"), std::nullopt);
  EXPECT_EQ(CursorTranscriptDiscovery::projectName(""), std::nullopt);
}

}  // namespace cursor_transcript_discovery_test
