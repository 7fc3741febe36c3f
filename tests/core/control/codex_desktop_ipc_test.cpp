/*
 * Exercises the client for the Codex desktop's per-user Unix socket by running a scripted fake
 * desktop on a real socket under a temporary HOME. Each FakeDesktop thread accepts one connection
 * and hands it to a script. The script reads length-prefixed JSON requests through Peer, records
 * them, and answers or misbehaves. Tests join that thread through requests() or accepted() before
 * they inspect what the client sent. DesktopHome provides the private folder the client's
 * ownership checks expect, and FakeOpen swaps the open tool for a logging script. The tests pin
 * socket checks, framing limits, timeouts, the discover, start, claim and retry sequence,
 * parameter shaping, messages and route selection.
 */
#include "core/control/codex_desktop_ipc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "platform/json_full.h"
#include "platform/tools.h"
#include "tests/support/test_support.h"

namespace codex_desktop_ipc_test {

namespace fs = std::filesystem;
using flarepost::CodexDesktopIPC;
using flarepost::CodexRemotePromptRoute;
using Json = nlohmann::json;
using Result = CodexDesktopIPC::SubmitResult;

// Used as the uid and gid of a different user. The chown, lchown and setuid calls that use it are
// asserted to succeed, so these tests need the privileges to change ownership.
constexpr uid_t kNobody = 65534;

// Prefixes the body with its byte length as four little-endian bytes. For example, a body of "{}"
// becomes 02 00 00 00 followed by "{}".
std::string frame(const std::string& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + body;
}

// A length field alone, without the body it announces.
std::string header(std::uint32_t n) {
  // Same byte order as frame, so header(0) is four zero bytes and header(1) is 01 00 00 00.
  return {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>((n >> 16) & 0xff),
          static_cast<char>((n >> 24) & 0xff)};
}

// Returns -1 when bind or listen fails. Callers check this through FakeDesktop::listening() or the
// child's readiness byte. The zeroed sockaddr_un terminates any path shorter than sun_path.
int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The accepted end of one client connection, as the desktop sees it.
class Peer {
 public:
  // The log is owned by the FakeDesktop. Each parsed request is appended to it, so the test sees
  // requests in arrival order.
  Peer(int fd, std::vector<Json>* log) : fd_(fd), log_(log) {}

  // The next request, or nullopt at end of stream (the client has finished).
  std::optional<Json> read() {
    auto head = readBytes(4);
    if (!head) return std::nullopt;
    std::uint32_t n = 0;
    // Rebuilds the little-endian length from the most significant byte down. For example, bytes 2C
    // 01 00 00 give n = 0x012C = 300.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>((*head)[static_cast<std::size_t>(i)]);
    auto body = readBytes(n);
    if (!body) return std::nullopt;
    // Throws if the client sends a body that is not JSON. The throw happens on the fake's thread.
    Json j = Json::parse(*body);
    log_->push_back(j);
    return j;
  }
  // MSG_NOSIGNAL turns a write to a client that has already hung up into an ignored error instead
  // of a SIGPIPE that would kill the test process.
  void sendRaw(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void send(const Json& j) { sendRaw(frame(j.dump())); }
  void reply(const Json& request, Json fields) {
    fields["type"] = "response";
    // Echoing the request's id is what lets the client match this answer to the request it is
    // waiting on.
    fields["requestId"] = request["requestId"];
    send(fields);
  }
  // Answers every request with `respond` until the client hangs up; an empty object means no answer.
  void serve(const std::function<Json(const Json&)>& respond) {
    while (auto req = read()) {
      Json fields = respond(*req);
      // Skipping the reply while still reading on lets a script model a desktop that stays silent
      // on one request yet keeps the connection open.
      if (!fields.empty()) reply(*req, std::move(fields));
    }
  }

 private:
  std::optional<std::string> readBytes(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      // Each chunk gets up to 5 s, so a client that stalls or closes ends the read with nullopt
      // rather than hanging the fake's thread.
      if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
      // Asks for no more than the bytes still missing, so the bytes of the next frame stay in the
      // socket for the next read.
      ssize_t got = ::recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (got <= 0) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  int fd_;
  std::vector<Json>* log_;
};

// A desktop listening on a socket path that serves one connection with a script.
class FakeDesktop {
 public:
  // The thread is started in the body, after every member exists. The lambda captures this, which
  // is why the destructor must join before members go away.
  FakeDesktop(const std::string& path, std::function<void(Peer&)> script) : listen_(listenAt(path)) {
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listen_, POLLIN, 0};
      // Waits at most 5 s for one client. If none arrives, the thread ends without running the
      // script and accepted_ stays false.
      if (::poll(&p, 1, 5000) <= 0) return;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      // Atomic because the flag is written on the fake's thread and read by the test.
      accepted_ = true;
      Peer peer(fd, &requests_);
      script(peer);
      ::close(fd);
    });
  }
  ~FakeDesktop() { join(); }
  bool listening() const { return listen_ >= 0; }
  // Waits for the script to end; then the recorded requests may be read.
  const std::vector<Json>& requests() {
    // Joining first makes the script's writes to requests_ visible to the test and guarantees no
    // more are appended.
    join();
    return requests_;
  }
  bool accepted() {
    join();
    return accepted_;
  }
  // Ends the wait for a connection that a failing call never made.
  void stopWaiting() {
    // Shutting down the listening socket lets the pending poll return early. Tests whose client
    // never connects then don't sit out the full 5 s wait in accepted() or the destructor.
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
  }

 private:
  void join() {
    // Safe to call repeatedly. After the first call listen_ is -1, so later calls neither close
    // twice nor report listening.
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
  }
  int listen_;
  std::thread thread_;
  std::atomic<bool> accepted_{false};
  std::vector<Json> requests_;
};

// A temporary HOME with the desktop's private folder in it.
struct DesktopHome {
  testsupport::TempHome home;
  // Members initialise in declaration order, so home exists before dir and socket are derived from
  // it.
  fs::path dir = home.home() / ".codex" / "ipc";
  std::string socket = (dir / "ipc.sock").string();
  DesktopHome() {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
  }
};

// Introduction answered with a client id; every other request through `respond`.
std::function<void(Peer&)> desktop(std::function<Json(const Json&)> respond) {
  // The introduction answer hands out client id "me-1". The start-turn test expects every later
  // request to carry that id as sourceClientId.
  return [respond = std::move(respond)](Peer& peer) {
    peer.serve([&](const Json& req) -> Json {
      if (req["method"] == "initialize") return {{"resultType", "success"}, {"result", {{"clientId", "me-1"}}}};
      return respond(req);
    });
  };
}

// A success answer with an empty result object. Discovery answered this way carries no owner id.
Json success() { return {{"resultType", "success"}, {"result", Json::object()}}; }
Json refusal(std::optional<std::string> error) {
  Json j{{"resultType", "error"}};
  // With nullopt the error key is absent altogether, which the refusal test treats differently
  // from an empty string only in how the case is built.
  if (error) j["error"] = *error;
  return j;
}

// An `open` that records each call's arguments, one line per argument and "--" after each call.
struct FakeOpen {
  testsupport::TempDir dir;
  fs::path log = dir / "open.log";
  FakeOpen() {
    auto script = dir.write("open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                                        "'; done\necho -- >> '" + log.string() + "'\n");
    // owner_all gives the script execute permission. Without it the client's launch of open would
    // fail.
    fs::permissions(script, fs::perms::owner_all);
    platform::tools::setPath("open", script.string());
  }
  ~FakeOpen() { platform::tools::setPath("open", ""); }
  // Returns an empty string when the script never ran, because the log file is only created on the
  // first call.
  std::string calls() const { return fs::exists(log) ? testsupport::readFile(log) : ""; }
};

Result submit(const std::string& thread = "thread-1", double timeout = 2.0) {
  // Leaves cwd, model and effort as nullopt, so only the thread id, text and message id shape the
  // request.
  return CodexDesktopIPC::submitPrompt(thread, "hello", "msg-1", std::nullopt, std::nullopt, std::nullopt, timeout);
}

// Expects 36 characters with hyphens at 8, 13, 18 and 23 and uppercase hex everywhere else.
// Lowercase digits such as "a" are rejected.
bool isUpperUuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace codex_desktop_ipc_test

namespace flarepost {
// Readable failures: the kind and the message instead of bytes.
void PrintTo(const CodexDesktopIPC::SubmitResult& r, std::ostream* os) {
  *os << (r.isSubmitted() ? "submitted" : "unavailable(\"" + r.message + "\")");
}
}  // namespace flarepost

using namespace codex_desktop_ipc_test;

// CODEX_HOME points elsewhere, yet the expected path is built from the temporary HOME alone.
TEST(CodexDesktopIPC, SocketPathIsInTheHomeFolderWhateverCodexHomeSays) {
  testsupport::TempHome home;
  testsupport::ScopedEnv codexHome("CODEX_HOME", "/elsewhere");
  EXPECT_EQ(CodexDesktopIPC::defaultSocketPath(), (home.home() / ".codex/ipc/ipc.sock").string());
  EXPECT_EQ(CodexDesktopIPC::threadDeepLink("abc-1"), "codex://threads/abc-1");
}

// Each case starts from a live, accepted-looking socket, breaks exactly one property of the path,
// then checks that the availability check and both operations give the same unavailable message
// and the fake never sees a connection.
TEST(CodexDesktopIPC, SocketsThatFailTheOwnershipChecksAreNeverConnected) {
  struct Case {
    const char* name;
    std::function<void(DesktopHome&, const std::string& listening)> arrange;
  };
  const std::vector<Case> cases{
      {"another user's socket",
       [](DesktopHome& h, const std::string&) { ASSERT_EQ(::lchown(h.socket.c_str(), kNobody, kNobody), 0); }},
      {"group-writable folder", [](DesktopHome& h, const std::string&) { ::chmod(h.dir.c_str(), 0775); }},
      {"folder of another user", [](DesktopHome& h, const std::string&) { ASSERT_EQ(::chown(h.dir.c_str(), kNobody, kNobody), 0); }},
      {"regular file",
       [](DesktopHome& h, const std::string& listening) {
         // The listening socket is moved aside so that a plain file, not a socket, takes the
         // expected name.
         fs::rename(listening, h.dir / "real.sock");
         std::FILE* f = std::fopen(h.socket.c_str(), "w");
         std::fclose(f);
       }},
      {"symbolic link",
       [](DesktopHome& h, const std::string& listening) {
         // The link points at the still-listening socket, so the client is refused over the link
         // itself, not over a dead target.
         fs::rename(listening, h.dir / "real.sock");
         fs::create_symlink(h.dir / "real.sock", h.socket);
       }},
      {"missing", [](DesktopHome& h, const std::string&) { fs::remove(h.socket); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopHome h;
    // A fresh home and fake per case keep one case's ownership changes from leaking into the next.
    FakeDesktop fake(h.socket, desktop([](const Json&) { return success(); }));
    ASSERT_TRUE(fake.listening());
    // Confirms the setup passes before arrange breaks it, so each failure below is caused by that
    // one change.
    ASSERT_TRUE(CodexDesktopIPC::isAvailable(h.socket));
    c.arrange(h, h.socket);
    EXPECT_FALSE(CodexDesktopIPC::isAvailable(h.socket));
    EXPECT_EQ(submit(), Result::unavailable("Codex Desktop IPC 不可用"));
    EXPECT_EQ(CodexDesktopIPC::interruptTurn("thread-1", 1.0), Result::unavailable("Codex Desktop IPC 不可用"));
    // No connection is expected, so the listener is closed to end the fake's wait before
    // accepted() joins.
    fake.stopWaiting();
    EXPECT_FALSE(fake.accepted());
  }
}

// Builds a HOME padded with 'h' so that the default socket path is exactly 103 or 104 bytes. The
// path is accepted at 103 and reported as a connection failure at 104.
TEST(CodexDesktopIPC, SocketPathsLongerThan103BytesFailToConnect) {
  for (std::size_t length : {std::size_t{103}, std::size_t{104}}) {
    SCOPED_TRACE(length);
    testsupport::TempDir base;
    const std::string tail = "/.codex/ipc/ipc.sock";
    std::string home = base.path().string() + "/";
    ASSERT_LT(home.size() + tail.size(), length);
    // For example, if the base directory plus "/" is 20 bytes, the tail is 20 bytes and the length
    // is 103, then 63 'h' characters are added.
    home += std::string(length - tail.size() - home.size(), 'h');
    testsupport::ScopedEnv env("HOME", home);
    fs::create_directories(home + "/.codex/ipc");
    ::chmod((home + "/.codex/ipc").c_str(), 0700);
    ASSERT_EQ(CodexDesktopIPC::defaultSocketPath().size(), length);
    FakeDesktop fake(CodexDesktopIPC::defaultSocketPath(), desktop([](const Json&) { return success(); }));
    ASSERT_TRUE(fake.listening());
    Result r = CodexDesktopIPC::interruptTurn("thread-1", 1.0);
    // In the 104-byte case the client never connects, so the fake's wait is ended here.
    fake.stopWaiting();
    EXPECT_EQ(r, length == 103 ? Result::submitted() : Result::unavailable("Codex Desktop IPC 连接失败"));
  }
}

// The path checks pass, yet the process behind the socket runs as another user: a socket
// swapped in after the check. The client must not talk to it.
TEST(CodexDesktopIPC, APeerOfAnotherUserIsRefusedAfterConnecting) {
  // A child process running as another user creates the listening socket in a world-writable
  // folder. The parent then gives the socket entry back to itself and renames it into the private
  // folder, so every path check passes while the process on the other end still belongs to someone
  // else.
  DesktopHome h;
  testsupport::TempDir drop;
  ::chmod(drop.path().c_str(), 0777);
  const std::string foreign = (drop / "s").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // If dropping privileges fails, the child exits without writing. The parent's read then
    // returns 0 and the ASSERT stops the test.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    int fd = listenAt(foreign);
    char ok = fd >= 0 ? '1' : '0';
    (void)::write(ready[1], &ok, 1);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0) {
      int conn = ::accept(fd, nullptr, nullptr);
      pollfd q{conn, POLLIN, 0};
      ::poll(&q, 1, 5000);  // hold the connection until the client gives up
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');
  // Only the socket entry's owner changes. The peer credentials the client can see after
  // connecting still belong to the child's user.
  ASSERT_EQ(::lchown(foreign.c_str(), ::geteuid(), ::getegid()), 0);
  fs::rename(foreign, h.socket);
  ASSERT_TRUE(CodexDesktopIPC::isAvailable(h.socket));
  EXPECT_EQ(CodexDesktopIPC::interruptTurn("thread-1", 2.0), Result::unavailable("Codex Desktop IPC 连接失败"));
  int status = 0;
  ::waitpid(child, &status, 0);
}

// Each case replaces the answer to the introduction with a framing fault or a flood of unrelated
// frames. The client's interrupt must turn each one into its own message, or succeed where the
// frames are well formed.
TEST(CodexDesktopIPC, FramingFaultsOfTheDesktopBecomeMessages) {
  const std::string prefix = "Codex Desktop IPC：";
  // Sends count broadcasts plus one response with a foreign request id, so unrelated(n) delivers n
  // + 1 frames that the client must skip.
  auto unrelated = [](int count) {
    return [count](Peer& peer, const Json& req) {
      for (int i = 0; i < count; ++i) peer.send({{"type", "broadcast"}, {"method", "tick"}, {"n", i}});
      peer.send({{"type", "response"}, {"requestId", "OTHER"}, {"resultType", "success"}});
      (void)req;
    };
  };
  struct Case {
    const char* name;
    std::function<void(Peer&, const Json& init)> answer;  // the answer to the introduction
    std::optional<std::string> expected;                  // nullopt: the interrupt goes through
  };
  // A response prefix that stops just before the request id's value. The cases append the
  // introduction's id and the closing quote and brace.
  const std::string goodInit = R"({"type":"response","resultType":"success","result":{"clientId":"me-1"},"requestId":")";
  const std::vector<Case> cases{
      {"zero length", [](Peer& p, const Json&) { p.sendRaw(header(0)); }, prefix + "协议帧无效"},
      // Only the header arrives: a client that tried to read the body would time out instead.
      {"one past the limit", [](Peer& p, const Json&) { p.sendRaw(header(268'435'457)); }, prefix + "协议帧无效"},
      {"not an object", [](Peer& p, const Json&) { p.sendRaw(frame("[1,2]")); }, prefix + "协议帧无效"},
      {"128 unrelated frames", [&](Peer& p, const Json& init) { unrelated(127)(p, init); }, prefix + "未收到匹配回执"},
      {"127 unrelated frames, then the answer",
       [&](Peer& p, const Json& init) {
         // 126 broadcasts plus the foreign response make 127 skipped frames before the real
         // answer, one fewer than the 128 that exhaust the client.
         unrelated(126)(p, init);
         p.sendRaw(frame(goodInit + init["requestId"].get<std::string>() + "\"}"));
       },
       std::nullopt},
      {"silence", [](Peer&, const Json&) {}, prefix + "等待回执超时"},
      {"end of stream", [](Peer&, const Json&) {}, prefix + "读取失败"},
      {"frame split across writes",
       [&](Peer& p, const Json& init) {
         std::string bytes = frame(goodInit + init["requestId"].get<std::string>() + "\"}");
         // Seven-byte pieces with short pauses split both the length field and the body across
         // reads, so the client must reassemble one frame from several receives.
         for (std::size_t at = 0; at < bytes.size(); at += 7) {
           p.sendRaw(bytes.substr(at, 7));
           std::this_thread::sleep_for(std::chrono::milliseconds(2));
         }
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopHome h;
    // "silence" and "end of stream" send the same nothing. Only the early return here closes the
    // connection and yields end of stream, while "silence" keeps reading until the client's 0.5 s
    // limit passes.
    const bool hangUp = std::string(c.name) == "end of stream";
    FakeDesktop fake(h.socket, [&](Peer& peer) {
      auto init = peer.read();
      if (!init) return;
      c.answer(peer, *init);
      if (hangUp) return;
      // After the introduction, any later request, such as the interrupt itself, is answered with
      // success.
      peer.serve([](const Json&) { return success(); });
    });
    Result r = CodexDesktopIPC::interruptTurn("thread-1", 0.5);
    EXPECT_EQ(r, c.expected ? Result::unavailable(*c.expected) : Result::submitted());
  }
}

TEST(CodexDesktopIPC, TricklingUnrelatedFramesCannotStretchOneWaitPastTheTimeLimit) {
  DesktopHome h;
  std::atomic<bool> done{false};
  // Broadcasts every 25 ms, which would take about 3.2 s for all 128. A client that restarted its
  // wait on each frame would run far past its 0.3 s limit.
  FakeDesktop fake(h.socket, [&](Peer& peer) {
    if (!peer.read()) return;
    for (int i = 0; i < 128 && !done; ++i) {
      peer.send({{"type", "broadcast"}, {"n", i}});
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  auto start = std::chrono::steady_clock::now();
  Result r = CodexDesktopIPC::interruptTurn("thread-1", 0.3);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Stops the broadcast loop so the fake's thread, and the destructor's join, end promptly.
  done = true;
  EXPECT_EQ(r, Result::unavailable("Codex Desktop IPC：等待回执超时"));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
  // The lower bound shows that the client waited out most of its 0.3 s instead of giving up at
  // once.
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
}

TEST(CodexDesktopIPC, UnsuccessfulIntroductions) {
  struct Case {
    const char* name;
    Json answer;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"success without client id", {{"resultType", "success"}, {"result", Json::object()}}, "Codex Desktop IPC 初始化失败"},
      {"empty client id", {{"resultType", "success"}, {"result", {{"clientId", ""}}}}, "Codex Desktop IPC 初始化失败"},
      {"refused with a reason", {{"resultType", "error"}, {"error", "busy"}}, "Codex Desktop：busy"},
      {"refused on time", {{"resultType", "error"}, {"error", "request-timeout"}}, "Codex Desktop 接收消息超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopHome h;
    // serve answers every request with the case's answer, but only the introduction is expected:
    // one recorded request shows nothing further was sent after the failure.
    FakeDesktop fake(h.socket, [&](Peer& peer) { peer.serve([&](const Json&) { return c.answer; }); });
    EXPECT_EQ(submit(), Result::unavailable(c.expected));
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// The first start is refused with no-client-found. The client then opens the thread's deep link
// once, discovers the owner again and retries, which gives five requests: introduce, discover,
// start, discover, start.
TEST(CodexDesktopIPC, StartTurnClaimsTheThreadAndRetriesOnce) {
  FakeOpen open;
  DesktopHome h;
  int starts = 0;
  FakeDesktop fake(h.socket, desktop([&](const Json& req) -> Json {
    // The two answers put the owner id at the top level and under result. The targets checked
    // below show that both forms are read.
    if (req["method"] == "thread-owner-discovery")
      return starts == 0 ? Json{{"resultType", "success"}, {"handledByClientId", "owner-1"}}
                         : Json{{"resultType", "success"}, {"result", {{"handledByClientId", "owner-2"}}}};
    // starts is only touched on the fake's thread and read by no one else, so a plain int
    // suffices.
    return ++starts == 1 ? refusal("no-client-found") : success();
  }));
  EXPECT_EQ(CodexDesktopIPC::submitPrompt("thread-1", "hello", "msg-1", "/work", "gpt-5", "high", 10.0),
            Result::submitted());
  EXPECT_EQ(open.calls(), "codex://threads/thread-1\n--\n");

  const auto& reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 5u);
  const Json& init = reqs[0];
  EXPECT_EQ(init["method"], "initialize");
  EXPECT_EQ(init["version"], 0);
  EXPECT_EQ(init["sourceClientId"], "initializing-client");
  EXPECT_EQ(init["params"], Json({{"clientType", "CODEX_UNKNOWN"}}));
  EXPECT_FALSE(init.contains("timeoutMs"));
  // With a 10 s budget the first discovery carries 1200 ms, the second 6000 ms and each start 9000
  // ms, as checked below.
  EXPECT_EQ(reqs[1]["timeoutMs"], 1200);
  EXPECT_EQ(reqs[1]["params"], Json({{"hostId", "local"}, {"conversationId", "thread-1"}}));
  EXPECT_EQ(reqs[2]["targetClientId"], "owner-1");
  EXPECT_EQ(reqs[3]["timeoutMs"], 6000);
  EXPECT_EQ(reqs[4]["targetClientId"], "owner-2");
  std::unordered_set<std::string> ids;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i]["type"], "request");
    // Request ids must be uppercase UUIDs, and the set below requires each of them to be distinct.
    EXPECT_TRUE(isUpperUuid(reqs[i]["requestId"].get<std::string>())) << reqs[i]["requestId"];
    ids.insert(reqs[i]["requestId"].get<std::string>());
    if (i > 0) {
      EXPECT_EQ(reqs[i]["version"], 1);
      EXPECT_EQ(reqs[i]["sourceClientId"], "me-1");
    }
  }
  EXPECT_EQ(ids.size(), reqs.size());
  for (std::size_t i : {2u, 4u}) {
    EXPECT_EQ(reqs[i]["method"], "thread-follower-start-turn");
    EXPECT_EQ(reqs[i]["timeoutMs"], 9000);
    EXPECT_EQ(reqs[i]["params"], Json::parse(R"({"conversationId":"thread-1","mcpAppModelContextAttachments":[],
      "turnStartParams":{"clientUserMessageId":"msg-1","cwd":"/work","effort":"high","model":"gpt-5",
      "input":[{"type":"text","text":"hello"}]}})"));
  }
}

// Every discovery and start is refused, so the client claims and retries and still ends with the
// missing-owner message. The deep link is opened only for the first thread id, made of letters,
// digits, a hyphen and an underscore; ids with spaces, semicolons, slashes or nothing at all skip
// the open but not the retry.
TEST(CodexDesktopIPC, ClaimOnlyForPlainThreadIdsAndTheOwnerStillMissing) {
  struct Case {
    std::string thread;
    std::string opened;
  };
  const std::vector<Case> cases{
      {"019a-Thread_2", "codex://threads/019a-Thread_2\n--\n"},
      {"a b", ""},
      {"x;open -a Calculator", ""},
      {"../settings", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    FakeOpen open;
    DesktopHome h;
    FakeDesktop fake(h.socket, desktop([&](const Json& req) -> Json {
      if (req["method"] == "thread-owner-discovery") return refusal("request-timeout");
      return refusal("no-client-found");
    }));
    Result r = submit(c.thread);
    EXPECT_EQ(r, Result::unavailable("Codex Desktop 没有持有该任务"));
    EXPECT_TRUE(CodexDesktopIPC::isMissingOwner(r.message));
    EXPECT_EQ(open.calls(), c.opened);
    const auto& reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 5u);
    // Failed discoveries leave the target out.
    EXPECT_FALSE(reqs[2].contains("targetClientId"));
    EXPECT_FALSE(reqs[4].contains("targetClientId"));
  }
}

// The open tool points at a path that does not exist. The failed claim must not stop the retry, so
// five requests are still made and the second start succeeds.
TEST(CodexDesktopIPC, ClaimWithoutAnOpenToolStillRetries) {
  platform::tools::setPath("open", "/nonexistent/open");
  DesktopHome h;
  int starts = 0;
  FakeDesktop fake(h.socket, desktop([&](const Json& req) -> Json {
    if (req["method"] == "thread-owner-discovery") return success();
    return ++starts == 1 ? refusal("no-client-found") : success();
  }));
  EXPECT_EQ(submit(), Result::submitted());
  platform::tools::setPath("open", "");
  EXPECT_EQ(fake.requests().size(), 5u);
}

// Refusals other than no-client-found produce a message per operation. A missing or empty error
// gives that operation's refusal text, request-timeout gives the timeout text, and any other error
// string is appended after the prefix. None of these triggers a claim through open.
TEST(CodexDesktopIPC, RefusalsGiveTheOperationsOwnMessages) {
  struct Case {
    const char* name;
    std::function<Result()> call;
    std::optional<std::string> error;
    std::string expected;
  };
  auto start = [] { return submit(); };
  auto steer = [] { return CodexDesktopIPC::steerTurn("thread-1", "more", "msg-2", "/work", 2.0); };
  auto interrupt = [] { return CodexDesktopIPC::interruptTurn("thread-1", 2.0); };
  const std::vector<Case> cases{
      {"start, no text", start, std::nullopt, "Codex Desktop 拒绝了消息"},
      {"steer, no text", steer, std::nullopt, "Codex Desktop 拒绝了追加输入"},
      {"interrupt, no text", interrupt, std::nullopt, "Codex Desktop 拒绝了中断"},
      {"start, empty text", start, "", "Codex Desktop 拒绝了消息"},
      {"steer, timed out", steer, "request-timeout", "Codex Desktop 接收消息超时"},
      {"interrupt, other text", interrupt, "turn-not-running", "Codex Desktop：turn-not-running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpen open;
    DesktopHome h;
    FakeDesktop fake(h.socket, desktop([&](const Json& req) -> Json {
      if (req["method"] == "thread-owner-discovery") return success();
      return refusal(c.error);
    }));
    EXPECT_EQ(c.call(), Result::unavailable(c.expected));
    EXPECT_EQ(open.calls(), "");
  }
}

// Only the introduction and the interrupt are sent: no discovery, no target, no claim and no
// retry, even on no-client-found. With a 0.5 s budget the interrupt carries timeoutMs 1.
TEST(CodexDesktopIPC, InterruptMakesOneAttemptWithoutDiscoveryOrClaim) {
  FakeOpen open;
  DesktopHome h;
  FakeDesktop fake(h.socket, desktop([](const Json&) { return refusal("no-client-found"); }));
  Result r = CodexDesktopIPC::interruptTurn("thread-1", 0.5);
  EXPECT_EQ(r, Result::unavailable("Codex Desktop 没有持有该任务"));
  EXPECT_EQ(open.calls(), "");
  const auto& reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["method"], "thread-follower-interrupt-turn");
  EXPECT_EQ(reqs[1]["params"], Json({{"conversationId", "thread-1"}, {"hostId", "local"}}));
  EXPECT_EQ(reqs[1]["timeoutMs"], 1);
  EXPECT_FALSE(reqs[1].contains("targetClientId"));
}

// Whitespace-only cwd and model are left out while whitespace-only effort is sent, and only an
// empty effort is dropped. Non-blank values go out untrimmed. Steering uses its own parameter
// shape and drops cwd entirely.
TEST(CodexDesktopIPC, TurnParametersLeaveOutWhatIsBlank) {
  struct Case {
    const char* name;
    std::function<Result()> call;
    Json params;
  };
  const std::vector<Case> cases{
      {"blank cwd and model left out, blank effort sent",
       [] { return CodexDesktopIPC::submitPrompt("t-1", "hi", "m-1", " \n\t", "  ", " ", 10.0); },
       Json::parse(R"({"conversationId":"t-1","mcpAppModelContextAttachments":[],
         "turnStartParams":{"clientUserMessageId":"m-1","effort":" ","input":[{"type":"text","text":"hi"}]}})")},
      {"untrimmed values sent as given, empty effort left out",
       [] { return CodexDesktopIPC::submitPrompt("t-1", "hi", "m-1", " /w ", "m ", "", 10.0); },
       Json::parse(R"({"conversationId":"t-1","mcpAppModelContextAttachments":[],
         "turnStartParams":{"clientUserMessageId":"m-1","cwd":" /w ","model":"m ","input":[{"type":"text","text":"hi"}]}})")},
      {"steer never sends a cwd", [] { return CodexDesktopIPC::steerTurn("t-1", "more", "m-2", "/work", 10.0); },
       Json::parse(R"({"conversationId":"t-1","clientUserMessageId":"m-2","attachments":[],
         "input":[{"type":"text","text":"more"}]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopHome h;
    FakeDesktop fake(h.socket, desktop([](const Json&) { return success(); }));
    EXPECT_EQ(c.call(), Result::submitted());
    const auto& reqs = fake.requests();
    // Introduction, discovery, then the operation, so the operation's parameters sit in the third
    // request for steer as well as start.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2]["params"], c.params);
  }
}

// The missing-owner message and the raw no-client-found error text are both recognised, while
// other messages, such as the timeout one, are not.
TEST(CodexDesktopIPC, MissingOwnerIsRecognisedInBothForms) {
  EXPECT_TRUE(CodexDesktopIPC::isMissingOwner("Codex Desktop 没有持有该任务"));
  EXPECT_TRUE(CodexDesktopIPC::isMissingOwner("Codex Desktop：no-client-found"));
  EXPECT_FALSE(CodexDesktopIPC::isMissingOwner("Codex Desktop 接收消息超时"));
}

// Steering is chosen only when the turn can be interrupted and both model and effort are absent or
// whitespace-only. A real model or effort, or a turn that can't be interrupted, selects a new
// turn.
TEST(CodexRemotePromptRoute, SteersOnlyARunningTurnWithoutItsOwnModelOrEffort) {
  using R = CodexRemotePromptRoute;
  using O = std::optional<std::string>;
  struct Case {
    bool canInterrupt;
    O model, effort;
    R expected;
  };
  const std::vector<Case> cases{
      {true, std::nullopt, std::nullopt, R::steerTurn}, {true, " ", std::nullopt, R::steerTurn},
      {true, "\n", "\t ", R::steerTurn},                {true, "gpt-5", std::nullopt, R::startTurn},
      {true, std::nullopt, "high", R::startTurn},       {false, std::nullopt, std::nullopt, R::startTurn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.value_or("-") + "/" + c.effort.value_or("-") + (c.canInterrupt ? " running" : ""));
    EXPECT_EQ(R::select(c.canInterrupt, c.model, c.effort), c.expected);
  }
  // Building an unordered_set needs a hash for the route type. The duplicate steerTurn collapses,
  // leaving two entries.
  std::unordered_set<R> set{R::steerTurn, R::startTurn, R::steerTurn};
  EXPECT_EQ(set.size(), 2u);
}
