/*
 * Shared helpers for the focus strategies: running child programs under the kChildLimit timeout,
 * running AppleScript, activating an application by name or bundle identifier, finding helper
 * binaries in fixed folders, and normalizing working directories and terminal names.
 * find_binary(name) reads a process-wide BinaryRoots that a mutex guards and set_binary_roots
 * replaces, so each lookup sees either the old roots or the new ones, never a mix. Activation
 * tries `open` first and falls back to AppleScript only when open started but reported failure.
 */
#include "drover/src/terminal/jump.h"

#include <mutex>
#include <set>
#include <sys/stat.h>

#include "platform/applescript.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace vireo_drover::terminal {

namespace jump {

namespace {

// The name travels as an argument: a hook payload names the application.
constexpr std::string_view kActivateScript =
    "on run argv\n"
    "tell application (item 1 of argv) to activate\n"
    "end run";

// Function-local statics are initialized on first use in a thread-safe way, so the lock and the
// roots exist before any caller touches them, whatever the static initialization order.
std::mutex& roots_lock() {
  static std::mutex m;
  return m;
}

BinaryRoots& current_roots() {
  static BinaryRoots roots;
  return roots;
}

// stat succeeds for any existing entry, directories included, and follows symlinks; whether the
// entry is executable is not checked.
bool entry_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::expected<platform::process::Result, std::string> run_command(const std::vector<std::string>& argv,
                                                                   platform::process::Options options) {
  // A caller's own timeout is kept; only an unset one gets kChildLimit.
  if (!options.timeout) options.timeout = kChildLimit;
  return platform::process::run(argv, options);
}

std::expected<void, std::string> run_osascript(std::string_view script, const std::vector<std::string>& args) {
  auto r = platform::applescript::run(script, args, kChildLimit);
  if (!r) return std::unexpected("osascript: " + r.error());
  // The script started but failed, so its standard error, made valid UTF-8 and trimmed, becomes
  // the message.
  if (!r->ok()) return std::unexpected(platform::text::trim(platform::text::sanitizeUtf8(r->err)));
  return {};
}

std::string app_name_of(std::string_view name_or_path) {
  std::string_view name = name_or_path;
  // E.g. "/Applications/Foo.app" gives "Foo" and "X.app.app" gives "X"; a path ending in "/"
  // leaves an empty name.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  while (name.ends_with(".app")) name.remove_suffix(4);
  return std::string(name);
}

std::expected<void, std::string> activate_app(std::string_view name_or_path) {
  const std::string name = app_name_of(name_or_path);
  auto opened = run_command({platform::tools::path("open"), "-a", name});
  if (!opened) return std::unexpected("Failed to run open: " + opened.error());
  // Only an open that started and then failed falls back to AppleScript; an open that could not
  // start is reported at once.
  if (opened->ok()) return {};
  auto r = platform::applescript::run(kActivateScript, {name}, kChildLimit);
  if (!r) return std::unexpected("Failed to run osascript: " + r.error());
  if (!r->ok()) return std::unexpected("Could not activate " + name + ": " + platform::text::sanitizeUtf8(r->err));
  return {};
}

std::expected<void, std::string> activate_bundle(std::string_view bundle_id) {
  auto opened = run_command({platform::tools::path("open"), "-b", std::string(bundle_id)});
  if (!opened) return std::unexpected("Failed to run open: " + opened.error());
  if (!opened->ok()) return std::unexpected(platform::text::trim(platform::text::sanitizeUtf8(opened->err)));
  return {};
}

std::optional<std::string> find_binary(std::string_view name) {
  BinaryRoots roots;
  {
    std::lock_guard g(roots_lock());
    // The roots are copied under the lock, so the search runs unlocked and a concurrent
    // set_binary_roots cannot change them midway.
    roots = current_roots();
  }
  return find_binary(name, roots);
}

std::optional<std::string> find_binary(std::string_view name, const BinaryRoots& roots) {
  const std::string n(name);
  // An explicit home replaces the real one even when empty, which turns those candidates into
  // paths like "/.local/bin/name".
  const std::string home = roots.home ? *roots.home : platform::files::homeDir().string();
  const std::string& r = roots.root;
  const std::string candidates[] = {
      r + "/opt/homebrew/bin/" + n,
      r + "/usr/local/bin/" + n,
      r + "/usr/bin/" + n,
      r + "/Applications/cmux.app/Contents/Resources/bin/" + n,
      home + "/Applications/cmux.app/Contents/Resources/bin/" + n,
      r + "/Applications/Kaku.app/Contents/MacOS/" + n,
      home + "/Applications/Kaku.app/Contents/MacOS/" + n,
      home + "/.local/bin/" + n,
  };
  // The first existing candidate wins, so a binary in an earlier folder shadows one under home.
  for (const auto& c : candidates)
    if (entry_exists(c)) return c;
  return std::nullopt;
}

void set_binary_roots(BinaryRoots roots) {
  std::lock_guard g(roots_lock());
  current_roots() = std::move(roots);
}

std::vector<std::string> cwd_variants(std::string_view dir) {
  const std::string trimmed = platform::text::trim(dir);
  if (trimmed.empty()) return {};
  std::vector<std::string> candidates{trimmed};
  // "/" is treated as unslashed, so it yields "/" and "//" instead of an empty bare form.
  // "/tmp/x//" yields itself and "/tmp/x".
  if (!trimmed.ends_with('/') || trimmed == "/") {
    candidates.push_back(trimmed + "/");
  } else {
    std::string bare = trimmed;
    while (!bare.empty() && bare.back() == '/') bare.pop_back();
    candidates.push_back(bare);
  }
  // std::set removes duplicates and gives byte order.
  std::set<std::string> out;
  for (const auto& c : candidates) {
    out.insert(c);
    // Each spelling gets its /private counterpart: "/private/tmp/x" adds "/tmp/x" and "/tmp/x"
    // adds "/private/tmp/x". The prefix test is textual, so "/tmpfoo" also gains
    // "/private/tmpfoo".
    if (c.starts_with("/private/")) out.insert("/" + c.substr(9));
    if (c.starts_with("/tmp") || c.starts_with("/var") || c.starts_with("/etc")) out.insert("/private" + c);
  }
  return {out.begin(), out.end()};
}

std::string tty_to_dev_path(std::string_view tty) {
  // Only the prefix is checked, so "/dev/ttys003" and "/dev/pts/1" are both returned unchanged.
  if (tty.size() > 4 && tty.starts_with("/dev/")) return std::string(tty);
  if (tty.starts_with("tty")) return "/dev/" + std::string(tty);
  return "/dev/tty" + std::string(tty);
}

}  // namespace jump

}  // namespace vireo_drover::terminal
