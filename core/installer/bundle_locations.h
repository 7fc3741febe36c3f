#pragma once
// Where the running program, its application bundle and the command-line tool lie,
// so that hook commands and the login agent point at the installed copy.
#include <optional>
#include <string>

namespace flarepost::Installer {

// The running executable's path (the front end or tests may pin it; see below).
std::string bundleExecutablePath();
// The application bundle holding the executable: the executable path without its
// bundle-internal suffix ("/Contents/MacOS/Harrow", "/Contents/Helpers/harrow-cli",
// "/Contents/Helpers/vireo"); the executable path itself outside a bundle.
std::string bundlePath();
// harrow-cli inside the bundle, else harrow-cli beside the executable, else the bare "harrow-cli".
std::string bundleCLIPath();

// Pins the executable path (a front end that knows argv[0] better, tests); nullopt
// goes back to asking the system.
void setBundleExecutablePath(std::optional<std::string> path);

}  // namespace flarepost::Installer
