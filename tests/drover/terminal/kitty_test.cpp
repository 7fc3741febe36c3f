#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "drover/src/terminal/jump.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "platform/unix_socket.h"
#include "tests/drover/terminal/fake_tool.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace kitty_test {

using namespace vireo_drover::terminal;
namespace fs = std::filesystem;
using Json = platform::json::Json;
using namespace std::chrono_literals;

// A background child in a process group of its own, killed with the group at the end.
class Background {
 public:
  // Standard output to `output`, standard error to `errors`.
  Background(const std::vector<std::string>& argv, const fs::path& output, const fs::path& errors) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, a[0], &actions, &attr, a.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// One Xvfb and one kitty with remote control for the whole suite; `kitten` is a shim in
// the temporary HOME's .local/bin, where the focus code looks for it.
class RealKitty : public ::testing::Test {
 protected:
  static inline testsupport::TempDir* dir = nullptr;
  static inline testsupport::TempHome* home = nullptr;
  static inline Background* xvfb = nullptr;
  static inline Background* kitty = nullptr;
  static inline std::string listen;
  static inline std::string failure;  // why the suite's kitty is not there

  // One remote-control command over kitty's socket, without starting kitty's own client;
  // the reply's "data" (or "" when it has none), nullopt on failure.
  static std::optional<std::string> kitty_rc(const std::string& cmd, const Json& payload = nullptr) {
    Json message{{"cmd", cmd}, {"version", {0, 26, 5}}, {"no_response", false}};
    if (!payload.is_null()) message["payload"] = payload;
    auto stream = platform::UnixStream::connect(listen.substr(5), 20.0, true, nullptr);
    if (!stream || !stream->writeAll("\x1bP@kitty-cmd" + message.dump() + "\x1b\\")) return std::nullopt;
    std::string reply;
    char buf[65536];
    while (!reply.ends_with("\x1b\\")) {
      const long n = stream->readSome(buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    const std::string_view head = "\x1bP@kitty-cmd";
    if (!reply.starts_with(head)) return std::nullopt;
    auto j = platform::json::parse(std::string_view(reply).substr(head.size(), reply.size() - head.size() - 2));
    if (!j || !j->value("ok", false)) return std::nullopt;
    auto data = j->find("data");
    if (data == j->end() || !data->is_string()) return std::string();
    return data->get<std::string>();
  }

  static void SetUpTestSuite() {
    dir = new testsupport::TempDir();
    home = new testsupport::TempHome();
    const fs::path kitten = home->write(".local/bin/kitten", "#!/bin/sh\nexec kitty \"$@\"\n");
    fs::permissions(kitten, fs::perms::owner_all);
    // Xvfb picks a free display and writes its number.
    xvfb = new Background({"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                          (*dir) / "display", (*dir) / "xvfb.log");
    std::string display;
    for (int i = 0; i < 500 && display.empty(); ++i) {
      auto text = platform::files::read((*dir) / "display");
      if (text && text->find('\n') != std::string::npos) display = text->substr(0, text->find('\n'));
      else std::this_thread::sleep_for(20ms);
    }
    if (display.empty()) {
      failure = "Xvfb gave no display: " + platform::files::read((*dir) / "xvfb.log").value_or("");
      return;
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    listen = "unix:" + ((*dir) / "kitty.sock").string();
    kitty = new Background({"kitty", "-o", "allow_remote_control=yes", "-o", "confirm_os_window_close=0", "-o",
                            "shell=/bin/sh", "--listen-on", listen, "--directory", dir->path().string(), "sleep",
                            "600"},
                           (*dir) / "kitty.out", (*dir) / "kitty.log");
    // kitty takes seconds to start on a loaded machine.
    for (int i = 0; i < 600; ++i) {
      if (fs::exists((*dir) / "kitty.sock") && kitty_rc("ls")) return;
      std::this_thread::sleep_for(100ms);
    }
    failure = "kitty did not answer: " + platform::files::read((*dir) / "kitty.log").value_or("");
  }

  static void TearDownTestSuite() {
    delete kitty;
    delete xvfb;
    delete home;
    delete dir;
    unsetenv("DISPLAY");
    unsetenv("LIBGL_ALWAYS_SOFTWARE");
  }

  testsupport::TempDir fakes;
  terminal_fakes::FakeTool open{fakes / "open"};
  testsupport::ScopedEnv listen_on{"KITTY_LISTEN_ON", listen};

  RealKitty() { platform::tools::setPath("open", open.path().string()); }
  void SetUp() override { ASSERT_TRUE(failure.empty()) << failure; }
  ~RealKitty() override { platform::tools::reset(); }

  // A new tab running sleep in `cwd` (created), with an optional title; its window id.
  static std::string launch(const fs::path& cwd, const std::string& title = {}) {
    fs::create_directories(cwd);
    Json payload{{"type", "tab"}, {"cwd", cwd.string()}, {"args", {"sleep", "600"}}};
    if (!title.empty()) payload["tab_title"] = title;
    return kitty_rc("launch", payload).value_or("");
  }

  // The window id in the active tab of the first OS window.
  static std::string active_window() {
    auto out = kitty_rc("ls");
    if (!out) return "<ls failed>";
    auto j = platform::json::parse(*out);
    if (!j || !j->is_array() || j->empty()) return "<bad ls>";
    for (const auto& tab : (*j)[0]["tabs"]) {
      if (tab.value("is_active_tab", false) || tab.value("is_focused", false)) {
        for (const auto& w : tab["windows"])
          if (w.value("is_active_window", false) || w.value("is_focused", false) || tab["windows"].size() == 1)
            return std::to_string(w["id"].get<long long>());
      }
    }
    return "<none active>";
  }

  static void focus_first() { kitty_rc("focus-window", Json{{"match", "id:1"}}); }
};

TEST_F(RealKitty, FocusByWindowIdAndByExactFolder) {
  const fs::path base = dir->path() / "k";
  const std::string x = launch(base / "x");
  const std::string xy = launch(base / "x" / "y");
  const std::string spaced = launch(base / "a b");
  const std::string either = launch(base / "p or q");
  for (const auto& id : {x, xy, spaced, either}) ASSERT_FALSE(id.empty());

  focus_first();
  EXPECT_EQ(jump::jump_kitty(xy, std::nullopt), JumpResult::focused());
  EXPECT_EQ(active_window(), xy);
  EXPECT_EQ(open.calls().at(0).args, (std::vector<std::string>{"-a", "kitty"}));

  // A folder matches its own tab only, not the tab of a folder below it.
  EXPECT_EQ(jump::jump_kitty(std::nullopt, (base / "x").string()), JumpResult::focused());
  EXPECT_EQ(active_window(), x);
  EXPECT_EQ(jump::jump_kitty(std::nullopt, (base / "x" / "y").string()), JumpResult::focused());
  EXPECT_EQ(active_window(), xy);
  EXPECT_EQ(jump::jump_kitty(std::nullopt, (base / "a b").string()), JumpResult::focused());
  EXPECT_EQ(active_window(), spaced);
  EXPECT_EQ(jump::jump_kitty(std::nullopt, (base / "p or q").string()), JumpResult::focused());
  EXPECT_EQ(active_window(), either);

  // A window id that is not a number counts as absent: the folder decides.
  EXPECT_EQ(jump::jump_kitty("1 or title:claude", (base / "x").string()), JumpResult::focused());
  EXPECT_EQ(active_window(), x);
}

TEST_F(RealKitty, TitleFallbackWhenNoFolderMatches) {
  const std::string claude = launch(dir->path() / "c", "claude");
  ASSERT_FALSE(claude.empty());
  focus_first();
  EXPECT_EQ(jump::jump_kitty(std::nullopt, (dir->path() / "nowhere").string()), JumpResult::focused());
  EXPECT_EQ(active_window(), claude);
}

}  // namespace kitty_test
