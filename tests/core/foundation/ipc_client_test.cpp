/*
 * Exercises the IPC client against peers that behave in controlled ways over a Unix socket inside
 * a temporary data root. Most cases live in one table, kPeerCases, which the parameterized
 * PeerBehaviour test walks. Each row picks a setup, calls talk with its time-out, then checks the
 * reply or the error's kind and message and the elapsed time. Some rows also check that
 * fireAndForget fails with the same error. Separate tests cover the exact request line, the socket
 * path length limit, fire-and-forget time-outs and broken pipes, and the wording of client errors.
 * A DataRoot or ScopedEnv must exist before any socket path is taken, because Paths::socketFile
 * follows HARROW_HOME.
 */
#include "platform/json_full.h"
#include "core/foundation/ipc_client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

#include "core/foundation/paths.h"
#include "tests/support/test_daemon.h"
#include "tests/support/test_support.h"

namespace ipc_client_test {

namespace {

using flarepost::IPCClient;
using flarepost::IPCClientError;
using flarepost::IPCOp;
using flarepost::IPCReply;
using flarepost::IPCRequest;
using flarepost::Paths;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Kind = IPCClientError::Kind;

// Zeroing the struct first and copying at most sizeof(sun_path) - 1 bytes keeps a terminating zero
// in sun_path. A longer path would be cut short.
sockaddr_un addressOf(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.string().size(), sizeof(addr.sun_path) - 1));
  return addr;
}

// A listening socket at path; the file stays behind when it closes, as after a crash.
int listenAt(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = addressOf(path);
  // A failure at any of the three steps records a non-fatal test failure and returns -1.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
    ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

using testsupport::awaitClose;
using testsupport::sendAll;

// The request line, up to and including its line feed (or to the client's close).
std::string readRequest(int fd) { return testsupport::readRequestLine(fd); }

// The desktop application's stand-in, with `peer` serving every connection on its own thread.
struct FakeDaemon : testsupport::TestDaemon {
  using Peer = std::function<void(int fd)>;
  // Wraps peer as a custom answer for TestDaemon, which listens at socket.
  FakeDaemon(const fs::path& socket, Peer peer)
      : TestDaemon(socket, testsupport::DaemonAnswer::custom(std::move(peer))) {}
};

// A temporary data root, short enough for a socket path, with its "run" folder.
struct DataRoot {
  testsupport::TempDir dir;
  // Members initialize in declaration order, so dir must stay above this line: the value given to
  // HARROW_HOME is built from dir.
  testsupport::ScopedEnv env{"HARROW_HOME", (dir / "h").string()};
  // The socket's parent folder must exist before any daemon can bind there.
  DataRoot() { fs::create_directories(dir / "h" / "run"); }
  // Read through Paths, so the path follows the HARROW_HOME set above.
  fs::path socket() const { return Paths::socketFile(); }
};

// The smallest reply that decodes; the line feed ends it.
std::string okLine() { return "{\"ok\":true}\n"; }

// Only op is set, so it encodes as {"op":"status"}.
IPCRequest status() {
  IPCRequest r;
  r.op = IPCOp::status;
  return r;
}

// ---- One table of peer behaviours ------------------------------------------------------

enum class Setup { none, stale, serve, foreignUser, backlogFull };

// Table rows fill these fields by position, so reordering or inserting a field shifts every row's
// values.
struct PeerCase {
  const char* name;
  Setup setup;
  FakeDaemon::Peer peer;
  // Seconds passed to talk. The elapsed time must also stay below this value plus half a second.
  double timeout;
  std::optional<Kind> error;         // nullopt: a reply is expected
  std::string message;               // exact message, or its start when `prefixOnly`
  bool prefixOnly = false;
  std::function<void(const IPCReply&)> checkReply = {};
  double minSeconds = 0;             // the call must take at least this long
  // When true, fireAndForget on the same request must fail with exactly the error that talk
  // returned.
  bool fireAndForgetFailsAlike = false;
  // An extra check on the error message, run after the exact or prefix match.
  std::function<void(const std::string&)> checkMessage = {};
  bool bigRequest = false;           // more than the socket buffers hold
};

// gtest prints a parameter through this, so failures show the row name instead of raw struct
// bytes.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

// The reader names the column where the input ended: one past the bytes collected.
void collectedNearTheLimit(const std::string& message) {
  EXPECT_LE(message.size(), 320u) << "the description must stay short";
  auto at = message.find("column ");
  ASSERT_NE(at, std::string::npos) << message;
  // stol reads the digits after "column " and stops at the first non-digit.
  long column = std::stol(message.substr(at + 7));
  // Columns count from 1, so column - 1 is the byte count. For example, column 1,002,001 means
  // 1,002,000 bytes, which lies inside the allowed 1,000,000 to 1,004,095.
  EXPECT_GE(column - 1, 1'000'000);
  EXPECT_LE(column - 1, 1'004'095);
}

// The prefix and the closing quote, brace and line feed add 23 bytes. A filler of 990,000
// therefore gives 990,023 bytes in all.
std::string hugeReply(std::size_t filler) {
  return "{\"ok\":true,\"error\":\"" + std::string(filler, 'x') + "\"}\n";
}

const PeerCase kPeerCases[] = {
    {"NoSocketFile", Setup::none, {}, 2, Kind::noSocket, "", false, {}, 0, true},
    {"StaleSocketFile", Setup::stale, {}, 2, Kind::ioError, std::string("connect(): ") + std::strerror(ECONNREFUSED),
     false, {}, 0, true},
    {"AcceptAndClose", Setup::serve, [](int) {}, 2, Kind::badReply, "empty reply"},
    {"ReadThenCloseWithoutAByte", Setup::serve, [](int fd) { readRequest(fd); }, 2, Kind::badReply, "empty reply"},
    {"ReplyFollowedByGarbage", Setup::serve,
     [](int fd) {
       readRequest(fd);
       // Only the first line counts as the reply: pid 7 must come through, and the second line and
       // the trailing bytes are ignored.
       sendAll(fd, "{\"ok\":true,\"pid\":7}\n{\"ok\":false}\ngarbage \x01\x02");
     },
     2, std::nullopt, "", false,
     [](const IPCReply& r) {
       EXPECT_TRUE(r.ok);
       EXPECT_EQ(r.pid, 7);
     }},
    {"NoLineFeedThenClose", Setup::serve,
     [](int fd) {
       readRequest(fd);
       // With no line feed, the bytes collected before the peer closes must still decode as the
       // reply.
       sendAll(fd, "{\"ok\":true}");
     },
     2, std::nullopt, "", false, [](const IPCReply& r) { EXPECT_TRUE(r.ok); }},
    {"ReplyInSmallPieces", Setup::serve,
     [](int fd) {
       readRequest(fd);
       // One byte per send, so the client has to join many short reads into one line.
       for (char c : std::string("{\"ok\":false,\"error\":\"busy\"}\n")) sendAll(fd, std::string(1, c));
       // The peer does not close first, so only the line feed can end this reply.
       awaitClose(fd);
     },
     2, std::nullopt, "", false,
     [](const IPCReply& r) {
       EXPECT_FALSE(r.ok);
       EXPECT_EQ(r.error, "busy");
     }},
    {"SilentPeer", Setup::serve,
     [](int fd) {
       // Nothing is sent back, so the client can only stop at its 0.2 s time-out. It must take at
       // least 0.15 s and report an empty reply.
       readRequest(fd);
       awaitClose(fd);
     },
     0.2, Kind::badReply, "empty reply", false, {}, 0.15},
    {"HalfReplyThenSilence", Setup::serve,
     [](int fd) {
       readRequest(fd);
       // A partial value followed by silence: at the time-out the partial bytes fail to decode.
       // The message then starts with "decode: " rather than "empty reply".
       sendAll(fd, "{\"ok\":tr");
       awaitClose(fd);
     },
     0.2, Kind::badReply, "decode: ", true, {}, 0.15},
    {"NotJson", Setup::serve,
     [](int fd) {
       readRequest(fd);
       sendAll(fd, "hello\n");
     },
     2, Kind::badReply, "decode: ", true},
    {"JsonWithoutOk", Setup::serve,
     [](int fd) {
       readRequest(fd);
       // Valid JSON without the required ok field still fails decoding.
       sendAll(fd, "{\"choice\":\"x\"}\n");
     },
     2, Kind::badReply, "decode: ", true},
    {"LargeReplyUnderTheLimit", Setup::serve,
     [](int fd) {
       readRequest(fd);
       // 990,023 bytes, below the collecting limit, so the whole error string must arrive.
       sendAll(fd, hugeReply(990'000));
     },
     2, std::nullopt, "", false, [](const IPCReply& r) { EXPECT_EQ(r.error->size(), 990'000u); }},
    // A reply nested deeper than any real one is refused before it is built.
    {"ReplyNested129Deep", Setup::serve,
     [](int fd) {
       readRequest(fd);
       // The outer object plus 128 arrays makes 129 levels of nesting.
       sendAll(fd, "{\"ok\":true,\"x\":" + std::string(128, '[') + std::string(128, ']') + "}\n");
     },
     2, Kind::badReply, "decode: JSON nested deeper", true},
    {"ReplyNested100000Deep", Setup::serve,
     [](int fd) {
       readRequest(fd);
       // The depth refusal must give the same message at 100,000 levels.
       sendAll(fd, "{\"ok\":true,\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}\n");
     },
     2, Kind::badReply, "decode: JSON nested deeper", true},
    // Collecting stops near 1,000,000 bytes: the cut reply no longer decodes, and the
    // client returns at once instead of waiting for the rest or for the time-out.
    {"OversizedReplyIsCut", Setup::serve,
     [](int fd) {
       readRequest(fd);
       // The 30 s time-out leaves room to wait, so the message check, not the clock, shows where
       // collecting stopped.
       sendAll(fd, hugeReply(1'500'000));
       awaitClose(fd);
     },
     30, Kind::badReply, "decode: ", true, {}, 0, false, collectedNearTheLimit},
    // Bounded as a whole: the write and the read share the one deadline.
    {"NeverReads", Setup::serve, [](int fd) { awaitClose(fd); }, 0.5, Kind::badReply, "empty reply", false, {}, 0.45,
     false, {}, true},
    {"NeverAccepts", Setup::backlogFull, {}, 0.5, Kind::ioError, std::string("connect(): ") + std::strerror(ETIMEDOUT),
     false, {}, 0.45, true},
    {"PeerOfAnotherUser", Setup::foreignUser, {}, 2, Kind::ioError, std::string("connect(): ") + std::strerror(EACCES),
     false, {}, 0, true},
};

// Serves {"ok":true} to every connection from a child process running as `nobody`.
struct ForeignDaemon {
  // -1 means no child was forked, and the destructor then kills nothing.
  pid_t pid = -1;
  // True only once the child has written its ready byte.
  bool started = false;
  // `base` is our own temporary folder: only folders from it down are opened up.
  ForeignDaemon(const fs::path& base, const fs::path& socket) {
    // Used as both the group id and the user id of the child.
    const uid_t nobody = 65534;
    // Walks upward from the socket's folder, giving others search permission (0711) on each folder
    // so the other user can reach the socket.
    for (fs::path p = socket.parent_path();; p = p.parent_path()) {
      ::chmod(p.c_str(), 0711);
      // chmod runs before this check, so base itself is opened too. The walk also stops at a path
      // with no relative part or at one that is its own parent.
      if (p == base || !p.has_relative_path() || p == p.parent_path()) break;
    }
    // Handing the socket's folder to that user lets the child create the socket file there.
    if (::chown(socket.parent_path().c_str(), nobody, nobody) != 0) ADD_FAILURE() << "chown";
    sockaddr_un addr = addressOf(socket);
    // The child writes one byte after listen succeeds, and the parent blocks reading it. talk
    // therefore never runs before the socket exists.
    int ready[2];
    if (::pipe(ready) != 0) ADD_FAILURE() << "pipe";
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      // setgid must come before setuid, because after the user id drops the group can no longer
      // change. Exit codes 2 to 4 mark the failing step, but the parent only sees the pipe close.
      if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0) ::_exit(3);
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(4);
      // Answers each connection with one ok line, then closes without reading. It loops until the
      // destructor kills it.
      for (;;) {
        int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) continue;
        const char reply[] = "{\"ok\":true}\n";
        ::send(conn, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
        ::close(conn);
      }
    }
    ::close(ready[1]);
    // The parent has closed its write end, so a child that exits early makes read return 0 and
    // leaves started false.
    char c = 0;
    started = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  // waitpid reaps the killed child so no zombie remains.
  ~ForeignDaemon() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A listener that never accepts, its backlog filled by connections nobody takes.
struct FullBacklog {
  int listener = -1;
  std::vector<int> waiting;
  explicit FullBacklog(const fs::path& socket) {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = addressOf(socket);
    // A backlog of 0 asks for the shortest pending queue.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 0) != 0)
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    // Nonblocking connects fill the queue without waiting. The first refused one shows the queue
    // is full, and a later connect from the client then has to hit its deadline.
    for (int i = 0; i < 64; ++i) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      // The refused socket is closed, and the ones already queued stay open to hold the queue
      // full.
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(c);
        return;
      }
      waiting.push_back(c);
    }
    // Reached only when all 64 connects succeeded.
    ADD_FAILURE() << "the backlog never filled";
  }
  ~FullBacklog() {
    // The queued clients close before the listener.
    for (int c : waiting) ::close(c);
    ::close(listener);
  }
};

class PeerBehaviour : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerBehaviour, Talk) {
  const PeerCase& c = GetParam();
  // Running the peer as another user takes chown and setuid, which need root.
  if (c.setup == Setup::foreignUser && ::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  DataRoot root;
  // Only the one that matches the setup is built. All three end with the test, after the checks.
  std::optional<FakeDaemon> daemon;
  std::optional<ForeignDaemon> foreign;
  std::optional<FullBacklog> backlog;
  switch (c.setup) {
    case Setup::none: break;
    // Binding leaves the socket file behind and closing removes the listener. connect then gets
    // ECONNREFUSED.
    case Setup::stale: ::close(listenAt(root.socket())); break;
    case Setup::serve: daemon.emplace(root.socket(), c.peer); break;
    case Setup::backlogFull: backlog.emplace(root.socket()); break;
    case Setup::foreignUser:
      // The temporary folder is the base, so the chmod walk stops there.
      foreign.emplace(root.dir.path(), root.socket());
      // Folders above our temporary one may keep another user out.
      if (!foreign->started) GTEST_SKIP() << "the other user cannot reach the temporary folder";
      break;
  }

  IPCRequest request = status();
  // 4,000,000 bytes exceeds what the socket buffers hold, so the write itself must run into the
  // deadline.
  if (c.bigRequest) request.detail = std::string(4'000'000, 'x');
  auto start = Clock::now();
  auto reply = IPCClient::talk(request, c.timeout);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  if (c.error) {
    ASSERT_FALSE(reply.has_value()) << "unexpected reply";
    EXPECT_EQ(reply.error().kind, *c.error) << reply.error().describe();
    // rfind(prefix, 0) == 0 is a starts-with test.
    if (c.prefixOnly)
      EXPECT_EQ(reply.error().message.rfind(c.message, 0), 0u) << reply.error().message.substr(0, 200);
    else
      EXPECT_EQ(reply.error().message, c.message);
    if (c.checkMessage) c.checkMessage(reply.error().message);
  } else {
    // gtest evaluates the streamed text only when the assertion fails, so error() is called only
    // when there is no reply. substr keeps huge messages out of the log.
    ASSERT_TRUE(reply.has_value()) << reply.error().describe().substr(0, 300);
    c.checkReply(*reply);
  }
  EXPECT_GE(seconds, c.minSeconds);
  // Half a second of slack over the time-out.
  EXPECT_LT(seconds, c.timeout + 0.5);  // no peer keeps the client past its time-out

  if (c.fireAndForgetFailsAlike) {
    start = Clock::now();
    // Sends the same request, big detail included, so the two calls meet the same peer state.
    auto sent = IPCClient::fireAndForget(request);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), reply.error());
    EXPECT_LT(seconds, IPCClient::kFireAndForgetTimeoutSec + 0.5);
  }
  if (c.setup == Setup::none) {
    // symlink_status also sees a dangling link, so the failed calls must leave nothing at the
    // path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.socket())));
  }
}

// Each instance is named after its row's name field.
INSTANTIATE_TEST_SUITE_P(IPCClient, PeerBehaviour, ::testing::ValuesIn(kPeerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Request line, path limit, fire-and-forget -------------------------------------------

TEST(IPCClient, EachCallSendsItsRequestAsOneLine) {
  DataRoot root;
  std::mutex m;
  std::vector<std::string> seen;
  // Replies once a line feed has arrived but keeps reading until the client closes. Anything sent
  // after the request line would therefore show up in the recorded text.
  FakeDaemon daemon(root.socket(), [&](int fd) {
    // Everything up to the client's close: the request line and nothing else.
    std::string all;
    char buf[4096];
    ssize_t n;
    bool replied = false;
    // read returns 0 when the client closes, which ends the loop and records the text.
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      all.append(buf, static_cast<std::size_t>(n));
      if (!replied && all.find('\n') != std::string::npos) {
        sendAll(fd, okLine());
        replied = true;
      }
    }
    // Each connection runs on its own thread, so the shared vector is guarded.
    std::lock_guard g(m);
    seen.push_back(all);
  });

  ASSERT_TRUE(IPCClient::fireAndForget(status()).has_value());
  IPCRequest confirm;
  confirm.op = IPCOp::confirm;
  confirm.options = std::vector<std::string>{"Yes", "No", "Always"};
  confirm.timeout = 120;
  ASSERT_TRUE(IPCClient::talk(confirm, 2).has_value());
  // Both calls have closed by now; wait (bounded) for the daemon to record the second.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard g(m);
      if (seen.size() == 2) break;
    }
    // Waits at most 500 × 10 ms, that is 5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard g(m);
  ASSERT_EQ(seen.size(), 2u);
  // The daemon serves connections side by side, so it may record them in either order.
  std::sort(seen.begin(), seen.end());
  // 120 is written without a decimal point, and the keys come out in alphabetical order.
  EXPECT_EQ(seen[0], "{\"op\":\"confirm\",\"options\":[\"Yes\",\"No\",\"Always\"],\"timeout\":120}\n");
  EXPECT_EQ(seen[1], "{\"op\":\"status\"}\n");
}

TEST(IPCClient, SocketPathLengthLimit) {
  testsupport::TempDir dir;
  // 16 bytes.
  const std::size_t suffix = std::string("/run/daemon.sock").size();
  // The +1 counts the slash between the temporary folder and the data root.
  const std::size_t base = dir.path().string().size() + 1;
  // Requires at least two filler bytes at 103.
  if (base + suffix + 2 > 103) GTEST_SKIP() << "temporary folder too long for this test";

  // For example, with a temporary folder of 8 bytes (base 9), rootFor(103) adds 103 − 16 − 9 = 78
  // 'd's. The socket path is then 9 + 78 + 16 = 103 bytes.
  auto rootFor = [&](std::size_t socketBytes) { return dir / std::string(socketBytes - suffix - base, 'd'); };

  {  // 103 bytes: connects and talks.
    fs::path r = rootFor(103);
    testsupport::ScopedEnv env("HARROW_HOME", r.string());
    ASSERT_EQ(Paths::socketFile().string().size(), 103u);
    fs::create_directories(r / "run");
    FakeDaemon daemon(Paths::socketFile(), [](int fd) {
      readRequest(fd);
      sendAll(fd, okLine());
    });
    auto reply = IPCClient::talk(status(), 2);
    ASSERT_TRUE(reply.has_value()) << reply.error().describe();
    EXPECT_TRUE(reply->ok);
  }
  {  // 104 bytes: refused before any connection.
    fs::path r = rootFor(104);
    testsupport::ScopedEnv env("HARROW_HOME", r.string());
    ASSERT_EQ(Paths::socketFile().string().size(), 104u);
    // An empty file sits at the path, so the refusal comes from the length and not from a missing
    // socket.
    dir.write(fs::relative(Paths::socketFile(), dir.path()).string(), "");
    // Both calls must refuse the same way.
    const IPCClientError tooLong{Kind::ioError, "socket path too long"};
    EXPECT_EQ(IPCClient::talk(status(), 2).error(), tooLong);
    EXPECT_EQ(IPCClient::fireAndForget(status()).error(), tooLong);
  }
}

TEST(IPCClient, FireAndForgetReturnsWithoutWaitingForAReply) {
  DataRoot root;
  // The short status line fits in the socket buffer, so the send completes even though the peer
  // never reads.
  FakeDaemon daemon(root.socket(), [](int fd) { awaitClose(fd); });  // never reads, never answers
  auto start = Clock::now();
  EXPECT_TRUE(IPCClient::fireAndForget(status()).has_value());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(IPCClient, FireAndForgetGivesUpOnAPeerThatNeverReads) {
  DataRoot root;
  FakeDaemon daemon(root.socket(), [](int fd) { awaitClose(fd); });
  IPCRequest big = status();
  // 4,000,000 bytes cannot fit in the buffers, so the write blocks until the fire-and-forget
  // deadline and fails with ETIMEDOUT.
  big.detail = std::string(4'000'000, 'x');
  auto start = Clock::now();
  auto sent = IPCClient::fireAndForget(big);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), (IPCClientError{Kind::ioError, std::string("write(): ") + std::strerror(ETIMEDOUT)}));
  // 0.05 s of slack below the deadline.
  EXPECT_GE(seconds, IPCClient::kFireAndForgetTimeoutSec - 0.05);
  EXPECT_LT(seconds, IPCClient::kFireAndForgetTimeoutSec + 0.5);
}

TEST(IPCClient, FireAndForgetToAClosedPeerReportsFailureAndSurvives) {
  DataRoot root;
  int listener = listenAt(root.socket());
  ASSERT_GE(listener, 0);
  // In a child, with SIGPIPE at its default: a broken pipe must not end the process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    IPCRequest big = status();
    big.detail = std::string(4'000'000, 'x');  // far more than the socket buffers hold
    auto sent = IPCClient::fireAndForget(big);
    if (sent) ::_exit(10);
    if (sent.error().kind != Kind::ioError || sent.error().message.rfind("write(): ", 0) != 0) ::_exit(11);
    ::_exit(0);
  }
  // Accepts the one connection and closes it unread, so the child's large write hits a closed
  // peer.
  int conn = ::accept(listener, nullptr, nullptr);
  ::close(conn);  // gone without reading a byte
  ::close(listener);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: reported as delivered; 11: wrong error";
}

TEST(IPCClient, TalkReadsTheAnswerEvenWhenItsWriteFails) {
  DataRoot root;
  FakeDaemon daemon(root.socket(), [](int fd) {
    ::shutdown(fd, SHUT_RD);  // refuses the request, answers anyway
    sendAll(fd, "{\"ok\":false,\"error\":\"too big\"}\n");
    awaitClose(fd);
  });
  IPCRequest big = status();
  big.detail = std::string(4'000'000, 'x');
  auto reply = IPCClient::talk(big, 5);
  ASSERT_TRUE(reply.has_value()) << reply.error().describe();
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->error, "too big");
}

TEST(IPCClientError, Describe) {
  // An empty message gives the kind name alone; otherwise the message follows in quotes.
  EXPECT_EQ((IPCClientError{Kind::noSocket, ""}).describe(), "noSocket");
  EXPECT_EQ((IPCClientError{Kind::ioError, "socket path too long"}).describe(), "ioError(\"socket path too long\")");
  EXPECT_EQ((IPCClientError{Kind::badReply, "empty reply"}).describe(), "badReply(\"empty reply\")");
}

// A person reads the cause and where the application was looked for, not the case names.
TEST(IPCClientError, ExplainNamesTheSocketAndTheCause) {
  DataRoot root;
  const std::string at = root.socket().string();
  // explain drops the "connect(): " and "decode: " prefixes and the bracketed parse-error tag,
  // keeps the cause, and names the socket path in each sentence.
  const std::vector<std::pair<IPCClientError, std::string>> cases = {
      {{Kind::noSocket, ""}, "the desktop application is not running (no socket at " + at + ")"},
      {{Kind::ioError, "connect(): Connection refused"},
       "cannot reach the desktop application at " + at + ": Connection refused"},
      {{Kind::ioError, "socket path too long"}, "cannot reach the desktop application at " + at + ": socket path too long"},
      {{Kind::badReply, "empty reply"}, "the desktop application at " + at + " gave no reply"},
      {{Kind::badReply, "decode: [json.exception.parse_error.101] parse error at line 1, column 1: x"},
       "the desktop application at " + at + " sent a reply that cannot be read: parse error at line 1, column 1: x"},
      {{Kind::badReply, "decode: $.ok: expected a boolean"},
       "the desktop application at " + at + " sent a reply that cannot be read: $.ok: expected a boolean"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.explain(), text);
}

}  // namespace

}  // namespace ipc_client_test
