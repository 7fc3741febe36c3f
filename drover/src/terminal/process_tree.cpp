/*
 * Builds a map from pid to ProcessInfo (parent pid, controlling tty, command). On macOS it parses
 * "ps -eo pid,ppid,tty,comm"; elsewhere it reads /proc directly. The queries then walk upward from
 * an agent's pid to read terminal-identifying environment variables, detect a tmux ancestor, or
 * name the nearest terminal. Every walk is bounded by kMaxLevels hops and stops at pid 1 or at a
 * pid missing from the tree. An empty tree, as after a failed listing, limits the environment read
 * to the starting pid and makes the other two queries return nothing.
 */
#include "drover/src/terminal/process_tree.h"

#include <array>
#include <charconv>
#include <vector>

#if !defined(__APPLE__)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#endif

#include "drover/src/terminal/jump.h"
#include "platform/process_table.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace vireo_drover::terminal::process_tree {

namespace {

// Caps the number of processes visited, so a parent chain that loops or runs very deep still ends.
constexpr int kMaxLevels = 20;

using EnvField = std::optional<std::string> TerminalEnv::*;
struct EnvVariable {
  std::string_view name;
  EnvField field;
};
// Because a slot that is already set is skipped, each variable takes its value from the nearest
// process in the walk that defines it.
constexpr std::array<EnvVariable, 13> kVariables{{
    {"TERM_PROGRAM", &TerminalEnv::term_program},
    {"ITERM_SESSION_ID", &TerminalEnv::iterm_session_id},
    {"TMUX", &TerminalEnv::tmux},
    {"KITTY_WINDOW_ID", &TerminalEnv::kitty_window_id},
    {"__CFBundleIdentifier", &TerminalEnv::cf_bundle_identifier},
    {"WEZTERM_PANE", &TerminalEnv::wezterm_pane},
    {"WAVETERM_BLOCKID", &TerminalEnv::waveterm_blockid},
    {"WAVETERM_TABID", &TerminalEnv::waveterm_tabid},
    {"WAVETERM_JWT", &TerminalEnv::waveterm_jwt},
    {"ZELLIJ_PANE_ID", &TerminalEnv::zellij_pane_id},
    {"ZELLIJ_SESSION_NAME", &TerminalEnv::zellij_session_name},
    {"CMUX_SURFACE_ID", &TerminalEnv::cmux_surface_id},
    {"CMUX_WORKSPACE_ID", &TerminalEnv::cmux_workspace_id},
}};

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> read_id(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Newline is not in the set because the listing is already split into lines before fields are
// taken.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Lowercases only A-Z, without depending on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

ProcessTree parse_ps_listing(std::string_view listing) {
  const std::string text = platform::text::sanitizeUtf8(listing);
  ProcessTree tree;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + i, nl - i);
    i = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = fields_of(line);
    if (fields.size() < 4) continue;
    auto pid = read_id(fields[0]);
    auto ppid = read_id(fields[1]);
    if (!pid || !ppid) continue;
    ProcessInfo info;
    info.ppid = *ppid;
    if (fields[2] != "??") info.tty = std::string(fields[2]);
    for (std::size_t k = 3; k < fields.size(); ++k) {
      if (k > 3) info.comm += ' ';
      info.comm += fields[k];
    }
    tree[*pid] = std::move(info);
  }
  return tree;
}

// Skips pids whose parent is unknown or negative; a missing command becomes the empty string.
ProcessTree build_tree(const platform::ProcessTable& table) {
  ProcessTree tree;
  for (pid_t pid : table.allPids()) {
    auto ppid = table.parentPid(pid);
    if (!ppid || *ppid < 0) continue;
    ProcessInfo info;
    info.ppid = static_cast<std::uint32_t>(*ppid);
    info.tty = table.terminal(pid);
    info.comm = table.command(pid).value_or("");
    tree[static_cast<std::uint32_t>(pid)] = std::move(info);
  }
  return tree;
}

ProcessTree build_tree() {
#if defined(__APPLE__)
  auto r = jump::run_command({platform::tools::path("ps"), "-eo", "pid,ppid,tty,comm"});
  if (!r || !r->ok()) return {};
  return parse_ps_listing(r->out);
#else
  // One read of /proc/PID/stat and one readlink per process: the same rows as the
  // system table gives, which reads stat twice and opens files through streams.
  DIR* dir = ::opendir("/proc");
  if (!dir) return {};
  const int proc = ::dirfd(dir);
  ProcessTree tree;
  // A stat file longer than the buffer is cut short; only the fields just after the command are
  // needed.
  char stat[4096];
  char exe[PATH_MAX];
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    pid_t pid = 0;
    if (auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        ec != std::errc() || end != name.data() + name.size() || pid <= 0)
      continue;
    const std::string dir_name(name);
    const int fd = ::openat(proc, (dir_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::size_t size = 0;
    for (;;) {
      const ssize_t n = ::read(fd, stat + size, sizeof stat - size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      size += static_cast<std::size_t>(n);
      if (size == sizeof stat) break;
    }
    ::close(fd);
    const std::string_view text(stat, size);
    const std::size_t open = text.find('(');
    // The command may itself contain spaces or ")", so the last ")" marks its end.
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    // After the command: state, ppid, pgrp, session, tty_nr.
    std::array<std::string_view, 5> fields{};
    std::size_t count = 0;
    std::size_t i = close + 1;
    while (count < fields.size() && i < text.size()) {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
      const std::size_t start = i;
      while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
      if (i > start) fields[count++] = text.substr(start, i - start);
    }
    // At least the state and the parent pid are required; a missing tty_nr only leaves tty unset.
    if (count < 2) continue;
    pid_t ppid = 0;
    if (auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), ppid);
        ec != std::errc() || end != fields[1].data() + fields[1].size() || ppid < 0)
      continue;
    ProcessInfo info;
    info.ppid = static_cast<std::uint32_t>(ppid);
    if (count >= 5) {
      long long tty = 0;
      if (auto [end, ec] = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), tty);
          ec == std::errc() && end == fields[4].data() + fields[4].size())
        info.tty = platform::linuxTerminalName(tty);
    }
    // The exe link target is preferred. readlink does not add a terminator, and a length equal to
    // the buffer may be truncated, so that case, like a missing link, falls back to the name in
    // parentheses.
    const ssize_t n = ::readlinkat(proc, (dir_name + "/exe").c_str(), exe, sizeof exe);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof exe)
      info.comm = platform::text::sanitizeUtf8(std::string_view(exe, static_cast<std::size_t>(n)));
    else
      info.comm = platform::text::sanitizeUtf8(text.substr(open + 1, close - open - 1));
    tree[static_cast<std::uint32_t>(pid)] = std::move(info);
  }
  ::closedir(dir);
  return tree;
#endif
}

std::optional<std::string> read_proc_environ(std::uint32_t pid) {
  // pid 0 and values above INT32_MAX are refused so the cast to pid_t stays positive.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  return platform::ProcessTable::system().environment(static_cast<pid_t>(pid));
}

// The environment text is split on newlines and each line is trimmed; a variable matches only as
// "NAME=" followed by its value, which may be empty. A terminal's own environment is read before
// the walk stops at it. Example: agent 900, shell 800, terminal 700 reads all three and stops at
// 700. At most kMaxLevels processes are read.
TerminalEnv read_terminal_env(std::uint32_t pid, const ProcessTree& tree) {
  TerminalEnv env;
  std::uint32_t current = pid;
  for (int level = 0; current > 1; ++level) {
    if (auto text = read_proc_environ(current)) {
      std::size_t i = 0;
      while (i < text->size()) {
        std::size_t nl = text->find('\n', i);
        if (nl == std::string::npos) nl = text->size();
        const std::string line = platform::text::trim(std::string_view(*text).substr(i, nl - i));
        i = nl + 1;
        for (const auto& v : kVariables) {
          auto& slot = env.*v.field;
          if (slot) continue;
          if (line.size() > v.name.size() && line.starts_with(v.name) && line[v.name.size()] == '=')
            slot = line.substr(v.name.size() + 1);
        }
      }
    }
    if (tree.empty()) break;
    auto it = tree.find(current);
    if (it == tree.end() || is_terminal(it->second.comm)) break;
    if (level + 1 >= kMaxLevels) break;
    current = it->second.ppid;
  }
  return env;
}

// The check is a case-insensitive substring test for "tmux" on the starting pid itself and then on
// each ancestor.
bool is_in_tmux(std::uint32_t pid, const ProcessTree& tree) {
  if (tree.empty()) return false;
  std::uint32_t current = pid;
  for (int level = 0; level < kMaxLevels && current > 1; ++level) {
    auto it = tree.find(current);
    if (it == tree.end()) return false;
    if (ascii_lower(it->second.comm).find("tmux") != std::string::npos) return true;
    current = it->second.ppid;
  }
  return false;
}

// Returns the command of the nearest terminal, which may be the starting process itself.
std::optional<std::string> find_terminal_app_name(std::uint32_t pid, const ProcessTree& tree) {
  if (tree.empty()) return std::nullopt;
  std::uint32_t current = pid;
  for (int level = 0; level < kMaxLevels && current > 1; ++level) {
    auto it = tree.find(current);
    if (it == tree.end()) return std::nullopt;
    if (is_terminal(it->second.comm)) return it->second.comm;
    current = it->second.ppid;
  }
  return std::nullopt;
}

}  // namespace vireo_drover::terminal::process_tree
