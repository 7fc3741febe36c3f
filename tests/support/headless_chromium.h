#pragma once
// One headless Chromium for the tests of a process: a temporary profile and HOME,
// kept on loopback, its DevTools port read from "DevToolsActivePort", ended by its pid.
#include <filesystem>
#include <string>
#include <sys/types.h>

#include "tests/support/test_support.h"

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

 private:
  TempDir profile_;
  TempDir files_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string browserPath_;
};

}  // namespace testsupport
