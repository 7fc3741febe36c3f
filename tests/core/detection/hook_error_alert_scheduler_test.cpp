/*
 * Tests two file-backed stores: the deferred failure-alert store of HookErrorAlertScheduler and
 * the alert cooldown store of HookErrorDetector::shouldFireAlert. schedule stores one alert per
 * conversation key with a fire time; the default fire time is now plus 15 s, so 1000.25 gives
 * 1015.25. Recovery events remove a conversation's alert, and flushDue takes the due alerts out of
 * the file before it hands them to the handler. Every test gets a fresh TempHome, so the files
 * start absent. Forked children act as separate hook processes, which shows that state lives only
 * in the files and that concurrent writers lose no entries.
 */
#include "core/detection/hook_error_alert_scheduler.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/detection/hook_error_detector.h"
#include "core/foundation/paths.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "tests/support/test_support.h"

namespace hook_error_alert_scheduler_test {

namespace sched = flarepost::HookErrorAlertScheduler;
using flarepost::WireSource;
using platform::json::Json;
using sched::PendingAlert;
using testsupport::TempHome;

namespace {

// Every test alert uses host "claude"; only the conversation id varies.
WireSource sourceOf(std::string cid) {
  WireSource s;
  s.conversationId = std::move(cid);
  s.host = "claude";
  return s;
}

// The event is fixed to "Stop" and the detail is built from the summary, so tests can tell alerts
// apart by summary alone. An absent cid gives a wire source with an empty conversation id.
void scheduleFailure(std::optional<std::string> cid, double now, std::string summary = "API Error: 529") {
  sched::schedule(cid, "Stop", "claude", summary, "Claude · API 出错", "detail of " + summary,
                  sourceOf(cid.value_or("")), now);
}

// Runs body in a child process, as a separate hook process would, and waits for it.
void inChildProcess(const std::function<void()>& body) {
  // A failed gtest assertion inside the child is not seen by the parent, so a child reports
  // failure only through a nonzero exit code, as the flushDue child below does with _exit(1).
  // _exit ends the child without returning into the test or running exit handlers.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Requires a normal exit with status 0; a crash or _exit(1) in the child fails here.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::vector<std::string> idsOf(const std::vector<PendingAlert>& alerts) {
  std::vector<std::string> ids;
  for (const auto& a : alerts) ids.push_back(a.conversationId);
  return ids;
}

Json readJson(const std::filesystem::path& path) {
  auto j = platform::json::parse(testsupport::readFile(path));
  EXPECT_TRUE(j.has_value()) << path;
  return j ? *j : Json();
}

// A hook payload with no error fields, meaning the event itself reports no failure.
const Json kNoFailure = Json::object();

}  // namespace

// The first c1 alert at 1000 is replaced by the one at 1005, so c1 falls due at 1020 and carries
// summary "second". c2 (1001) is removed by the recovery, which runs in another process, so only
// c1 is left.
TEST(HookErrorAlertScheduler, DeferredAcrossProcesses) {
  TempHome home;
  EXPECT_EQ(sched::pendingFile(), home.dataRoot() / "pending-hook-error-alerts.json");
  // Two failed stops of c1 five seconds apart, one of c2; c2 then recovers in another process.
  inChildProcess([] { scheduleFailure("c1", 1000, "first"); });
  inChildProcess([] {
    scheduleFailure("c2", 1001);
    scheduleFailure("c1", 1005, "second");
  });
  inChildProcess([] { sched::noteRecoveryIfSucceeded("Stop", "Stop", kNoFailure, "c2"); });
  EXPECT_EQ(sched::pendingCount(false), 1);

  std::vector<std::string> handled;
  auto handler = [&](const PendingAlert& a) { handled.push_back(a.conversationId); };
  // Due 15 s after the second failure: not one second before.
  EXPECT_TRUE(sched::flushDue(1019, handler).empty());
  EXPECT_TRUE(handled.empty());
  inChildProcess([] {
    auto flushed = sched::flushDue(1020, nullptr);
    ::_exit(flushed.size() == 1 && flushed[0].summary == "second" ? 0 : 1);
  });
  // The flush in the child rewrote the file, so the parent sees it empty and a later flush returns
  // nothing.
  EXPECT_EQ(sched::pendingCount(false), 0);
  EXPECT_TRUE(sched::flushDue(5000, handler).empty());
}

TEST(HookErrorAlertScheduler, StoredAlertAndFileForm) {
  TempHome home;
  scheduleFailure("c1", 1000.25);
  auto text = testsupport::readFile(sched::pendingFile());
  // No newline means the store is written without pretty-printing.
  EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
  EXPECT_EQ(readJson(sched::pendingFile()), Json::parse(R"({"c1":{
      "conversationId":"c1","rawEvent":"Stop","source":"claude","summary":"API Error: 529",
      "title":"Claude · API 出错","detail":"detail of API Error: 529","fireAt":1015.25,
      "wireSource":{"conversationId":"c1","host":"claude"}}})"));

  // An alert is due at exactly its fireAt; flushing empties the store to "{}" rather than deleting
  // the file.
  auto due = sched::flushDue(1015.25, nullptr);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], (PendingAlert{"c1", "Stop", "claude", "API Error: 529", "Claude · API 出错",
                                  "detail of API Error: 529", 1015.25, sourceOf("c1")}));
  EXPECT_EQ(testsupport::readFile(sched::pendingFile()), "{}");

  // The host may ask for a longer delay.
  sched::schedule("c2", "Stop", "claude", "s", "t", "d", sourceOf("c2"), 1000, 60);
  EXPECT_TRUE(sched::flushDue(1059, nullptr).empty());
  EXPECT_EQ(sched::flushDue(1060, nullptr).size(), 1u);
}

// Each case starts a fresh home with a c1 alert and a no-cid alert, applies one hook event, then
// flushes at 2000 to see which alerts survived. No case clears the no-cid alert, so it is always
// expected.
TEST(HookErrorAlertScheduler, RecoveryRules) {
  // Transcripts whose newest row is a failed call, and one whose turn ended well.
  testsupport::TempDir transcripts;
  const std::string failed =
      transcripts.write("failed.jsonl", R"({"type":"user","message":{"content":"go"}})" "\n"
                                        R"({"type":"system","subtype":"api_error","error":{"message":"overloaded"}})" "\n")
          .string();
  const std::string toolFailed =
      transcripts.write("tool.jsonl", R"({"type":"user","message":{"content":[{"type":"tool_result","content":"API Error: 500"}]}})" "\n")
          .string();
  const std::string fine =
      transcripts.write("fine.jsonl", R"({"type":"system","subtype":"api_error","error":{"message":"overloaded"}})" "\n"
                                      R"({"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}})" "\n")
          .string();
  const std::string clean =
      transcripts.write("clean.jsonl", R"({"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}})" "\n")
          .string();
  struct Case {
    const char* name;
    const char* raw;
    const char* normalized;
    Json json;
    std::optional<std::string> cid;
    bool removesC1;
  };
  // A recovery also depends on the payload: an error field or a transcript whose newest relevant
  // row is a failure blocks it. A StopFailure error that the detector does not treat as a failure
  // (the user interrupt) does count as a recovery.
  const Case cases[] = {
      {"finished shell call", "afterShellExecution", "PostToolUse", Json{{"exit_code", 0}}, "c1", true},
      {"failed shell call", "afterShellExecution", "PostToolUse", Json{{"error", "boom"}}, "c1", false},
      {"finished MCP call", "afterMCPExecution", "PostToolUse", kNoFailure, "c1", true},
      {"stop without failure", "Stop", "Stop", kNoFailure, "c1", true},
      {"failed stop", "StopFailure", "StopFailure", Json{{"error", "rate_limit"}}, "c1", false},
      {"failed stop the detector drops", "StopFailure", "StopFailure",
       Json{{"error", "Request interrupted by user"}}, "c1", true},
      {"tool call", "PostToolUse", "PostToolUse", kNoFailure, "c1", true},
      {"subagent", "subagentStop", "SubagentStop", kNoFailure, "c1", true},
      {"another conversation", "Stop", "Stop", kNoFailure, "c2", false},
      {"no conversation id", "Stop", "Stop", kNoFailure, std::nullopt, false},
      {"empty conversation id", "Stop", "Stop", kNoFailure, "", false},
      {"not a recovery kind", "Notification", "Notification", kNoFailure, "c1", false},
      {"prompt submit", "UserPromptSubmit", "UserPromptSubmit", kNoFailure, "c1", false},
      // Failures the transcript shows.
      {"stop whose transcript ends in a failure", "Stop", "Stop", Json{{"transcript_path", failed}}, "c1", false},
      {"stop whose transcript recovered", "Stop", "Stop", Json{{"transcript_path", fine}}, "c1", true},
      {"tool call whose transcript shows a failed result", "PostToolUse", "PostToolUse",
       Json{{"transcript_path", toolFailed}}, "c1", false},
      {"tool call with a clean transcript", "PostToolUse", "PostToolUse", Json{{"transcript_path", clean}}, "c1", true},
  };
  for (const auto& c : cases) {
    TempHome home;
    scheduleFailure("c1", 1000);
    scheduleFailure(std::nullopt, 1000);
    sched::noteRecoveryIfSucceeded(c.raw, c.normalized, c.json, c.cid);
    auto left = idsOf(sched::flushDue(2000, nullptr));
    std::vector<std::string> expected{"<no-cid>"};
    if (!c.removesC1) expected.push_back("c1");
    // Both alerts fire at 1015, so the flush order is not pinned; sorting puts "<no-cid>" first
    // because '<' sorts before 'c'.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expected) << c.name;
  }
}

// One conversation's recovery never clears another's alert, however alike their long ids start.
TEST(HookErrorAlertScheduler, LongIdsThatStartAlikeKeepTheirOwnAlerts) {
  // The ids share their first 600 characters and differ only after that. The stored conversationId
  // is capped at 512 characters, yet the recovery of "-second" leaves "-first" in place, whose
  // wire source still keeps the full id.
  TempHome home;
  const std::string common(600, 'p');
  scheduleFailure(common + "-first", 100);
  scheduleFailure(common + "-second", 100);
  ASSERT_EQ(sched::pendingCount(false), 2);
  sched::noteRecovery(common + "-second");
  const auto due = sched::flushDue(1000, nullptr);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].wireSource.conversationId, common + "-first");
  EXPECT_LE(due[0].conversationId.size(), 512u);
}

TEST(HookErrorAlertScheduler, EventKinds) {
  struct Case {
    const char* raw;
    const char* normalized;
    bool recovery;
    bool deferred;
  };
  // Raw event names match whatever their case ("AFTERMCPEXECUTION", "stop"); normalized names
  // match only exactly ("stop" and "postToolUse" do not). Only Stop and StopFailure defer, and a
  // normalized StopFailure defers without being a recovery kind unless the raw name is StopFailure
  // too.
  const Case cases[] = {
      {"afterShellExecution", "PostToolUse", true, false}, {"AFTERMCPEXECUTION", "x", true, false},
      {"stop", "Stop", true, true},                        {"StopFailure", "StopFailure", true, true},
      {"x", "StopFailure", false, true},                   {"x", "PostToolUse", true, false},
      {"x", "SubagentStop", true, false},                  {"x", "stop", false, false},
      {"PostToolUse", "postToolUse", false, false},        {"Notification", "Notification", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sched::countsAsSuccessfulRecovery(c.raw, c.normalized), c.recovery) << c.raw << "/" << c.normalized;
    EXPECT_EQ(sched::shouldDeferFailureAlert(c.raw, c.normalized), c.deferred) << c.raw << "/" << c.normalized;
  }
}

TEST(HookErrorAlertScheduler, AlertsWithoutConversationShareOneKey) {
  TempHome home;
  scheduleFailure(std::nullopt, 1000, "older");
  // The absent and empty ids map to the same "<no-cid>" key, so the newer alert replaces the older
  // one. The recovery with an empty id then clears nothing.
  scheduleFailure("", 1003, "newer");
  sched::noteRecovery("");
  auto due = sched::flushDue(2000, nullptr);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].conversationId, "<no-cid>");
  EXPECT_EQ(due[0].summary, "newer");
}

// Alerts are scheduled out of order: late is due at 1025, early at 1015 and future at 5015. At
// 1014.5 nothing is due and the file bytes stay the same, so a flush with nothing due does not
// rewrite the file.
TEST(HookErrorAlertScheduler, FlushOrderAndUntouchedFile) {
  TempHome home;
  scheduleFailure("late", 1010);
  scheduleFailure("early", 1000);
  scheduleFailure("future", 5000);
  const std::string before = testsupport::readFile(sched::pendingFile());
  EXPECT_TRUE(sched::flushDue(1014.5, nullptr).empty());
  EXPECT_EQ(testsupport::readFile(sched::pendingFile()), before);

  std::vector<std::string> handled;
  // At 1025 early and late are both due and come back in fireAt order; future stays behind.
  auto due = sched::flushDue(1025, [&](const PendingAlert& a) {
    handled.push_back(a.conversationId);
    // Already out of the store while the handler runs.
    EXPECT_EQ(sched::pendingCount(false), 1);
  });
  EXPECT_EQ(idsOf(due), (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(handled, idsOf(due));
  EXPECT_EQ(readJson(sched::pendingFile()).size(), 1u);

  // A throwing handler neither escapes nor holds back the other alerts.
  scheduleFailure("a", 1000);
  scheduleFailure("b", 1001);
  int calls = 0;
  auto thrown = sched::flushDue(1100, [&](const PendingAlert&) {
    ++calls;
    throw std::runtime_error("display failed");
  });
  EXPECT_EQ(thrown.size(), 2u);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sched::pendingCount(false), 1);
}

// One entry without wireSource makes the whole store unreadable: both alerts vanish from count and
// flush, and the next schedule overwrites the file with the new alert alone.
TEST(HookErrorAlertScheduler, UnreadableStoreCountsAsEmpty) {
  TempHome home;
  scheduleFailure("c1", 1000);
  Json j = readJson(sched::pendingFile());
  j["c2"] = j["c1"];
  j["c2"]["conversationId"] = "c2";
  j["c2"].erase("wireSource");
  ASSERT_TRUE(platform::files::writeAtomic(sched::pendingFile(), j.dump()).has_value());
  EXPECT_EQ(sched::pendingCount(false), 0);
  EXPECT_TRUE(sched::flushDue(5000, nullptr).empty());
  // The next schedule starts over with the new alert alone.
  scheduleFailure("c3", 1000);
  EXPECT_EQ(idsOf(sched::flushDue(5000, nullptr)), (std::vector<std::string>{"c3"}));

  // An array, non-JSON text, a string fireAt and an empty file all read as an empty store.
  for (const char* bad : {"[]", "not json", R"({"c1":{"fireAt":"soon"}})", ""}) {
    ASSERT_TRUE(platform::files::writeAtomic(sched::pendingFile(), bad).has_value());
    EXPECT_EQ(sched::pendingCount(false), 0) << bad;
  }
  // Emptying for tests writes an empty object.
  scheduleFailure("c4", 1000);
  // With true the store is emptied to "{}" and the count comes back as 0.
  EXPECT_EQ(sched::pendingCount(true), 0);
  EXPECT_EQ(testsupport::readFile(sched::pendingFile()), "{}");
}

// Reading and flushing never create the file; only schedule creates the data root and writes it.
TEST(HookErrorAlertScheduler, MissingDataRootIsCreatedBySchedule) {
  TempHome home;
  EXPECT_EQ(sched::pendingCount(false), 0);
  EXPECT_TRUE(sched::flushDue(1000, nullptr).empty());
  EXPECT_FALSE(std::filesystem::exists(sched::pendingFile()));
  scheduleFailure("c1", 1000);
  EXPECT_EQ(sched::pendingCount(false), 1);
}

// Hook processes of many conversations failing at the same moment: every alert and
// every cooldown entry survives, and both files stay whole.
TEST(HookErrorAlertScheduler, ConcurrentProcessesKeepEveryAlert) {
  namespace hed = flarepost::HookErrorDetector;
  TempHome home;
  flarepost::Paths::ensureDirs();
  // 8 processes × 4 ids each = 32 alerts and 32 cooldown keys, all written at once. Each child
  // recovers its even ids 0 and 2, so 16 alerts remain.
  constexpr int kProcesses = 8;
  constexpr int kEach = 4;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        std::string cid = "p" + std::to_string(p) + "-" + std::to_string(i);
        scheduleFailure(cid, 1000);
        // The first call for a fresh key must fire; if it does not, the child exits 1 so the
        // parent sees it.
        if (!hed::shouldFireAlert(cid, "Stop", "abc", 60, 1000)) ::_exit(1);
      }
      // Half of each process's alerts recover again.
      for (int i = 0; i < kEach; i += 2) sched::noteRecovery("p" + std::to_string(p) + "-" + std::to_string(i));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(sched::pendingCount(false), kProcesses * kEach / 2);
  Json cooldown = readJson(sched::cooldownFile());
  EXPECT_EQ(cooldown.size(), static_cast<std::size_t>(kProcesses * kEach));
  // Within 60 s of 1000 every "-3" key is suppressed, which shows the cooldown entries each child
  // wrote survived in the shared file.
  for (int p = 0; p < kProcesses; ++p) EXPECT_FALSE(hed::shouldFireAlert("p" + std::to_string(p) + "-3", "Stop", "abc", 60, 1001));
  auto due = sched::flushDue(2000, nullptr);
  EXPECT_EQ(due.size(), static_cast<std::size_t>(kProcesses * kEach / 2));
  // Only odd suffixes (1 and 3) may be left, since the even ones recovered.
  for (const auto& a : due) EXPECT_EQ(std::stoi(a.conversationId.substr(a.conversationId.find('-') + 1)) % 2, 1);
}

TEST(HookErrorAlertCooldown, FiresOncePerCooldown) {
  namespace hed = flarepost::HookErrorDetector;
  TempHome home;
  // The key is conversation id, event and a value derived from the summary, joined by '|'. The
  // time is stored as a float. The test pins the exact form for "abc".
  EXPECT_TRUE(hed::shouldFireAlert("c1", "Stop", "abc", 60, 1000));
  const std::string written = testsupport::readFile(sched::cooldownFile());
  EXPECT_EQ(written, R"({"c1|Stop|b885c8b":1000.0})");
  // 59.5 s after the fire is still within the 60 s cooldown, and a suppressed call leaves the file
  // untouched. At exactly 60 s the alert fires again.
  EXPECT_FALSE(hed::shouldFireAlert("c1", "Stop", "abc", 60, 1059.5));
  EXPECT_EQ(testsupport::readFile(sched::cooldownFile()), written);  // nothing written
  EXPECT_TRUE(hed::shouldFireAlert("c1", "Stop", "abc", 60, 1060));
  // Another event, summary or conversation has its own key.
  EXPECT_TRUE(hed::shouldFireAlert("c1", "StopFailure", "abc", 60, 1061));
  EXPECT_TRUE(hed::shouldFireAlert("c2", "Stop", "abc", 60, 1061));
  EXPECT_TRUE(hed::shouldFireAlert("c1", "Stop", "abd", 60, 1061));

  // Summaries that differ only after their 240th character share a key.
  const std::string base(240, 'x');
  // Only the first 240 characters of the summary feed the key, so "one" and "two" past that point
  // collide. A 'y' at position 240 (index 239) makes a new key.
  EXPECT_TRUE(hed::shouldFireAlert("c3", "Stop", base + "one", 60, 1000));
  EXPECT_FALSE(hed::shouldFireAlert("c3", "Stop", base + "two", 60, 1001));
  EXPECT_TRUE(hed::shouldFireAlert("c3", "Stop", std::string(239, 'x') + "y", 60, 1001));

  // Absent and empty conversation ids share "<no-cid>".
  EXPECT_TRUE(hed::shouldFireAlert(std::nullopt, "Stop", "abc", 60, 1000));
  EXPECT_FALSE(hed::shouldFireAlert("", "Stop", "abc", 60, 1001));
  Json j = readJson(sched::cooldownFile());
  EXPECT_TRUE(j.contains("<no-cid>|Stop|b885c8b"));
  // Sorted compact keys.
  std::string text = testsupport::readFile(sched::cooldownFile());
  // '<' sorts before 'c', so finding "<no-cid>" first shows the keys are written in sorted order.
  EXPECT_LT(text.find("\"<no-cid>|"), text.find("\"c1|"));
  EXPECT_EQ(text.find(' '), std::string::npos);
}

// Outside ids and events enter keys within a budget; ids that only differ past the readable
// cut keep keys of their own.
TEST(HookErrorAlertCooldown, LongIdsAndEventsKeepABudgetedKeyOfTheirOwn) {
  namespace hed = flarepost::HookErrorDetector;
  TempHome home;
  // An 8 MiB id and a 1 MiB event each still give their own key, and four distinct entries fit in
  // a file under 4 KiB.
  const std::string common(8u << 20, 'p');
  for (const char* tail : {"-first", "-second"}) {
    EXPECT_TRUE(hed::shouldFireAlert(common + tail, "Stop", "abc", 60, 1000)) << tail;
    EXPECT_FALSE(hed::shouldFireAlert(common + tail, "Stop", "abc", 60, 1001)) << tail;
  }
  const std::string event(1u << 20, 'e');
  EXPECT_TRUE(hed::shouldFireAlert("c1", event, "abc", 60, 1000));
  EXPECT_FALSE(hed::shouldFireAlert("c1", event, "abc", 60, 1001));
  EXPECT_TRUE(hed::shouldFireAlert("c1", event + "x", "abc", 60, 1001));
  EXPECT_LT(std::filesystem::file_size(sched::cooldownFile()), 4u << 10);
  EXPECT_EQ(readJson(sched::cooldownFile()).size(), 4u);
}

TEST(HookErrorAlertCooldown, EntriesExpireAfterADay) {
  namespace hed = flarepost::HookErrorDetector;
  TempHome home;
  // The cooldown of 1e9 s is capped at 86400 s. c1 is stored at 0 and old at 1, so c1 is
  // suppressed at 86399.5 and fires at 86400, which rewrites it to 86400.0.
  EXPECT_TRUE(hed::shouldFireAlert("c1", "Stop", "abc", 1e9, 0));
  EXPECT_TRUE(hed::shouldFireAlert("old", "Stop", "abc", 1e9, 1));
  // A cooldown longer than a day acts as a day.
  EXPECT_FALSE(hed::shouldFireAlert("c1", "Stop", "abc", 1e9, 86399.5));
  EXPECT_TRUE(hed::shouldFireAlert("c1", "Stop", "abc", 1e9, 86400));
  EXPECT_EQ(readJson(sched::cooldownFile()), Json::parse(R"({"c1|Stop|b885c8b":86400.0,"old|Stop|b885c8b":1.0})"));
  // The next write drops every entry a day old or older.
  EXPECT_TRUE(hed::shouldFireAlert("new", "Stop", "abc", 1e9, 86401));
  EXPECT_EQ(readJson(sched::cooldownFile()),
            Json::parse(R"({"c1|Stop|b885c8b":86400.0,"new|Stop|b885c8b":86401.0})"));
}

TEST(HookErrorAlertCooldown, UnusableStoreFires) {
  namespace hed = flarepost::HookErrorDetector;
  // A string time, an array, truncated JSON and a non-number value among valid entries each make
  // the store unusable. The call then fires and replaces the file with its own entry alone.
  for (const char* bad : {R"({"c1|Stop|b885c8b":"1000"})", "[1000]", "{", R"({"c1|Stop|b885c8b":1000,"x":true})"}) {
    TempHome home;
    flarepost::Paths::ensureDirs();
    ASSERT_TRUE(platform::files::writeAtomic(sched::cooldownFile(), bad).has_value());
    EXPECT_TRUE(hed::shouldFireAlert("c1", "Stop", "abc", 60, 1010)) << bad;
    EXPECT_EQ(readJson(sched::cooldownFile()), Json::parse(R"({"c1|Stop|b885c8b":1010.0})")) << bad;
  }
  // The system clock form records a current time.
  TempHome home;
  // Without a time argument the current clock is used, so an immediate second call falls within
  // the 60 s cooldown.
  EXPECT_TRUE(hed::shouldFireAlert("c1", "Stop", "abc", 60));
  EXPECT_FALSE(hed::shouldFireAlert("c1", "Stop", "abc", 60));
}

}  // namespace hook_error_alert_scheduler_test
