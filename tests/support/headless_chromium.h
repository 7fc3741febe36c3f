#pragma once
// One headless Chromium for the tests of a process: a temporary profile and HOME,
// kept on loopback, its DevTools port read from "DevToolsActivePort", ended by its pid.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

#include "tests/support/test_support.h"

namespace platform::websocket {
class Client;
}

namespace testsupport {

class HeadlessChromium {
 public:
  // Starts Chromium and waits for its DevTools port; throws std::runtime_error when it
  // does not come up.
  HeadlessChromium();
  ~HeadlessChromium();  // SIGTERM, then SIGKILL after a bounded wait
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string endpoint() const;
  // The browser target's WebSocket URL (for Target.* commands).
  std::string browserWebSocketUrl() const;
  // A folder for fixture pages, removed with the browser.
  const TempDir& files() const { return files_; }
  pid_t pid() const { return pid_; }
  // Lets the page's clock jump to its next timer whenever the page has nothing else to
  // do, for as long as the browser runs: scripts that pace themselves with setTimeout
  // run their steps in order, and Date.now() tells the time they would have taken, without
  // the test waiting that long. Throws std::runtime_error when the page refuses.
  void skipIdleTime(const std::string& pageWebSocketUrl);

 private:
  TempDir profile_;
  TempDir files_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string browserPath_;
  // The virtual time policy holds while the connection that set it stays open.
  std::vector<std::unique_ptr<platform::websocket::Client>> clocks_;
};

}  // namespace testsupport
