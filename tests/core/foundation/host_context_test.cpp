#include "core/foundation/host_context.h"

#include <fcntl.h>
#include <filesystem>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace flarepost {
namespace host_context_test {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using opt = std::optional<std::string>;

constexpr pid_t kParent = 4242;

opt trimmedOrNone(const opt& s) {
  if (!s) return std::nullopt;
  const auto b = s->find_first_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  return s->substr(b, s->find_last_not_of(" \t") - b + 1);
}

platform::FixedProcessTable::Entry proc(pid_t pid, opt exe, std::optional<pid_t> parent = std::nullopt) {
  platform::FixedProcessTable::Entry e;
  e.pid = pid;
  e.executablePath = std::move(exe);
  e.parentPid = parent;
  return e;
}

// A process table in which this process's parent is `parent` with the executable `exe`.
platform::FixedProcessTable tableWithParent(pid_t parent, opt exe) {
  return platform::FixedProcessTable({proc(getpid(), "/usr/local/bin/harrow-cli", parent), proc(parent, exe)});
}

TEST(HostContextCapture, HostTable) {
  struct Row {
    const char* what;
    opt source;
    opt surface, workspace, socket, termProgram;
    pid_t parent;
    opt parentExe;
    opt transcript;
    opt host;
    std::optional<std::int64_t> pid;
  };
  const opt none;
  const Row rows[] = {
      {"cmux pane keeps cmux over a claude parent", "claude", " surf-1 ", none, none, none, kParent,
       "/usr/local/bin/claude", none, "cmux", kParent},
      {"cmux pane, transcript decides", "claude", " surf-1 ", none, none, none, kParent, "/usr/local/bin/claude",
       "/Users/me/.claude/projects/-Users-me-proj/s.jsonl", "claude", kParent},
      {"cmux workspace id alone claims cmux", "codex", none, "ws-9", none, none, kParent,
       "/Applications/Cursor.app/Contents/MacOS/Cursor", none, "cmux", kParent},
      {"blank cmux ids are absent", "codex", "   ", " ", none, none, kParent, "/bin/zsh", none, "codex", kParent},
      {"unknown source ignored, TERM_PROGRAM alias", "UNKNOWN", none, none, none, "vscode", kParent, "/bin/zsh", none,
       "cursor", kParent},
      {"capitalised claim equal to the process tag is kept", " Claude ", none, none, none, none, kParent,
       "/opt/homebrew/bin/claude", none, "Claude", kParent},
      {"parent process overrides a different claim", "cursor", none, none, none, none, kParent,
       "/Applications/Claude.app/Contents/MacOS/Claude", none, "claude", kParent},
      {"socket path alone leaves the source in charge", "codex", none, none, " /tmp/cmux.sock ", none, kParent,
       "/bin/zsh", none, "codex", kParent},
      {"alias claude-code", "claude-code", none, none, none, none, kParent, "/bin/bash", none, "claude", kParent},
      {"alias vscode against a Cursor parent", "VSCode", none, none, none, none, kParent,
       "/Applications/Cursor.app/Contents/MacOS/Cursor", none, "cursor", kParent},
      {"parent id 1 is no parent", "claude", none, none, none, none, 1, "/usr/local/bin/codex", none, "claude", std::nullopt},
      {"parent id 1, transcript under .cursor/projects", none, none, none, none, none, 1, "/usr/local/bin/codex",
       "/Users/me/.cursor/projects/Users-me-proj/agent-transcripts/a.jsonl", "cursor", std::nullopt},
      {"parent id 0 is no parent", none, none, none, none, "iTerm.app", 0, "/usr/local/bin/codex", none, "iTerm.app",
       std::nullopt},
      {"terminal program as the claim", none, none, none, none, " iTerm.app ", kParent, "/bin/zsh", none, "iTerm.app",
       kParent},
      {"process tag beats the terminal program", none, none, none, none, "Apple_Terminal", kParent,
       "/opt/homebrew/bin/codex", none, "codex", kParent},
      {"no claim, process tag", "  ", none, none, none, none, kParent, "/usr/local/bin/cursor-agent", none, "cursor",
       kParent},
      {"parent without a path", "codex", none, none, none, none, kParent, none, none, "codex", kParent},
      {"nothing known", none, none, none, none, none, kParent, "/bin/zsh", none, none, kParent},
      {"a codex path in the transcript", "claude", none, none, none, none, kParent, "/usr/local/bin/claude",
       "/data/codex/sessions/rollout.jsonl", "codex", kParent},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ScopedEnv surface("CMUX_SURFACE_ID", r.surface);
    ScopedEnv workspace("CMUX_WORKSPACE_ID", r.workspace);
    ScopedEnv socket("CMUX_SOCKET_PATH", r.socket);
    ScopedEnv term("TERM_PROGRAM", r.termProgram);
    const auto table = tableWithParent(r.parent, r.parentExe);
    const HostContext ctx = HostContext::capture(r.source, "/work/proj", r.transcript, table);
    EXPECT_EQ(ctx.host, r.host);
    EXPECT_EQ(ctx.pid, r.pid);
    EXPECT_EQ(ctx.cwd, "/work/proj");
    EXPECT_EQ(ctx.cursorSurface, std::nullopt);
    EXPECT_EQ(ctx.surfaceId, trimmedOrNone(r.surface));
    EXPECT_EQ(ctx.workspaceId, trimmedOrNone(r.workspace));
    EXPECT_EQ(ctx.socketPath, trimmedOrNone(r.socket));
  }
}

TEST(HostContextCapture, WorkingDirectory) {
  testsupport::TempHome home;
  fs::create_directories(home.home() / ".claude" / "projects");
  const std::string h = home.home().string();
  const auto table = tableWithParent(kParent, "/bin/zsh");
  std::error_code ec;
  const std::string here = fs::current_path(ec).string();

  struct Row {
    opt explicitCwd;
    opt cwd;
  };
  const Row rows[] = {
      {" /work/proj \n", "/work/proj"},
      {"   ", here},
      {std::nullopt, here},
      {h, std::nullopt},
      {h + "/", std::nullopt},
      {"~", std::nullopt},
      {h + "/.codex", std::nullopt},
      {h + "/.codex/", std::nullopt},
      {"~/.codex", std::nullopt},
      {h + "/.claude/projects", h + "/.claude/projects"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.explicitCwd.value_or("<none>"));
    EXPECT_EQ(HostContext::capture("claude", r.explicitCwd, std::nullopt, table).cwd, r.cwd);
  }
}

TEST(HostContextRules, ProjectNameAndAgentHomes) {
  testsupport::TempHome home;
  const std::string h = home.home().string();
  struct Row {
    opt dir;
    bool agentHome;
    opt project;
  };
  const Row rows[] = {
      {h, true, std::nullopt},
      {h + "/", true, std::nullopt},
      {"~", true, std::nullopt},
      {" ~/.claude ", true, std::nullopt},
      {h + "/./x/../.drover", true, std::nullopt},
      {h + "/.harrow", true, std::nullopt},
      {h + "/.cursor", true, std::nullopt},
      {h + "/.claude/projects", false, "projects"},
      {"~/.claude/projects/", false, "projects"},
      {"/other/.cursor", false, std::nullopt},
      {"/Users/me/proj/", false, "proj"},
      {"/Users/me/my app", false, "my app"},
      {"proj", false, "proj"},
      {"/", false, "/"},
      {"  ", false, std::nullopt},
      {"", false, std::nullopt},
      {std::nullopt, false, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dir.value_or("<none>"));
    EXPECT_EQ(HostContext::isAgentHomePath(r.dir), r.agentHome);
    EXPECT_EQ(HostContext::projectName(r.dir), r.project);
  }
  // Another HOME in the same process: the agent homes follow it.
  {
    testsupport::TempHome other;
    EXPECT_FALSE(HostContext::isAgentHomePath(h));
    EXPECT_FALSE(HostContext::isAgentHomePath(h + "/.claude"));
    EXPECT_TRUE(HostContext::isAgentHomePath(other.home().string() + "/.codex/"));
  }
  EXPECT_TRUE(HostContext::isAgentHomePath(h + "/.claude"));
}

TEST(HostContextRules, NormalizeHostTag) {
  const std::pair<const char*, const char*> rows[] = {
      {" CURSOR-CLI ", "cursor"}, {"cursorcli", "cursor"},   {"vscode", "cursor"},  {"Claude-Code", "claude"},
      {"claudecode", "claude"},   {" Claude ", " Claude "}, {"iTerm.app", "iTerm.app"}, {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(HostContext::normalizeHostTag(in), out) << '"' << in << '"';
}

TEST(HostContextRules, InferFromTranscriptPath) {
  const std::pair<opt, opt> rows[] = {
      {"/Users/me/.cursor/projects/Users-me-proj/agent-transcripts/x.jsonl", "cursor"},
      {"/x/agent-transcripts/y.txt", "cursor"},
      {" /Users/me/.CLAUDE/projects/-a/s.jsonl ", "claude"},
      {"/Users/me/.claude/todos/t.json", "claude"},
      {"/Users/me/.codex/sessions/2026/r.jsonl", "codex"},
      {"/srv/codex/r.jsonl", "codex"},
      {"/srv/mycodex/r.jsonl", std::nullopt},
      {"  ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(HostContext::inferHostFromTranscriptPath(in), out) << in.value_or("-");
}

TEST(HostContextRules, InferFromProcessPath) {
  const std::pair<opt, opt> rows[] = {
      {"/Applications/Cursor.app/Contents/Frameworks/Cursor Helper (Plugin).app/x", "cursor"},
      {"/Applications/Cursor.app/Contents/MacOS/Cursor", "cursor"},
      {"/Users/me/.local/bin/cursor-agent", "cursor"},
      {"/usr/local/bin/cursor", "cursor"},
      {"/Applications/Claude.app/Contents/MacOS/Claude", "claude"},
      {"/opt/homebrew/bin/claude", "claude"},
      {"/Users/me/.claude/local/claude code", "claude"},
      {"/Applications/Codex.app/Contents/MacOS/Codex", "codex"},
      {"/usr/local/bin/codex", "codex"},
      {"/usr/local/bin/codex-helper", std::nullopt},
      {"/bin/zsh", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(HostContext::inferHostFromProcessPath(in), out) << in.value_or("-");
}

TEST(HostContextRules, ProcessExecutablePathRange) {
  const platform::FixedProcessTable table({proc(1, "/sbin/launchd"), proc(77, "/usr/local/bin/codex")});
  EXPECT_EQ(HostContext::processExecutablePath(77, table), "/usr/local/bin/codex");
  EXPECT_EQ(HostContext::inferHostFromPid(77, table), "codex");
  EXPECT_EQ(HostContext::processExecutablePath(1, table), std::nullopt);
  EXPECT_EQ(HostContext::processExecutablePath(0, table), std::nullopt);
  EXPECT_EQ(HostContext::processExecutablePath(-5, table), std::nullopt);
  EXPECT_EQ(HostContext::processExecutablePath(std::nullopt, table), std::nullopt);
  EXPECT_EQ(HostContext::processExecutablePath(77 + (std::int64_t{1} << 32), table), std::nullopt);
  EXPECT_EQ(HostContext::reconcileHost("claude", 77 + (std::int64_t{1} << 32), std::nullopt, table), "claude");
}

TEST(HostContextRules, LiveProcessTable) {
  // This process's own executable, as the system reports it.
  const auto path = HostContext::processExecutablePath(getpid());
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(fs::path(*path).filename(), "test_core_foundation");
  const HostContext ctx = HostContext::capture(std::nullopt, "/work/proj", std::nullopt);
  const pid_t parent = getppid();
  EXPECT_EQ(ctx.pid, parent > 1 ? std::optional<std::int64_t>(parent) : std::nullopt);
}

// Points a standard descriptor elsewhere until destroyed.
class FdRedirect {
 public:
  FdRedirect(int fd, int target) : fd_(fd), saved_(dup(fd)) { dup2(target, fd); }
  ~FdRedirect() {
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST(HostContextTTY, FallsBackToTheTTYVariable) {
  const int devNull = open("/dev/null", O_RDWR);
  ASSERT_GE(devNull, 0);
  opt withVar, blankVar, withoutVar;
  {
    FdRedirect in(0, devNull), out(1, devNull), err(2, devNull);
    {
      ScopedEnv tty("TTY", " /dev/ttys009 ");
      withVar = HostContext::captureTTY();
    }
    {
      ScopedEnv tty("TTY", "  ");
      blankVar = HostContext::captureTTY();
    }
    ScopedEnv tty("TTY", std::nullopt);
    withoutVar = HostContext::captureTTY();
  }
  close(devNull);
  EXPECT_EQ(withVar, "/dev/ttys009");
  EXPECT_EQ(blankVar, std::nullopt);
  EXPECT_EQ(withoutVar, std::nullopt);
}

TEST(HostContextTTY, PrefersARealTerminalOnStandardInput) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  char name[256];
  ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
  const int slave = open(name, O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  const int devNull = open("/dev/null", O_RDWR);
  opt captured;
  {
    FdRedirect in(0, slave), out(1, devNull), err(2, devNull);
    ScopedEnv tty("TTY", "/dev/ttys009");
    captured = HostContext::captureTTY();
  }
  close(devNull);
  close(slave);
  close(master);
  EXPECT_EQ(captured, std::string(name));
}

}  // namespace host_context_test
}  // namespace flarepost
