/*
 * Serves a Unix stream socket for tests. An accept thread polls the listening socket and a stop
 * pipe; each accepted connection takes the next scripted DaemonAnswer, or a copy of the fallback,
 * and is served on its own worker thread. Workers record the line they read under the mutex and
 * signal the condition variable that waitForRequests waits on. Shutdown sets stopping_ to end
 * pauses and writes one byte to the stop pipe to wake every poller, then joins all threads.
 * DaemonHome builds a short temporary HOME and restores the environment afterwards.
 */
#include "tests/support/test_daemon.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Caps each poll at 60 seconds so the millisecond count fits an int; waitClosed polls again until
// its own deadline.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Reads up to a line feed, the peer's close, `limit`, or a byte on `stopFd` (when >= 0).
std::string readLine(int fd, int stopFd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string line;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, stopFd >= 0 ? 2 : 1, msLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (stopFd >= 0 && fds[1].revents)) return line;
    char buf[4096];
    ssize_t got = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return line;
    // Take bytes only up to the line feed so that whatever follows stays unread.
    const void* nl = std::memchr(buf, '\n', static_cast<std::size_t>(got));
    // Example: with "ab\ncd" peeked, take is 3, so "ab\n" is consumed and returned while "cd"
    // stays in the socket.
    std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1 : static_cast<std::size_t>(got);
    ssize_t r = ::recv(fd, buf, take, 0);
    if (r <= 0) return line;
    line.append(buf, static_cast<std::size_t>(r));
    if (nl) return line;
  }
}

// Waits for the peer's close without reading what it still sends.
void waitClosed(int fd, int stopFd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Only POLLRDHUP is asked for, so incoming data does not wake this poll; the peer's shutdown,
    // a hangup or error, or the stop pipe ends the wait.
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, stopFd >= 0 ? 2 : 1, msLeft(deadline));
    // A zero return before the deadline comes from msLeft's 60-second cap, so the wait resumes; a
    // one-hour hold polls about 60 times.
    if ((n < 0 && errno == EINTR) || (n == 0 && Clock::now() < deadline)) continue;
    return;
  }
}

}  // namespace

DaemonAnswer DaemonAnswer::reply(std::string line, std::chrono::milliseconds delay) {
  DaemonAnswer a;
  a.kind = Kind::reply;
  a.line = std::move(line);
  a.delay = delay;
  return a;
}

DaemonAnswer DaemonAnswer::silentClose(std::chrono::milliseconds delay) {
  DaemonAnswer a;
  a.kind = Kind::silentClose;
  a.delay = delay;
  return a;
}

DaemonAnswer DaemonAnswer::hold() {
  DaemonAnswer a;
  a.kind = Kind::hold;
  return a;
}

DaemonAnswer DaemonAnswer::custom(std::function<void(int fd)> peer) {
  DaemonAnswer a;
  a.kind = Kind::custom;
  a.peer = std::move(peer);
  return a;
}

std::string readRequestLine(int fd, std::chrono::milliseconds limit) { return readLine(fd, -1, limit); }

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE; after
    // a short send the loop sends the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void awaitClose(int fd, std::chrono::milliseconds limit) { waitClosed(fd, -1, limit); }

TestDaemon::TestDaemon(fs::path socketPath, DaemonAnswer fallback)
    : socketPath_(std::move(socketPath)), fallback_(std::move(fallback)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socketPath_.string();
  // sun_path must also hold the terminating null copied below, hence >= rather than >.
  if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  std::error_code ec;
  fs::create_directories(socketPath_.parent_path(), ec);
  ::unlink(path.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    std::string why = std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("test daemon cannot listen at " + path + ": " + why);
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestDaemon::~TestDaemon() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // stopPipe_[0] is never read, so this one byte keeps it readable for the accept loop and for
  // every worker polling it at the same time.
  char c = 'x';
  [[maybe_unused]] auto n = ::write(stopPipe_[1], &c, 1);
  acceptor_.join();
  for (auto& w : workers_) w.thread.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  ::unlink(socketPath_.c_str());
}

void TestDaemon::script(std::vector<DaemonAnswer> answers) {
  std::lock_guard lock(mutex_);
  for (auto& a : answers) script_.push_back(std::move(a));
}

void TestDaemon::setFallback(DaemonAnswer answer) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(answer);
}

std::vector<std::string> TestDaemon::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool TestDaemon::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // wait_for with a predicate returns the predicate's last value, so enough lines arriving just at
  // `limit` still count as success.
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::size_t TestDaemon::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void TestDaemon::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop pipe is checked first, so shutdown wins over a connection still waiting to be
    // accepted.
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    DaemonAnswer answer;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
      if (script_.empty()) {
        answer = fallback_;
      } else {
        answer = std::move(script_.front());
        script_.pop_front();
      }
      // Joining workers whose done flag is set keeps workers_ from growing with every connection;
      // the flag is set after serve returns, so these joins do not wait on serving.
      std::erase_if(workers_, [](Worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::thread([this, conn, done, answer = std::move(answer)]() mutable {
                            serve(conn, std::move(answer));
                            done->store(true);
                          }),
                          done});
    }
  }
}

bool TestDaemon::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // The predicate is true once stopping_ is set, so false means the daemon is stopping and a reply
  // then sends nothing.
  return !changed_.wait_for(lock, d, [this] { return stopping_; });
}

void TestDaemon::serve(int fd, DaemonAnswer answer) {
  if (answer.kind == DaemonAnswer::Kind::custom) {
    if (answer.peer) answer.peer(fd);
    ::close(fd);
    return;
  }
  std::string line = readLine(fd, stopPipe_[0], std::chrono::seconds(30));
  // An empty read (timeout, stop or immediate close) records nothing; otherwise the line feed is
  // removed, so "ping\n" is stored as "ping".
  if (!line.empty()) {
    if (line.back() == '\n') line.pop_back();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  switch (answer.kind) {
    case DaemonAnswer::Kind::reply:
      if (pause(answer.delay)) {
        // A reply without a final line feed gets one: "x" goes out as "x\n", and an empty line as
        // "\n".
        if (answer.line.empty() || answer.line.back() != '\n') answer.line += '\n';
        sendAll(fd, answer.line);
      }
      break;
    case DaemonAnswer::Kind::silentClose: pause(answer.delay); break;
    case DaemonAnswer::Kind::hold: waitClosed(fd, stopPipe_[0], std::chrono::hours(1)); break;
    case DaemonAnswer::Kind::custom: break;
  }
  ::close(fd);
}

DaemonHome::DaemonHome() {
  // "/h/run/daemon.sock" and the mkdtemp name must fit under the 104-byte address limit.
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  // 40 bytes cover "/harrow-d-XXXXXX" (16), "/h/run/daemon.sock" (18) and the null; a 70-byte
  // TMPDIR gives 110, not under 104, so /tmp is used.
  if (base.size() + 40 >= 104) base = "/tmp";
  std::string tmpl = base + "/harrow-d-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  home_ = fs::canonical(tmpl);
  // 19 is "/h/run/daemon.sock" plus its terminating null.
  if (home_.string().size() + 19 >= 104) home_ = tmpl;  // a long canonical form: keep the short spelling
  fs::create_directories(dataRoot() / "run");
  auto set = [this](const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    // Each variable's previous value, or its absence, is saved before it changes; the destructor
    // replays the list in reverse.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  };
  set("HOME", home_.string());
  set("HARROW_HOME", dataRoot().string());
  set("CODEX_HOME", std::nullopt);
  set("CLAUDE_CONFIG_DIR", std::nullopt);
}

DaemonHome::~DaemonHome() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
  std::error_code ec;
  fs::remove_all(home_, ec);
}

}  // namespace testsupport
