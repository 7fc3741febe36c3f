/*
 * Starts a headless Chromium child for tests and stops it again. The constructor spawns it with a
 * private profile and HOME, logs its output, and polls DevToolsActivePort until the file names the
 * debugging port and browser path, killing the child on timeout. skipIdleTime opens one WebSocket
 * per page to turn on virtual time and keeps it. The destructor closes those connections, then
 * sends SIGTERM and, after a bounded wait, SIGKILL.
 */
#include "tests/support/headless_chromium.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/json_full.h"
#include "platform/websocket.h"

extern char** environ;

namespace testsupport {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(5);

std::string chromiumBinary() {
  // The first executable path wins; if neither exists, construction throws.
  for (const char* candidate : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  throw std::runtime_error("chromium is not installed (scripts/setup installs it)");
}

}  // namespace

HeadlessChromium::HeadlessChromium() {
  const auto& dir = profile_.path();
  std::filesystem::create_directories(dir / "home");
  // Port 0 lets Chromium pick a free port and write it to DevToolsActivePort. The resolver rule
  // makes every host except loopback fail to resolve.
  std::vector<std::string> args{chromiumBinary(),
                                "--headless",
                                "--no-sandbox",
                                "--remote-debugging-port=0",
                                "--user-data-dir=" + (dir / "profile").string(),
                                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
                                "--disable-background-networking",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-component-update",
                                "--disable-sync",
                                "--disable-gpu",
                                "--disable-quic",
                                "--disable-extensions",
                                "--mute-audio",
                                "about:blank"};
  std::vector<std::string> env;
  // Inherited HOME and XDG entries are dropped, so the ones added below are the only ones and
  // point into the temporary folder.
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("XDG_CACHE_HOME=")) continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "home" / ".config").string());
  env.push_back("XDG_CACHE_HOME=" + (dir / "home" / ".cache").string());
  // argv and envp point into args and env, which must outlive posix_spawn; both arrays end with
  // nullptr.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string log = (dir / "chromium.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Stdin reads /dev/null, stdout truncates the log, and stderr duplicates stdout into the same
  // log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn returns an error number rather than setting errno, so only rc is checked.
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start chromium");

  auto portFile = dir / "profile" / "DevToolsActivePort";
  auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("chromium exited at start; see its log");
    }
    std::error_code ec;
    // The error_code overload keeps a filesystem error from throwing; the loop simply tries again.
    if (std::filesystem::exists(portFile, ec)) {
      std::string text = readFile(portFile);
      auto newline = text.find('\n');
      // The file may be half written, so it counts only once a newline is followed by more text:
      // the port, then the browser path.
      if (newline != std::string::npos && text.size() > newline + 1) {
        port_ = std::stoi(text.substr(0, newline));
        browserPath_ = text.substr(newline + 1);
        while (!browserPath_.empty() && (browserPath_.back() == '\n' || browserPath_.back() == '\r')) browserPath_.pop_back();
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error("chromium did not report its DevTools port");
}

HeadlessChromium::~HeadlessChromium() {
  // Each virtual-time connection gets its own 200 ms to close before the process is signalled.
  for (auto& clock : clocks_) clock->close(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + kStopLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void HeadlessChromium::skipIdleTime(const std::string& pageWebSocketUrl) {
  auto clock = std::make_unique<platform::websocket::Client>();
  clock->start(pageWebSocketUrl);
  // One ten-second deadline covers the send and every receive after it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (!clock->sendText(R"({"id":1,"method":"Emulation.setVirtualTimePolicy","params":{"policy":"advance"}})", deadline)) {
    throw std::runtime_error("cannot reach the page to set its clock");
  }
  while (true) {
    auto frame = clock->receive(deadline);
    if (!frame) throw std::runtime_error("the page did not answer the clock request");
    auto reply = platform::json::parse(frame->data);
    // Events and other non-matching frames are skipped; a missing id reads as 0 and is skipped
    // too.
    if (!reply || !reply->is_object() || reply->value("id", 0) != 1) continue;
    if (reply->contains("error")) throw std::runtime_error("the page refused virtual time: " + frame->data);
    break;
  }
  // The client moves into clocks_, so the connection, and the policy with it, lasts until the
  // destructor.
  clocks_.push_back(std::move(clock));
}

std::string HeadlessChromium::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string HeadlessChromium::browserWebSocketUrl() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + browserPath_;
}

}  // namespace testsupport
