/*
 * Describes where a call comes from by reading the given arguments, the process's own working
 * directory, the environment and a process table, and keeps nothing between calls except a
 * per-thread cache of home-folder forms. capture settles the working directory first and drops it
 * if it names an agent home. It then reads the multiplexer variables, picks the host the caller
 * claims and finds the parent process. reconcileHost weighs that claim against the transcript path
 * and the parent's executable path. The terminal comes from the standard streams or from $TTY.
 */
#include "core/foundation/host_context.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <unistd.h>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace flarepost {

namespace text = platform::text;

namespace {

// isAgentHomePath and projectName both check this list, so a name added here is refused as a cwd
// and as a project name at once.
constexpr std::array<std::string_view, 5> kAgentFolders = {".claude", ".cursor", ".codex", ".harrow", ".drover"};

// Trimmed text, none when empty.
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  // Both none and an all-blank text become none, so callers never have to tell "" and "  " apart.
  if (!s) return std::nullopt;
  std::string t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // An unset variable and one that holds only spaces both give none.
  return trimmed(std::string(v));
}

// Tilde expanded, "." and ".." resolved, no trailing slash.
std::string standardize(std::string_view path) {
  // Purely textual: "~/.claude/../x/" becomes "<home>/x", and symbolic links are not followed. The
  // size check keeps the root as "/".
  std::string s = std::filesystem::path(platform::files::expandTilde(path)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// "/a/b/" gives "b", "/" gives "/", and a text with no slash comes back whole.
std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> ttyOf(int fd) {
  if (!isatty(fd)) return std::nullopt;
  // A terminal name that does not fit in 256 bytes makes ttyname_r fail, and that stream counts as
  // having no terminal.
  char buf[256];
  if (ttyname_r(fd, buf, sizeof buf) != 0) return std::nullopt;
  return trimmed(std::string(buf));
}

}  // namespace

HostContext HostContext::capture(const std::optional<std::string>& source, const std::optional<std::string>& explicitCwd,
                                 const std::optional<std::string>& transcriptPath, const platform::ProcessTable& table) {
  HostContext ctx;

  // A non-blank explicit directory wins; otherwise the process's current directory is used, and if
  // that cannot be read cwd stays none.
  ctx.cwd = trimmed(explicitCwd);
  if (!ctx.cwd) {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    if (!ec) ctx.cwd = trimmed(here.string());
  }
  // This runs after the fallback, so a process started in the home folder also ends up with no
  // cwd.
  if (isAgentHomePath(ctx.cwd)) ctx.cwd.reset();

  ctx.surfaceId = env("CMUX_SURFACE_ID");
  ctx.workspaceId = env("CMUX_WORKSPACE_ID");
  ctx.socketPath = env("CMUX_SOCKET_PATH");

  std::optional<std::string> claimed;
  // Multiplexer ids force the claim "cmux" whatever source says. A blank source, or one equal to
  // "unknown" in any case, falls back to $TERM_PROGRAM, which reconcileHost normalizes later.
  if (ctx.surfaceId || ctx.workspaceId) {
    claimed = "cmux";
  } else if (auto s = trimmed(source); s && !text::equalsCaseInsensitive(*s, "unknown")) {
    claimed = normalizeHostTag(*s);
  } else {
    claimed = env("TERM_PROGRAM");
  }

  // Parent ids 0 and 1 are not kept, which matches processExecutablePath refusing ids below 2.
  if (auto parent = table.parentPid(getpid()); parent && *parent != 0 && *parent != 1) ctx.pid = *parent;
  ctx.host = reconcileHost(claimed, ctx.pid, transcriptPath, table);
  ctx.tty = captureTTY();
  return ctx;
}

// Tried in the order stdin, stdout, stderr. When all three are pipes or files, only $TTY is left.
std::optional<std::string> HostContext::captureTTY() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (auto name = ttyOf(fd)) return name;
  }
  return env("TTY");
}

std::optional<std::string> HostContext::projectName(const std::optional<std::string>& cwd) {
  auto dir = trimmed(cwd);
  // "/work/app/" gives "app"; the home folder gives none, and so does any path ending in ".cursor"
  // or another listed folder, even outside home.
  if (!dir || isAgentHomePath(dir)) return std::nullopt;
  std::string name = lastComponent(*dir);
  if (name.empty()) return std::nullopt;
  for (auto folder : kAgentFolders) {
    if (name == folder) return std::nullopt;
  }
  return name;
}

bool HostContext::isAgentHomePath(const std::optional<std::string>& path) {
  auto p = trimmed(path);
  if (!p) return false;
  const std::string target = standardize(*p);
  // Every event asks this twice of the same home: its standardized forms are kept per home.
  struct HomeForms {
    std::string home;
    std::vector<std::string> forms;
  };
  // The cache is per thread, so it needs no lock. It is rebuilt whenever homeDir returns a
  // different value.
  thread_local HomeForms known;
  const std::string home = platform::files::homeDir().string();
  if (known.forms.empty() || known.home != home) {
    known.home = home;
    known.forms = {standardize(home)};
    for (auto folder : kAgentFolders) known.forms.push_back(standardize(home + "/" + std::string(folder)));
  }
  // Only an exact match counts: "<home>/.claude/projects" is false.
  return std::find(known.forms.begin(), known.forms.end(), target) != known.forms.end();
}

std::string HostContext::normalizeHostTag(std::string_view tag) {
  // Matching ignores case and surrounding spaces, but an unknown tag is returned untrimmed: "
  // VSCode " gives "cursor", while " Foo " stays " Foo ".
  const std::string t = text::lower(text::trim(tag));
  if (t == "cursor-cli" || t == "cursorcli" || t == "vscode") return "cursor";
  if (t == "claude-code" || t == "claudecode") return "claude";
  return std::string(tag);
}

std::optional<std::string> HostContext::reconcileHost(const std::optional<std::string>& claimed,
                                                      std::optional<std::int64_t> pid,
                                                      const std::optional<std::string>& transcriptPath,
                                                      const platform::ProcessTable& table) {
  // A recognised transcript path decides even against an explicit claim.
  if (auto fromTranscript = inferHostFromTranscriptPath(transcriptPath)) return fromTranscript;
  std::optional<std::string> claim;
  if (auto c = trimmed(claimed)) claim = normalizeHostTag(*c);
  auto processTag = inferHostFromPid(pid, table);
  // With no recognisable parent executable the claim stands, even when it is none.
  if (!processTag) return claim;
  if (claim) {
    const std::string lowered = text::lower(*claim);
    // processTag is always lowercase, so the lowered claim compares directly. For example, the
    // claim "Claude" with a parent ".../cursor" gives "cursor", while the claim "cmux" is always
    // kept.
    if (lowered == "cmux" || lowered == *processTag) return claim;
  }
  return processTag;
}

std::optional<std::string> HostContext::inferHostFromTranscriptPath(const std::optional<std::string>& path) {
  auto p = trimmed(path);
  if (!p) return std::nullopt;
  // Lowercasing lets "/Users/x/.Claude/" match.
  const std::string s = text::lower(*p);
  auto has = [&](std::string_view part) { return s.find(part) != std::string::npos; };
  // The checks run in order, so a path holding both "/.cursor/projects/" and "/.claude/" counts as
  // cursor.
  if (has("/agent-transcripts/") || has("/.cursor/projects/")) return "cursor";
  if (has("/.claude/projects/") || has("/.claude/")) return "claude";
  if (has("/.codex/") || has("/codex/")) return "codex";
  return std::nullopt;
}

std::optional<std::string> HostContext::inferHostFromProcessPath(const std::optional<std::string>& path) {
  auto p = trimmed(path);
  if (!p) return std::nullopt;
  const std::string s = text::lower(*p);
  auto has = [&](std::string_view part) { return s.find(part) != std::string::npos; };
  auto ends = [&](std::string_view part) { return s.ends_with(part); };
  // Cursor patterns are tested first, so an executable path that matches both cursor and claude
  // patterns counts as cursor.
  if (has("cursor helper") || has("/cursor.app/") || has("cursor-agent") || ends("/cursor")) return "cursor";
  if (has("claude.app") || ends("/claude") || has("/claude ")) return "claude";
  if (has("codex.app") || ends("/codex")) return "codex";
  return std::nullopt;
}

std::optional<std::string> HostContext::inferHostFromPid(std::optional<std::int64_t> pid,
                                                         const platform::ProcessTable& table) {
  return inferHostFromProcessPath(processExecutablePath(pid, table));
}

std::optional<std::string> HostContext::processExecutablePath(std::optional<std::int64_t> pid,
                                                              const platform::ProcessTable& table) {
  // The range check comes before the cast, so a value such as 2^32+5 cannot wrap into a different
  // process id.
  if (!pid || *pid < 2 || *pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  auto path = table.executablePath(static_cast<pid_t>(*pid));
  // An empty path from the table is treated as no path.
  if (!path || path->empty()) return std::nullopt;
  return path;
}

}  // namespace flarepost
