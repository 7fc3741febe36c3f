/*
 * Tests the update checker against a local scripted HTTP server that the deployment file names as
 * its config endpoint. The checker fetches the config document, then either calls its update
 * callback with a newer release or none, or writes exactly one line to its error writer. The tests
 * poll while draining the main-thread queue until the expected effect appears. Rig owns the temp
 * home, the server and the shared result holders, and finish() stops the checker and waits until
 * its last reference is gone, so no callback outlives a case. Version comparison and the inert
 * analytics reporter are covered too.
 */
#include "core/cloud/update_checker.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/cloud/main_thread.h"
#include "core/cloud/private_deployment.h"
#include "platform/json_full.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

namespace update_checker_test {

using namespace flarepost;
using testsupport::ScriptedReply;
using Json = platform::json::Json;
using namespace std::chrono_literals;

// Error lines are appended under the mutex from whatever thread the checker uses, and all() copies
// them under the same lock.
struct Lines {
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<std::string> all() {
    std::lock_guard g(m);
    return lines;
  }
};

// Drains the main-thread queue and tests the condition every 2 ms for up to 10 s, returning false
// on timeout so a missing effect fails the assertion instead of hanging.
bool pumpUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    MainThread::drain();
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

struct Rig {
  testsupport::TempHome home;
  testsupport::HttpServer server;
  // The callbacks capture copies of these pointers, so the holders live as long as the checker
  // keeps its callbacks.
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  std::shared_ptr<std::vector<std::optional<UpdateInfo>>> updates =
      std::make_shared<std::vector<std::optional<UpdateInfo>>>();
  std::shared_ptr<UpdateChecker> checker;

  Rig() {
    // Clears work left queued by earlier tests.
    MainThread::drain();
    home.write(".harrow/deployment.json", Json({{"configEndpoint", server.baseUrl() + "/config.json"}}).dump());
    // The deployment cache must be reset, or the endpoint cached by an earlier test would be used
    // instead of this server.
    PrivateDeployment::resetForTesting();
    UpdateChecker::Options options;
    options.errorWriter = [log = log](std::string_view line) {
      std::lock_guard g(log->m);
      log->lines.emplace_back(line);
    };
    checker = UpdateChecker::make([u = updates](const std::optional<UpdateInfo>& info) { u->push_back(info); }, options);
  }
  ~Rig() { finish(); }
  // Safe to call twice because of the null check. The checker may still be held by pending work,
  // so after dropping its own reference the rig pumps until the weak pointer expires.
  void finish() {
    if (!checker) return;
    checker->stop();
    std::weak_ptr<UpdateChecker> weak = checker;
    checker.reset();
    pumpUntil([&] { return weak.expired(); });
    EXPECT_TRUE(weak.expired());
    MainThread::drain();
    PrivateDeployment::resetForTesting();
  }
};

TEST(UpdateChecker, IsNewer) {
  struct Case {
    const char* remote;
    const char* local;
    bool newer;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1.0.1", "1.0.0", true},      {"1.0", "1.0.0", false},       {"1.0.0.0", "1.0.0", false},
           {"1.0.0.1", "1.0.0", true},    {"2", "1.0.0", true},          {"1.10.0", "1.9.0", true},
           {"1.9.0", "1.10.0", false},    {"v2.0.0", "1.0.0", false},    {"1.0.0-beta", "1.0.0", false},
           {"1.1.0-rc", "1.0.0", true},   {"", "1.0.0", false},          {"", "", false},
           {"1..2", "1.1", true},         {"1.1 ", "1.0.0", false},    {"+2", "1", true},
           {"-1", "0", false},            {"99999999999999999999", "1", false},
           {"9223372036854775807", "1", true},
       }) {
    EXPECT_EQ(UpdateChecker::isNewer(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
  }
}

TEST(UpdateChecker, EveryDocumentKind) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    // An outer nullopt means the callback must never run and a log line is expected; an inner
    // nullopt means the callback reports "no update".
    std::optional<std::optional<UpdateInfo>> update;  // none: no callback
    std::string line;
  };
  const UpdateInfo release{"1.2.0", "https://downloads.example.org/app-1.2.0.dmg", "Faster"};
  const std::vector<Case> cases = {
      {"a newer release",
       ScriptedReply::json(200, R"({"mac_update":{"version":"1.2.0","url":"https://downloads.example.org/app-1.2.0.dmg",)"
                                R"("notes":"Faster"},"desktop_app_announcement":"x"})"),
       std::optional<UpdateInfo>(release), ""},
      {"the same version", ScriptedReply::json(200, R"({"mac_update":{"version":"1.0.0","url":"https://d.example.org/a"}})"),
       std::optional<UpdateInfo>(), ""},
      {"no release", ScriptedReply::json(200, R"({"rio":"x"})"), std::optional<UpdateInfo>(), ""},
      {"no url", ScriptedReply::json(200, R"({"mac_update":{"version":"9.0.0"}})"), std::nullopt,
       "[Vireo/Update] parse failed: "},
      {"a plain http url", ScriptedReply::json(200, R"({"mac_update":{"version":"9.0.0","url":"http://d.example.org/a"}})"),
       std::nullopt, "[Vireo/Update] parse failed: "},
      {"notes of another type",
       ScriptedReply::json(200, R"({"mac_update":{"version":"9.0.0","url":"https://d.example.org/a","notes":1}})"),
       std::nullopt, "[Vireo/Update] parse failed: "},
      {"status 404", ScriptedReply::json(404, "{}"), std::nullopt, "[Vireo/Update] HTTP 404\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.server.enqueue(c.reply);
    rig.checker->start();
    if (c.update) {
      ASSERT_TRUE(pumpUntil([&] { return !rig.updates->empty(); }));
      EXPECT_EQ(rig.updates->front(), *c.update);
    } else {
      ASSERT_TRUE(pumpUntil([&] { return !rig.log->all().empty(); }));
    }
    rig.finish();
    // After finish, a success case has exactly one callback and a failure case has none.
    EXPECT_EQ(rig.updates->size(), c.update ? 1u : 0u);
    const auto lines = rig.log->all();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.line) && lines[0].ends_with("\n")) << lines[0];
    }
    const auto requests = rig.server.requests();
    ASSERT_FALSE(requests.empty());
    // Every fetch identifies itself and asks for JSON.
    EXPECT_EQ(requests[0].header("User-Agent"), "vireo-app/1.0.0");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
  }
}

TEST(UpdateChecker, CheckNowOutlivesStopWhileTheLoopsFetchIsCancelled) {
  Rig rig;
  const std::string doc = R"({"mac_update":{"version":"2.0","url":"https://d.example.org/a"}})";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler holds each request until the promise is set, so stop() can land while a fetch is
  // in flight.
  rig.server.setHandler([&, released](const testsupport::RecordedRequest&) {
    released.wait_for(10s);
    return ScriptedReply::json(200, doc);
  });
  // The loop's first fetch is held by the server; stop() cancels it.
  rig.checker->start(3600);
  ASSERT_TRUE(pumpUntil([&] { return rig.server.requestCount() >= 1; }));
  rig.checker->stop();
  release.set_value();
  ASSERT_TRUE(pumpUntil([&] { return !rig.log->all().empty(); }));
  // The cancelled loop fetch produces exactly one line and no callback.
  EXPECT_EQ(rig.log->all(), std::vector<std::string>{"[Vireo/Update] fetch failed: cancelled\n"});

  // An extra check goes on when the loop is stopped under it.
  std::promise<void> release2;
  std::shared_future<void> released2 = release2.get_future().share();
  rig.server.setHandler([&, released2](const testsupport::RecordedRequest&) {
    released2.wait_for(10s);
    return ScriptedReply::json(200, doc);
  });
  rig.checker->start(3600);
  ASSERT_TRUE(pumpUntil([&] { return rig.server.requestCount() >= 2; }));
  rig.checker->checkNow();
  rig.checker->stop();
  release2.set_value();
  // The checkNow fetch survives stop() and reports version 2.0, which is newer than the local
  // 1.0.0.
  ASSERT_TRUE(pumpUntil([&] { return rig.updates->size() >= 1; }));
  rig.finish();
  ASSERT_EQ(rig.updates->size(), 1u);
  EXPECT_EQ(rig.updates->at(0)->version, "2.0");
  // One loop fetch from each start plus the extra checkNow fetch.
  EXPECT_EQ(rig.server.requestCount(), 3u);
}

TEST(AnalyticsReporter, EveryOperationDoesNothing) {
  bool called = false;
  // Every operation is inert: start, credentials and stop never reach the callback.
  AnalyticsReporter reporter(std::string("id"), std::nullopt, "1.0.0", [&](const std::string&) { called = true; });
  reporter.start();
  reporter.setTamberCredentials("a", "b");
  reporter.stop();
  EXPECT_FALSE(called);
}

}  // namespace update_checker_test
