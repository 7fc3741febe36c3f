#pragma once
// A stand-in for the resident desktop application: a real Unix socket server that
// records each request line and answers from a script. Used by the command-line,
// bridge and start-up tests and benchmarks. Needs no test framework.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// What the daemon does with one connection.
struct DaemonAnswer {
  enum class Kind {
    reply,        // read the request line, wait `delay`, send `line`, close
    silentClose,  // read the request line, wait `delay`, close without a byte
    hold,         // read the request line, say nothing until the client closes
    custom,       // hand the connected socket to `peer` (nothing is read or recorded first)
  };
  Kind kind = Kind::reply;
  std::string line;  // reply: sent as given, with a line feed added when it has none
  std::chrono::milliseconds delay{0};
  std::function<void(int fd)> peer;

  static DaemonAnswer reply(std::string line, std::chrono::milliseconds delay = {});
  static DaemonAnswer silentClose(std::chrono::milliseconds delay = {});
  static DaemonAnswer hold();
  static DaemonAnswer custom(std::function<void(int fd)> peer);
};

class TestDaemon {
 public:
  // Listens at `socketPath` (the folder is created). Throws std::runtime_error when it cannot.
  // Each connection is served on its own thread; `fallback` answers once the script is used up.
  explicit TestDaemon(std::filesystem::path socketPath, DaemonAnswer fallback = DaemonAnswer::reply("{\"ok\":true}"));
  // Stops accepting, ends delays and held connections, joins every thread, removes the socket file.
  ~TestDaemon();
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  // Answers for the next connections, in order of arrival (appended to what is left).
  void script(std::vector<DaemonAnswer> answers);
  void setFallback(DaemonAnswer answer);

  // The request lines received so far without their line feeds, in order of arrival.
  std::vector<std::string> requests() const;
  // Waits until at least `n` request lines are recorded; false when `limit` ran out first.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Connections accepted so far.
  std::size_t connections() const;
  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  void acceptLoop();
  void serve(int fd, DaemonAnswer answer);
  // Sleeps up to `d`; false when the daemon is stopping.
  bool pause(std::chrono::milliseconds d);

  std::filesystem::path socketPath_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<DaemonAnswer> script_;
  DaemonAnswer fallback_;
  std::vector<std::string> requests_;
  std::size_t connections_ = 0;
  bool stopping_ = false;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;  // finished ones are joined as new connections arrive
  std::thread acceptor_;
};

// Socket helpers for custom peers.
// The request line up to and including its line feed (or all bytes before the peer closed);
// gives up after `limit`.
std::string readRequestLine(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Sends every byte without raising SIGPIPE; false when the peer has gone.
bool sendAll(int fd, std::string_view data);
// Waits (bounded) until the client has closed its end; reads nothing.
void awaitClose(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A temporary HOME with a data root (HARROW_HOME) inside it whose socket path stays
// under the 104-byte socket-address limit (falls back to /tmp when TMPDIR is long).
// CODEX_HOME and CLAUDE_CONFIG_DIR are unset. The folder and the variables are restored when destroyed.
class DaemonHome {
 public:
  DaemonHome();
  ~DaemonHome();
  DaemonHome(const DaemonHome&) = delete;
  DaemonHome& operator=(const DaemonHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path dataRoot() const { return home_ / "h"; }
  std::filesystem::path socketPath() const { return dataRoot() / "run" / "daemon.sock"; }

 private:
  std::filesystem::path home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
