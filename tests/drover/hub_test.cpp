/*
 * Exercises the hub over real sockets: its defaults and value parsing, the result codes before and
 * after start, how start claims a Unix socket path and a TCP port and what it refuses, turning
 * away peers of another user, and host-thread calls that must not wait behind a callback. Each
 * test builds a Hub on a socket path inside a temporary folder, starts it, and talks to it through
 * the helper Client. A probe line with its allow reply shows that the server handled every earlier
 * line on the connection. LogTexts catches log output when a test checks a message.
 */
#include "drover/src/hub.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "drover/src/log.h"
#include "tests/drover/hub_test_client.h"
#include "tests/support/test_support.h"
#include "platform/json_full.h"

namespace vireo_drover {
namespace hub_test {

using hubtest::Client;
using hubtest::kAllow;
using hubtest::probe;
using hubtest::Recorder;
using platform::json::Json;
namespace fs = std::filesystem;

// Gives each test its own socket path and port as the config defaults, which start falls back to
// when it gets no path or port, so tests never share the per-user default path.
HubConfig configAt(const fs::path& socketPath, std::uint16_t defaultPort = 0) {
  HubConfig config;
  config.default_socket_path = socketPath.string();
  config.default_port = defaultPort;
  return config;
}

// A socket file with nothing listening on it, as a crashed server leaves behind.
void leaveStaleSocket(const fs::path& path) {
  // Binding creates the socket file; closing without listening or unlinking leaves the file on
  // disk with no server behind it, so a connect to it is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zero-initialised addr supplies the terminator, and copying one byte less than sun_path
  // keeps it.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

// A loopback TCP port held open by a listener, for as long as the fd lives.
int holdPort(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // Port 0 in the zeroed address lets the kernel pick a free loopback port; getsockname then reads
  // back which one it chose.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(fd, 1);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  // The caller owns the fd; closing it at once, as the start test does, leaves a port that was
  // free a moment ago.
  return fd;
}

// Collects every logged text while alive by installing a log sink, so a test can look for one
// exact message; the mutex guards the list because the sink may run on other threads while has()
// reads it.
class LogTexts {
 public:
  LogTexts() {
    log::set_sink([this](log::Level, std::string_view, std::string_view t) {
      std::lock_guard lock(m);
      texts.emplace_back(t);
    });
  }
  // The sink lambda captures this, so it is removed before the object goes away.
  ~LogTexts() { log::set_sink(nullptr); }
  bool has(const std::string& t) {
    std::lock_guard lock(m);
    return std::find(texts.begin(), texts.end(), t) != texts.end();
  }
  std::mutex m;
  std::vector<std::string> texts;
};

TEST(Hub, Defaults) {
  // The default socket path is per user, built from the real uid, and a default-constructed config
  // takes that path, the default port and the server's hold limit.
  EXPECT_EQ(default_hook_socket_path(), "/tmp/drover-" + std::to_string(::getuid()) + ".sock");
  EXPECT_EQ(kDefaultHookPort, 17894);
  HubConfig config;
  EXPECT_EQ(config.default_socket_path, default_hook_socket_path());
  EXPECT_EQ(config.default_port, 17894);
  EXPECT_EQ(config.server.hold_limit, std::chrono::seconds(21600));
}

TEST(Hub, ParseValue) {
  // Missing text, empty text, a second value after the first and invalid UTF-8 all give null,
  // while whitespace around a single value is accepted.
  EXPECT_EQ(parse_value(std::nullopt), Json(nullptr));
  EXPECT_EQ(parse_value("  {\"a\":1} \n"), Json::parse(R"({"a":1})"));
  EXPECT_EQ(parse_value("\"text\""), Json("text"));
  EXPECT_EQ(parse_value("{} {}"), Json(nullptr));
  EXPECT_EQ(parse_value(""), Json(nullptr));
  EXPECT_EQ(parse_value("\"\xff\""), Json(nullptr));
  // A decision nested past 128 levels is refused while parsing, whatever its size.
  for (std::size_t depth : {129u, 100000u})
    EXPECT_EQ(parse_value(std::string(depth, '[') + std::string(depth, ']')), Json(nullptr)) << depth;
  // Exactly 128 nested arrays still parse, so the limit starts at depth 129.
  EXPECT_TRUE(parse_value(std::string(128, '[') + std::string(128, ']')).is_array());
}

TEST(Hub, CodesBeforeAndAfterTheStart) {
  testsupport::TempDir dir;
  Hub hub(configAt(dir / "h.sock"));
  EXPECT_FALSE(hub.started());
  // Before start every call reports not_started, yet snapshot_sessions still answers, with an
  // empty list.
  EXPECT_EQ(hub.resolve_permission(std::nullopt, std::nullopt), ResolveResult::not_started);
  EXPECT_EQ(hub.resolve_question("k", "{}"), ResolveResult::not_started);
  EXPECT_EQ(hub.clear_ask_user_question(std::nullopt), ClearResult::not_started);
  EXPECT_EQ(hub.snapshot_sessions(), "{\"sessions\":[]}");

  ASSERT_EQ(hub.start(std::nullopt, 0, nullptr), StartResult::started);
  // After start the codes tell faults apart: a missing key or one that is not valid UTF-8 gives
  // bad_key, while an empty key is accepted and just finds nobody waiting.
  EXPECT_EQ(hub.resolve_permission(std::nullopt, "{}"), ResolveResult::bad_key);
  EXPECT_EQ(hub.resolve_plan("\xc3(", "{}"), ResolveResult::bad_key);
  EXPECT_EQ(hub.resolve_question("", "{}"), ResolveResult::nobody_waiting);
  // Clearing needs an id; an id with no session still counts as done.
  EXPECT_EQ(hub.clear_ask_user_question(std::nullopt), ClearResult::bad_id);
  EXPECT_EQ(hub.clear_ask_user_question("nobody"), ClearResult::done);
  EXPECT_EQ(hub.snapshot_sessions(), "{\"sessions\":[]}");
}

TEST(Hub, StartsOnceWithTheDefaultsAndASocketOnlyTheOwnerMayUse) {
  testsupport::TempDir dir;
  std::uint16_t freePort = 0;
  ::close(holdPort(&freePort));
  Recorder first, second;  // outlive the hub, which calls them
  Hub hub(configAt(dir / "default.sock", freePort));
  // An empty path and port 0 stand for the defaults.
  ASSERT_EQ(hub.start("", 0, first.callback()), StartResult::started);
  EXPECT_EQ(hub.socket_path(), (dir / "default.sock").string());
  // Port 0 in start resolved to the config's default port.
  EXPECT_EQ(hub.tcp_port(), freePort);
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "default.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // lstat reports the path itself, so only a real socket passes, and its mode must be owner read
  // and write only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The socket was bound in a private folder beside it and moved into place; the folder is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A second start on a running hub still returns started but changes nothing: no socket at the
  // new path, the same port, and only the first callback keeps getting snapshots.
  EXPECT_EQ(hub.start((dir / "other.sock").string(), 1, second.callback()), StartResult::started);
  EXPECT_FALSE(fs::exists(dir / "other.sock"));
  EXPECT_EQ(hub.tcp_port(), freePort);
  Client c = Client::tcp(freePort);
  ASSERT_TRUE(c.sendLine(probe()));
  EXPECT_EQ(c.readLine(), kAllow);
  EXPECT_GT(first.count(), 0u);
  EXPECT_EQ(second.count(), 0u);
}

TEST(Hub, SocketPathServedByALiveHubFailsAndTheOtherKeepsWorking) {
  testsupport::TempDir dir;
  LogTexts logs;
  const fs::path path = dir / "busy.sock";
  Hub live(configAt(path));
  ASSERT_EQ(live.start(std::nullopt, 0, nullptr), StartResult::started);

  Hub late(configAt(path));
  // A path whose socket accepts connections is not taken over: the second hub fails with
  // server_failed and logs the reason with the path.
  EXPECT_EQ(late.start(std::nullopt, 0, nullptr), StartResult::server_failed);
  EXPECT_FALSE(late.started());
  EXPECT_TRUE(logs.has("failed to start hook server: Unix socket already in use: " + path.string()));
  // The first hub still serves the path after the failed attempt.
  Client c = Client::unix(path.string());
  ASSERT_TRUE(c.sendLine(probe()));
  EXPECT_EQ(c.readLine(), kAllow);
  // A failed start keeps nothing and may be retried elsewhere.
  EXPECT_EQ(late.start((dir / "free.sock").string(), 0, nullptr), StartResult::started);
}

TEST(Hub, StaleSocketOfOursIsReplaced) {
  testsupport::TempDir dir;
  const fs::path path = dir / "stale.sock";
  // A socket file of this user that refuses connections counts as stale, so start removes it and
  // binds afresh.
  leaveStaleSocket(path);
  ASSERT_TRUE(fs::is_socket(path));
  Hub hub(configAt(path));
  ASSERT_EQ(hub.start(std::nullopt, 0, nullptr), StartResult::started);
  Client c = Client::unix(path.string());
  ASSERT_TRUE(c.sendLine(probe()));
  EXPECT_EQ(c.readLine(), kAllow);
}

TEST(Hub, AnythingButOurOwnSocketAtThePathFailsTheStart) {
  testsupport::TempDir dir;
  // A regular file at the path fails the start and keeps its contents.
  const fs::path file = dir.write("file.sock", "keep me");
  Hub a(configAt(file));
  EXPECT_EQ(a.start(std::nullopt, 0, nullptr), StartResult::server_failed);
  EXPECT_EQ(testsupport::readFile(file), "keep me");

  const fs::path target = dir / "target.sock";
  leaveStaleSocket(target);
  const fs::path link = dir / "link.sock";
  // A symlink is refused even when it points at a stale socket of ours, and the link itself stays
  // in place.
  fs::create_symlink(target, link);
  Hub b(configAt(link));
  EXPECT_EQ(b.start(std::nullopt, 0, nullptr), StartResult::server_failed);
  EXPECT_TRUE(fs::is_symlink(link));

  fs::create_directory(dir / "dir.sock");
  Hub d(configAt(dir / "dir.sock"));
  EXPECT_EQ(d.start(std::nullopt, 0, nullptr), StartResult::server_failed);

  // Only root can hand the socket to another uid; a stale socket owned by someone else is neither
  // removed nor replaced.
  if (::geteuid() == 0) {
    const fs::path foreign = dir / "foreign.sock";
    leaveStaleSocket(foreign);
    ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
    Hub f(configAt(foreign));
    EXPECT_EQ(f.start(std::nullopt, 0, nullptr), StartResult::server_failed);
    EXPECT_TRUE(fs::is_socket(foreign));
  }
}

TEST(Hub, TakenPortFailsTheStartAndTheSocketLeftBehindIsReusedLater) {
  testsupport::TempDir dir;
  const fs::path path = dir / "h.sock";
  std::uint16_t taken = 0;
  // The port stays held through the first start, so its TCP bind fails after the Unix socket file
  // already exists.
  int holder = holdPort(&taken);
  {
    Hub hub(configAt(path));
    EXPECT_EQ(hub.start(std::nullopt, taken, nullptr), StartResult::server_failed);
  }
  ::close(holder);
  // The failed start left its socket file behind; the next start treats it as stale and replaces
  // it.
  EXPECT_TRUE(fs::is_socket(path));
  Hub hub(configAt(path));
  EXPECT_EQ(hub.start(std::nullopt, 0, nullptr), StartResult::started);
}

TEST(Hub, PeersOfAnotherUserAreTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testsupport::TempDir dir;
  // 0711 lets another uid pass through the folder to reach the socket without listing it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const fs::path path = dir / "h.sock";
  Hub hub(configAt(path));
  ASSERT_EQ(hub.start(std::nullopt, 0, nullptr), StartResult::started);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);  // let the other user reach the peer check

  // Everything the child needs is built first: it only makes system calls after the fork.
  const std::string pathText = path.string();
  const std::string lines = platform::json::compact(Json{{"session_id", "intruder"}, {"hook_event_name", "UserPromptSubmit"}}) +
                            "\n" + platform::json::compact(probe()) + "\n";
  pid_t child = ::fork();
  if (child == 0) {
    // The child drops to another uid; each exit code names the step that failed, and 0 means the
    // server closed the connection without answering either line.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    Client c = Client::unix(pathText);
    if (!c.connected()) ::_exit(4);
    c.send(lines);
    ::_exit(c.closedByPeer() ? 0 : 5);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The intruder's UserPromptSubmit created no session.
  EXPECT_EQ(hub.snapshot_sessions(), "{\"sessions\":[]}");
}

// A host whose callback waits for its main thread, while that thread calls into the hub:
// the hub call returns at once, the clear-question call with its own snapshot delivered on the
// host's thread, and the running delivery brings the change once more afterwards.
TEST(Hub, HostThreadCallsDoNotWaitForACallbackThatWaitsForThem) {
  testsupport::TempDir dir;
  std::mutex m;
  std::condition_variable cv;
  bool inCallback = false, hostDone = false, waitedOut = false;
  std::vector<std::string> seen;
  // Records every snapshot; on the first one showing session s with a question pending and waiting
  // for input, it holds the delivery for up to 5 s until the host thread is done, as a callback
  // that needs the host's main thread would.
  auto callback = [&](const std::string& text) {
    std::unique_lock lock(m);
    seen.push_back(text);
    cv.notify_all();
    const Json s = Recorder::sessionOf(Json::parse(text), "s");
    if (inCallback || !s.is_object() || !s.value("askUserQuestionPending", false) || s["phase"] != "waiting_input")
      return;
    inCallback = true;
    cv.notify_all();
    // waitedOut turns true only if hostDone never came, which would mean the hub calls below
    // waited behind this callback.
    waitedOut = !cv.wait_for(lock, std::chrono::seconds(5), [&] { return hostDone; });
  };
  Hub hub(configAt(dir / "h.sock"));
  ASSERT_EQ(hub.start(std::nullopt, 0, callback), StartResult::started);
  Client c = Client::unix((dir / "h.sock").string());
  // An AskUserQuestion PreToolUse marks the question pending and puts s in waiting_input, which
  // traps the delivery thread inside the callback.
  ASSERT_TRUE(c.sendLine({{"session_id", "s"}, {"hook_event_name", "PreToolUse"}, {"tool_name", "AskUserQuestion"}}));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inCallback; }));
  }
  // Called while the delivery thread sits in the callback; if this call waited for that delivery
  // it would stall until the 5 s time-out.
  EXPECT_EQ(hub.clear_ask_user_question("s"), ClearResult::done);
  {
    // The host's own thread has already delivered the cleared state.
    std::lock_guard lock(m);
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(Recorder::sessionOf(Json::parse(seen.back()), "s").value("askUserQuestionPending", true));
  }
  // Once the question is cleared nothing is held for it, so resolve_question answers at once.
  EXPECT_EQ(hub.resolve_question("s", "{}"), ResolveResult::nobody_waiting);
  {
    std::lock_guard lock(m);
    hostDone = true;
  }
  cv.notify_all();
  std::unique_lock lock(m);
  // Released, the stuck delivery goes on, and the cleared state arrives once more.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] {
    return !seen.empty() && !Recorder::sessionOf(Json::parse(seen.back()), "s").value("askUserQuestionPending", true);
  }));
  EXPECT_FALSE(waitedOut);
  // Clearing moved the session from waiting_input back to processing.
  EXPECT_EQ(Recorder::sessionOf(Json::parse(seen.back()), "s")["phase"], "processing");
}

}  // namespace hub_test
}  // namespace vireo_drover
