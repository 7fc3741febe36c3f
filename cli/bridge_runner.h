#pragma once
// The hook entry point: `harrow-cli bridge ...`.
#include <string>
#include <vector>

namespace flarepost::cli {

struct BridgeRunner {
  // Takes the arguments after "bridge"; returns the process's exit status (always 0).
  static int run(std::vector<std::string> args);
};

}  // namespace flarepost::cli
