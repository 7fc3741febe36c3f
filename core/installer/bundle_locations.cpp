/*
 * Resolves the running executable, the bundle holding it and the command-line tool. A process-wide
 * pinned path, guarded by a mutex, overrides the process table's answer. bundlePath strips a known
 * bundle-internal suffix from whatever bundleExecutablePath yields, and bundleCLIPath probes
 * inside the bundle first, then beside the executable.
 */
#include "core/installer/bundle_locations.h"

#include <array>
#include <mutex>
#include <string_view>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process_table.h"

namespace flarepost::Installer {

namespace {

std::mutex& pinLock() {
  static std::mutex m;
  return m;
}

std::optional<std::string>& pinned() {
  static std::optional<std::string> path;
  return path;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Links followed, as the file manager's existence test does.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string bundleExecutablePath() {
  {
    std::lock_guard g(pinLock());
    // The lock covers only the read of the pin; the process-table query below runs unlocked.
    if (pinned()) return *pinned();
  }
  if (auto own = platform::ProcessTable::system().executablePath(::getpid())) return *own;
  // The bare name is the last resort when neither the pin nor the process table yields a path.
  return "harrow-cli";
}

void setBundleExecutablePath(std::optional<std::string> path) {
  std::lock_guard g(pinLock());
  pinned() = std::move(path);
}

std::string bundlePath() {
  static constexpr std::array<std::string_view, 3> kSuffixes{"/Contents/MacOS/Harrow", "/Contents/Helpers/harrow-cli",
                                                             "/Contents/Helpers/vireo"};
  std::string exe = bundleExecutablePath();
  for (auto suffix : kSuffixes) {
    // Example: "/Applications/Harrow.app/Contents/Helpers/harrow-cli" gives
    // "/Applications/Harrow.app"; the first matching suffix wins.
    if (endsWith(exe, suffix)) return exe.substr(0, exe.size() - suffix.size());
  }
  return exe;
}

std::string bundleCLIPath() {
  std::string inBundle = bundlePath() + "/Contents/Helpers/harrow-cli";
  if (fileExists(inBundle)) return inBundle;
  // Outside a bundle, bundlePath is the executable itself, so the first probe looks below a file
  // and fails; this sibling probe covers that case.
  std::string beside = (std::filesystem::path(bundleExecutablePath()).parent_path() / "harrow-cli").string();
  if (fileExists(beside)) return beside;
  return "harrow-cli";
}

}  // namespace flarepost::Installer
