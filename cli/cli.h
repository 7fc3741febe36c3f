#pragma once
// The command dispatcher of harrow-cli.
#include <string>
#include <string_view>
#include <vector>

namespace flarepost::cli {

// Runs one command. `argv` is the process's argument list, the program's own path first
// (an empty list is allowed). Returns the exit status: 0 success, 1 runtime failure or
// output that could not be written, 2 usage error (an unknown argument included, which
// the hook entry point reports with 1), 124 when no person answered a confirmation;
// `log` passes on tail's.
int run(std::vector<std::string> argv);

// The usage screen, without its final line feed.
std::string usageText(std::string_view programName);

}  // namespace flarepost::cli
