/*
 * Resolves a helper program's name to an executable path the way the user's login shell would, for
 * terminal focus. A name containing a slash is checked as given. A bare name first goes through
 * "which". After that comes a sorted union of folders from this process's PATH, the login shell's
 * PATH, the fixed install folders and per-user tool folders. Each child process runs under a
 * three-second limit, so a slow or hanging shell delays a lookup by at most that long per run.
 */
#include "drover/src/agents/executable.h"

#include <chrono>
#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "drover/src/env_text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/tools.h"

namespace vireo_drover::agents::executable {

namespace fs = std::filesystem;

namespace {

// A shell whose start-up files hang must not hold a focus request.
constexpr std::chrono::milliseconds kChildLimit{3000};

// These are the options for every child run here; only the timeout is changed from the defaults.
platform::process::Options bounded() {
  platform::process::Options o;
  o.timeout = kChildLimit;
  return o;
}

// stat follows symlinks, so a link to an executable regular file counts. Any one execute bit
// (user, group or other) is enough, whether or not this process may run the file.
bool is_executable_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool executable_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && executable_is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && executable_is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only absolute folders: an empty or relative entry names the caller's working folder.
void add_path_list(std::string_view list, std::set<std::string>& folders) {
  std::size_t i = 0;
  // The bound is "<=" so that a trailing colon still yields a final empty entry. For example
  // "/a::b:" yields "/a", "", "b" and "", and only "/a" is kept. Setting i to colon + 1 past the
  // end stops the loop.
  while (i <= list.size()) {
    std::size_t colon = list.find(':', i);
    if (colon == std::string_view::npos) colon = list.size();
    std::string_view entry = list.substr(i, colon - i);
    if (!entry.empty() && entry.front() == '/') folders.emplace(entry);
    i = colon + 1;
  }
}

// Takes the first line that is absolute and passes is_executable_file. A failed run, a nonzero
// exit or output that is not valid UTF-8 gives nullopt, and the caller then falls back to the
// folder search.
std::optional<fs::path> from_which(std::string_view name) {
  auto r = platform::process::run({platform::tools::path("which"), std::string(name)}, bounded());
  if (!r || !r->ok() || !env_text::is_valid_utf8(r->out)) return std::nullopt;
  std::string_view out = r->out;
  std::size_t i = 0;
  while (i < out.size()) {
    std::size_t nl = out.find('\n', i);
    if (nl == std::string_view::npos) nl = out.size();
    std::string_view line = trim(out.substr(i, nl - i));
    i = nl + 1;
    if (line.empty()) continue;
    if (line.front() == '/' && is_executable_file(fs::path(line))) return fs::path(line);
  }
  return std::nullopt;
}

std::string login_shell_path() {
  std::string shell = user_shell();
  // fish holds PATH as a list, so it is joined with colons; other shells print $PATH as is. The -l
  // flag makes the shell read its login start-up files, which is where per-user PATH additions
  // usually live.
  std::string script = shell.ends_with("/fish") ? "printf '%s' (string join ':' $PATH)" : "printf '%s' \"$PATH\"";
  auto r = platform::process::run({shell, "-lc", script}, bounded());
  if (!r || !r->ok()) return {};
  // Invalid bytes cannot form an absolute folder we would search anyway.
  return std::string(trim(r->out));
}

// The fixed tool folders are added whether or not they exist, and the search simply finds nothing
// in a missing one. Only the nvm version folders and the mise shims folder are checked first. An
// error while listing nvm versions ends that loop quietly.
void add_home_folders(std::set<std::string>& folders) {
  fs::path home = platform::files::homeDir();
  if (home.empty()) return;
  for (const char* tool : {".local", ".npm-global", ".bun", ".cargo", ".yarn", ".volta"})
    folders.insert((home / tool / "bin").string());
  std::error_code ec;
  for (fs::directory_iterator it(home / ".nvm" / "versions" / "node", ec), end; !ec && it != end; it.increment(ec)) {
    fs::path bin = it->path() / "bin";
    if (platform::files::isDirectory(bin)) folders.insert(bin.string());
  }
  fs::path shims = home / ".local" / "share" / "mise" / "shims";
  if (platform::files::isDirectory(shims)) folders.insert(shims.string());
}

}  // namespace

std::vector<std::string> default_fixed_folders() {
  return {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};
}

std::optional<fs::path> find_binary_exact(std::string_view name) {
  return find_binary_exact(name, default_fixed_folders());
}

std::optional<fs::path> find_binary_exact(std::string_view name, const std::vector<std::string>& fixed_folders) {
  if (name.empty()) return std::nullopt;
  // A bare name is never taken from the working folder.
  if (name.find('/') != std::string_view::npos) {
    if (is_executable_file(fs::path(name))) return fs::path(name);
    return std::nullopt;
  }
  if (auto found = from_which(name)) return found;

  // The set removes duplicates and sorts by bytes, not by PATH order. "/bin" is therefore tried
  // before "/opt/homebrew/bin", and the first executable match in that sorted order wins.
  std::set<std::string> folders;  // byte order, as the search visits them
  if (const char* path = std::getenv("PATH")) add_path_list(path, folders);
  if (std::string shell_path = login_shell_path(); !shell_path.empty()) add_path_list(shell_path, folders);
  for (const auto& f : fixed_folders) folders.insert(f);
  add_home_folders(folders);
  for (const auto& folder : folders) {
    fs::path candidate = fs::path(folder) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// This currently gives the same result as find_binary_exact with the default fixed folders.
std::optional<fs::path> find_binary_generic(std::string_view name) { return find_binary_exact(name); }

std::string user_shell() { return env_text::usable("SHELL").value_or("/bin/zsh"); }

}  // namespace vireo_drover::agents::executable
