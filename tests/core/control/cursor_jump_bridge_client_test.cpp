/*
 * Tests the client that sends newline-terminated JSON requests over Unix sockets to extension
 * windows. It covers route ("via") classification, discovery of instance sockets and a legacy
 * socket under a temporary home, ping, and ordering of instances by their workspace roots. It also
 * covers picking among jump replies and removing dead sockets after a failed pass. TestDaemon
 * listens on a socket path and answers connections with scripted DaemonAnswer entries, counting
 * connections and recording requests. Helpers build dead sockets and describe results as text for
 * comparison.
 */
#include "platform/json_full.h"
#include "core/control/cursor_jump_bridge_client.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "core/foundation/paths.h"
#include "tests/support/test_daemon.h"
#include "tests/support/test_support.h"
#include "platform/json_full.h"

namespace cursor_jump_bridge_client_test {

namespace jb = flarepost::CursorJumpBridgeClient;
using jb::ClientError;
using Kind = jb::ClientError::Kind;
using platform::json::Json;
using testsupport::DaemonAnswer;
using testsupport::TestDaemon;
namespace fs = std::filesystem;

// A ping reply listing one workspace root.
std::string roots(const std::string& root) { return Json{{"ok", true}, {"roots", {root}}}.dump(); }

// A socket file whose listener is gone: connecting is refused.
void deadSocket(const fs::path& path) {
  // Binding creates the socket file, and closing without listening leaves a path where connecting
  // is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

bool entryExists(const fs::path& path) {
  struct stat st;
  // lstat looks at the entry itself, so a symlink counts even when its target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(CursorJumpBridgeClient, ViaClasses) {
  struct Case {
    std::string via;
    bool agents;
    bool ide;
  };
  // Only these exact spellings match, with letter case ignored; any prefix, suffix or extra text
  // outside them gives neither class.
  const std::vector<Case> cases{
      {"glass.openAgentById", true, false},
      {"workbench.GLASS.openCloudAgentById", true, false},
      {"glass.openAgentById+openOrFocusGlassWindow", false, false},
      {"ide.glass.openAgentById", false, false},
      {"canvas.openAgentByConversationId", false, true},
      {"IDE.canvas.openAgentByConversationId", false, true},
      {"ide.canvas.openAgentByConversationId.x", false, false},
      {"composer.openComposer", false, false},
      {"vscode.open glass.openagentbyid", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.via);
    EXPECT_EQ(jb::isAgentsQualityVia(c.via), c.agents);
    EXPECT_EQ(jb::isIDEQualityVia(c.via), c.ide);
  }
}

TEST(CursorJumpBridgeClient, DiscoveryCountAndLegacyScrub) {
  testsupport::DaemonHome home;
  EXPECT_TRUE(jb::discoverSocketPaths().empty());  // creates the layout
  EXPECT_TRUE(fs::is_directory(jb::instancesDir()));
  EXPECT_FALSE(jb::isAvailable());

  TestDaemon one(jb::instancesDir() / "one.sock");
  TestDaemon two(jb::instancesDir() / "two.sock");
  // A regular file in the instances directory is not listed.
  std::ofstream(jb::instancesDir() / "notes.txt") << "not a socket";
  // A legacy link to an instance socket, written relative to "run", adds nothing new.
  fs::create_symlink("cursor-jump.d/two.sock", jb::defaultSocketPath());
  auto paths = jb::discoverSocketPaths();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{(jb::instancesDir() / "one.sock").string(), (jb::instancesDir() / "two.sock").string()}));
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_EQ(jb::instanceSocketCount(), 2);
  EXPECT_TRUE(jb::isAvailable());

  // Instance sockets exist: the legacy entry is left alone.
  jb::scrubStaleLegacySocketIfNeeded();
  EXPECT_TRUE(entryExists(jb::defaultSocketPath()));

  // A legacy socket of its own comes after the instances.
  fs::remove(jb::defaultSocketPath());
  // A legacy socket that is not a link is listed after the instance sockets.
  deadSocket(jb::defaultSocketPath());
  paths = jb::discoverSocketPaths();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths.back(), jb::defaultSocketPath().string());
}

TEST(CursorJumpBridgeClient, LegacyScrubRemovesOnlySockets) {
  testsupport::DaemonHome home;
  flarepost::Paths::ensureDirs();
  // With no instance sockets, a dead legacy socket is removed.
  deadSocket(jb::defaultSocketPath());
  jb::scrubStaleLegacySocketIfNeeded();
  EXPECT_FALSE(entryExists(jb::defaultSocketPath()));

  // A legacy link to an ordinary file: the link and the file stay.
  auto file = home.home() / "kept.txt";
  std::ofstream(file) << "mine";
  fs::create_symlink(file, jb::defaultSocketPath());
  // Discovery lists the link's resolved target, not the link itself.
  EXPECT_EQ(jb::discoverSocketPaths(), std::vector<std::string>{file.string()});
  jb::scrubStaleLegacySocketIfNeeded();
  EXPECT_TRUE(entryExists(jb::defaultSocketPath()));
  EXPECT_EQ(testsupport::readFile(file), "mine");
}

TEST(CursorJumpBridgeClient, PingRepliesAndExchangeFailures) {
  testsupport::DaemonHome home;
  const auto path = jb::instancesDir() / "a.sock";
  fs::create_directories(jb::instancesDir());
  TestDaemon daemon(path);
  struct Case {
    const char* name;
    DaemonAnswer answer;
    std::expected<jb::PingResult, ClientError> expected;
  };
  // The reply is split over two writes 150 ms apart. Only its first line is parsed, and the
  // following line is ignored.
  auto split = DaemonAnswer::custom([](int fd) {
    testsupport::readRequestLine(fd);
    testsupport::sendAll(fd, R"({"ok":true,)");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    testsupport::sendAll(fd, "\"version\":\"2.0\"}\n{\"ignored\":1}\n");
    testsupport::awaitClose(fd);
  });
  // Surrounding spaces are allowed, and the end of the stream ends the reply without a line feed.
  auto noLineFeed = DaemonAnswer::custom([](int fd) {
    testsupport::readRequestLine(fd);
    testsupport::sendAll(fd, R"(  {"ok":true,"version":"3"}  )");
  });
  // The version is taken as given, or "unknown" when missing. ok must be the boolean true. The
  // daemon's error text becomes the remote message, otherwise "ping failed". A hold, or a reply
  // after 900 ms, passes the 0.4 s limit.
  const std::vector<Case> cases{
      {"version", DaemonAnswer::reply(R"({"ok":true,"version":"1.4.0","extra":[1]})"), jb::PingResult{"1.4.0"}},
      {"no version", DaemonAnswer::reply(R"({"ok":true})"), jb::PingResult{"unknown"}},
      {"not ok", DaemonAnswer::reply(R"({"ok":false})"), std::unexpected(ClientError::remote("ping failed"))},
      {"ok as text", DaemonAnswer::reply(R"({"ok":"true"})"), std::unexpected(ClientError::remote("ping failed"))},
      {"own error", DaemonAnswer::reply(R"({"ok":false,"error":"busy"})"), std::unexpected(ClientError::remote("busy"))},
      {"split over two reads", split, jb::PingResult{"2.0"}},
      {"end of stream without a line feed", noLineFeed, jb::PingResult{"3"}},
      {"not json", DaemonAnswer::reply("hello"), std::unexpected(ClientError::of(Kind::invalidResponse))},
      {"an array", DaemonAnswer::reply("[1]"), std::unexpected(ClientError::of(Kind::invalidResponse))},
      {"closed silently", DaemonAnswer::silentClose(), std::unexpected(ClientError::of(Kind::invalidResponse))},
      {"no answer", DaemonAnswer::hold(), std::unexpected(ClientError::of(Kind::timeout))},
      {"too slow", DaemonAnswer::reply(R"({"ok":true})", std::chrono::milliseconds(900)),
       std::unexpected(ClientError::of(Kind::timeout))},
  };
  std::vector<DaemonAnswer> script;
  for (const auto& c : cases) script.push_back(c.answer);
  daemon.script(script);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(jb::ping(path.string(), 0.4), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  }
  ASSERT_TRUE(daemon.waitForRequests(cases.size() - 2));  // the two custom peers record nothing
  // A ping sends only {"op":"ping"}.
  for (const auto& r : daemon.requests()) EXPECT_EQ(Json::parse(r), (Json{{"op", "ping"}}));

  // A missing socket path gives socketMissing.
  EXPECT_EQ(jb::ping((jb::instancesDir() / "missing.sock").string(), 0.4),
            std::unexpected(ClientError::of(Kind::socketMissing)));
  // A request that is not valid UTF-8 cannot be serialised and gives invalidResponse.
  EXPECT_EQ(jb::request(Json{{"op", "\xff"}}, path.string(), 0.4), std::unexpected(ClientError::of(Kind::invalidResponse)));
  // Only the scripted cases connected; the missing path and the unserialisable request added none.
  EXPECT_EQ(daemon.connections(), cases.size());
}

TEST(CursorJumpBridgeClient, SocketPathsOf104BytesAreNeverConnected) {
  testsupport::DaemonHome home;
  fs::create_directories(jb::instancesDir());
  // Builds a path of exactly length characters: the directory, then 'x' padding, then ".sock".
  auto named = [&](std::size_t length) {
    std::string base = jb::instancesDir().string() + "/";
    return base + std::string(length - base.size() - 5, 'x') + ".sock";
  };
  TestDaemon fits(named(103));
  TestDaemon tooLong(named(104));
  EXPECT_EQ(jb::ping(named(103), 1.0), jb::PingResult{"unknown"});
  // A 104-character path gives connectFailed and the daemon sees no connection, while 103
  // characters still work.
  EXPECT_EQ(jb::ping(named(104), 1.0), std::unexpected(ClientError::of(Kind::connectFailed)));
  EXPECT_EQ(tooLong.connections(), 0u);
}

TEST(CursorJumpBridgeClient, OrderingByWorkspaceRoots) {
  testsupport::DaemonHome home;
  fs::create_directories(jb::instancesDir());
  TestDaemon other(jb::instancesDir() / "other.sock", DaemonAnswer::reply(roots("/elsewhere")));
  TestDaemon inside(jb::instancesDir() / "inside.sock", DaemonAnswer::reply(roots("/work/proj/")));
  TestDaemon below(jb::instancesDir() / "below.sock", DaemonAnswer::reply(roots("/work/proj/sub/deeper")));
  TestDaemon broken(jb::instancesDir() / "broken.sock", DaemonAnswer::reply(R"({"ok":false,"roots":"/work/proj"})"));
  TestDaemon failing(jb::instancesDir() / "failing.sock", DaemonAnswer::silentClose());
  auto discovered = jb::discoverSocketPaths();
  ASSERT_EQ(discovered.size(), 5u);

  // No working folder: discovery order and no ping.
  EXPECT_EQ(jb::orderedSocketPaths(std::nullopt, 0.5), discovered);
  EXPECT_EQ(jb::orderedSocketPaths("", 0.5), discovered);
  EXPECT_EQ(other.connections() + inside.connections() + below.connections(), 0u);

  // "/work/proj/./sub/" matches a root that contains it and a root below it. Those come first in
  // discovery order, followed by the rest in discovery order, including the failed and silent
  // ones.
  auto ordered = jb::orderedSocketPaths("/work/proj/./sub/", 0.5);
  auto isMatch = [&](const std::string& p) { return p.ends_with("inside.sock") || p.ends_with("below.sock"); };
  std::vector<std::string> expected;
  std::copy_if(discovered.begin(), discovered.end(), std::back_inserter(expected), isMatch);
  std::copy_if(discovered.begin(), discovered.end(), std::back_inserter(expected), [&](auto& p) { return !isMatch(p); });
  EXPECT_EQ(ordered, expected);
  // Every instance is pinged once to learn its roots.
  EXPECT_EQ(other.connections(), 1u);
}

std::string describe(const std::expected<jb::JumpResult, ClientError>& r) {
  // A missing instance id prints as "-", and an error prints as kind name, a colon and the
  // message.
  if (r) return "via=" + r->via + " id=" + r->composerId + " instance=" + r->instanceId.value_or("-");
  return std::string(jb::kindName(r.error().kind)) + ":" + r.error().message;
}

// Two extension windows answering a ping and then a jump: "first" is in the caller's
// workspace, so it is asked first.
struct TwoWindows {
  std::unique_ptr<TestDaemon> first;
  std::unique_ptr<TestDaemon> second;
  // Each window answers a roots ping, then the jump. Only first's root "/w" matches the caller's
  // folder, so first is asked first.
  TwoWindows(const std::string& firstJump, const std::string& secondJump) {
    first = std::make_unique<TestDaemon>(jb::instancesDir() / "first.sock");
    second = std::make_unique<TestDaemon>(jb::instancesDir() / "second.sock");
    first->script({DaemonAnswer::reply(roots("/w")), DaemonAnswer::reply(firstJump)});
    second->script({DaemonAnswer::reply(roots("/other")), DaemonAnswer::reply(secondJump)});
  }
  std::vector<Json> jumps() const {
    std::vector<Json> out;
    for (const auto* d : {first.get(), second.get()}) {
      for (const auto& r : d->requests()) {
        auto j = Json::parse(r);
        if (j["op"] == "jump") out.push_back(j);
      }
    }
    return out;
  }
};

TEST(CursorJumpBridgeClient, JumpPicksTheBestWindow) {
  testsupport::DaemonHome home;
  fs::create_directories(jb::instancesDir());
  // A composer id of only whitespace is rejected before any socket is tried, and with no sockets
  // the result is socketMissing with an empty message.
  EXPECT_EQ(describe(jb::jump(" \n", std::nullopt, "agents", 0.5)), "remote:missing composerId");
  EXPECT_EQ(describe(jb::jump("c1", std::nullopt, "agents", 0.5)), "socketMissing:");

  const std::string ide = R"({"ok":true,"via":"IDE.canvas.openAgentByConversationId","instanceId":"i-1"})";
  const std::string agents = R"({"ok":true,"via":"glass.openAgentById","instanceId":"i-2"})";
  struct Case {
    const char* name;
    std::string firstJump;
    std::string secondJump;
    std::string surface;
    std::string expected;
    std::size_t secondConnections;
  };
  // An IDE reply for an IDE request ends the pass, so second only saw its ping. For agents, an
  // agents reply later in the pass beats an earlier IDE reply, and the IDE reply is the fallback
  // when none comes. Otherwise the first lesser success is kept. A missing via reads as
  // composer.openComposer. ok must be the boolean true, and the last error text is reported, or
  // "jump failed" when none is given.
  const std::vector<Case> cases{
      {"the IDE view for an IDE request returns at once", ide, agents, "ide",
       "via=IDE.canvas.openAgentByConversationId id=c1 instance=i-1", 1},
      {"agents wanted: the agents window wins over an earlier IDE view", ide, agents, "agents",
       "via=glass.openAgentById id=c1 instance=i-2", 2},
      {"agents wanted, only the IDE view: the fallback after every socket", ide, R"({"ok":false})", "agents",
       "via=IDE.canvas.openAgentByConversationId id=c1 instance=i-1", 2},
      {"two lesser routes: the first; no via reads as the composer route", R"({"ok":true})",
       R"({"ok":true,"via":"vscode.open","instanceId":"i-2"})", "agents", "via=composer.openComposer id=c1 instance=-", 2},
      {"ok as text is not ok", R"({"ok":"true","via":"glass.openAgentById"})", R"({"ok":false,"error":"no window"})",
       "agents", "remote:no window", 2},
      {"no error text", R"({"ok":"true"})", R"({"ok":[]})", "agents", "remote:jump failed", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoWindows windows(c.firstJump, c.secondJump);
    // The composer id is trimmed, so " c1 " is sent as "c1".
    EXPECT_EQ(describe(jb::jump(" c1 ", "/w", c.surface, 0.5)), c.expected);
    EXPECT_EQ(windows.second->connections(), c.secondConnections);
    for (const auto& j : windows.jumps()) {
      EXPECT_EQ(j, (Json{{"op", "jump"}, {"composerId", "c1"}, {"surface", c.surface}, {"elect", true}, {"cwd", "/w"}}));
    }
  }

  // Without a working folder: no pings, and no "cwd" in the request.
  TestDaemon only(jb::instancesDir() / "only.sock", DaemonAnswer::reply(agents));
  EXPECT_EQ(describe(jb::jump("c2", "", "agents", 0.5)), "via=glass.openAgentById id=c2 instance=i-2");
  // The request is serialised with keys in sorted order and carries no "cwd".
  EXPECT_EQ(only.requests(), std::vector<std::string>{R"({"composerId":"c2","elect":true,"op":"jump","surface":"agents"})"});
}

TEST(CursorJumpBridgeClient, StaleSocketsAfterAFailedPass) {
  testsupport::DaemonHome home;
  fs::create_directories(jb::instancesDir());
  // Order of the pass: the slow window (its workspace), then the dead instance socket, then
  // the legacy socket, which discovery always lists last.
  const auto slowPath = jb::instancesDir() / "slow.sock";
  const auto deadPath = jb::instancesDir() / "dead.sock";
  deadSocket(deadPath);
  {
    TestDaemon slow(slowPath);
    TestDaemon legacy(jb::defaultSocketPath());
    slow.script({DaemonAnswer::reply(roots("/w")), DaemonAnswer::hold()});
    legacy.script({DaemonAnswer::reply(roots("/other")), DaemonAnswer::reply(R"({"ok":false,"error":"nope"})")});
    auto started = std::chrono::steady_clock::now();
    // The slow window times out, the dead socket is refused, and the legacy socket's error "nope"
    // is what the pass reports.
    EXPECT_EQ(describe(jb::jump("c1", "/w", "agents", 0.3)), "remote:nope");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // The busy instance stays reachable; the one nobody listens on is gone.
    EXPECT_TRUE(entryExists(slowPath));
    // After a failed pass, a socket that refuses connections is deleted, while one that accepted
    // but timed out stays.
    EXPECT_FALSE(entryExists(deadPath));

    // A time-out before an agents window: success, and the slow socket stays.
    slow.script({DaemonAnswer::reply(roots("/w")), DaemonAnswer::hold()});
    legacy.script({DaemonAnswer::reply(roots("/other")), DaemonAnswer::reply(R"({"ok":true,"via":"glass.openAgentById"})")});
    // The agents reply from the legacy socket counts as success even after the time-out, and it
    // carries no instance id.
    EXPECT_EQ(describe(jb::jump("c1", "/w", "agents", 0.3)), "via=glass.openAgentById id=c1 instance=-");
    EXPECT_TRUE(entryExists(slowPath));
  }
  // A refused ordinary file stays: only sockets are removed.
  std::ofstream(jb::instancesDir() / "plain.sock") << "data";
  // A regular file named like a socket is refused with connectFailed but is never deleted.
  EXPECT_EQ(describe(jb::jump("c1", std::nullopt, "agents", 0.3)), "connectFailed:");
  EXPECT_TRUE(entryExists(jb::instancesDir() / "plain.sock"));
}

}  // namespace cursor_jump_bridge_client_test
