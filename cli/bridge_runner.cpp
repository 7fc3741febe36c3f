#include "cli/bridge_runner.h"

#include <csignal>
#include <unistd.h>

namespace flarepost::cli {

// Until the bridge is built: take the agent's event and answer nothing.
int BridgeRunner::run(std::vector<std::string>) {
  std::signal(SIGPIPE, SIG_IGN);
  char buf[65536];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}

}  // namespace flarepost::cli
