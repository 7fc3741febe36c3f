// harrow's installer (the real harrow-cli) and the hub (its C interface) both edit Claude
// Code's and Codex's settings files, in homes as users leave them: hooks added by hand to
// the installers' groups, the agents' home variables, settings that turn hooks off.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/foundation/encoded_path_decoder.h"
#include "core/installer/agent_hooks.h"
#include "core/installer/agent_integrations.h"
#include "core/installer/agent_install_detector.h"
#include "drover/include/vireo_drover.h"
#include "drover/src/log.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "tests/support/hub_home.h"
#include "tests/support/test_support.h"

namespace shared_settings_test {

namespace fs = std::filesystem;
using namespace flarepost;
using platform::json::Json;
using testsupport::readFile;
using testsupport::ScopedEnv;

struct CliRun {
  int status = -1;
  std::string out, err;
};

CliRun harrowCli(const std::vector<std::string>& args, const std::optional<fs::path>& cwd = std::nullopt) {
  std::vector<std::string> argv{HARROW_BIN_HARROW_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::Options o;
  o.timeout = std::chrono::seconds(60);
  if (cwd) o.cwd = cwd->string();
  auto r = platform::process::run(argv, o);
  if (!r) {
    ADD_FAILURE() << "cannot start harrow-cli: " << r.error();
    return {};
  }
  return {r->exitCode, r->out, r->err};
}

Json readJson(const fs::path& p) { return platform::json::parse(readFile(p)).value_or(Json()); }

std::size_t backupCount(const fs::path& file) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(file.parent_path(), ec))
    n += e.path().filename().string().starts_with(file.filename().string() + ".bak.");
  return n;
}

struct Stamp {
  ino_t inode;
  std::int64_t mtime;
  bool operator==(const Stamp&) const = default;
};
Stamp stampOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Each group of an event's list as its hooks: "harrow", "hub" or the command itself.
std::vector<std::vector<std::string>> layout(const fs::path& file, const std::string& event) {
  std::vector<std::vector<std::string>> out;
  const Json doc = readJson(file);
  if (!doc.contains("hooks") || !doc["hooks"].contains(event)) return out;
  for (const auto& group : doc["hooks"][event]) {
    std::vector<std::string> hooks;
    for (const auto& hook : group["hooks"]) {
      const std::string command = hook.value("command", "");
      hooks.push_back(command.find("drover-bridge") != std::string::npos ? "hub"
                      : Installer::isOurCommand(command)                  ? "harrow"
                                                                          : command);
    }
    out.push_back(hooks);
  }
  return out;
}

// One agent as each side names it.
struct Agent {
  std::string cli, hub, rel;  // harrow-cli's word, the hub's id, the file below HOME
  std::expected<void, std::string> (*harrowUninstall)();
};
const std::vector<Agent>& agents() {
  static const std::vector<Agent> list{
      {"claude", "claude-code", ".claude/settings.json", Installer::uninstallClaudeHooks},
      {"codex", "codex", ".codex/hooks.json", Installer::uninstallCodexHooks},
  };
  return list;
}

struct SharedSettings : ::testing::Test, testsupport::HubHome {
  void harrowInstall(const Agent& a) {
    CliRun r = harrowCli({"install", "hooks", a.cli});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void hubInstall(const Agent& a) { ASSERT_EQ(vireo_drover_install_hooks(a.hub.c_str()), 0); }
};

// A hook the user appended to harrow's Stop group and one appended to the hub's stay in
// their groups, in their order, through each side's reinstall and uninstall.
TEST_F(SharedSettings, UserHooksInEitherSidesGroupOutliveItsReinstallAndUninstall) {
  using Layout = std::vector<std::vector<std::string>>;
  for (const auto& a : agents()) {
    SCOPED_TRACE(a.cli);
    const fs::path file = home.home() / a.rel;
    harrowInstall(a);
    hubInstall(a);
    ASSERT_EQ(layout(file, "Stop"), (Layout{{"harrow"}, {"hub"}}));

    Json doc = readJson(file);
    doc["hooks"]["Stop"][0]["hooks"].push_back({{"type", "command"}, {"command", "say mine-a"}});
    doc["hooks"]["Stop"][1]["hooks"].push_back({{"type", "command"}, {"command", "say mine-b"}});
    home.write(a.rel, doc.dump(2));
    const Layout mine{{"harrow", "say mine-a"}, {"hub", "say mine-b"}};

    harrowInstall(a);
    EXPECT_EQ(layout(file, "Stop"), mine) << "harrow's reinstall";
    hubInstall(a);
    EXPECT_EQ(layout(file, "Stop"), mine) << "the hub's reinstall";

    ASSERT_EQ(vireo_drover_uninstall_hooks(a.hub.c_str()), 0);
    EXPECT_EQ(layout(file, "Stop"), (Layout{{"harrow", "say mine-a"}, {"say mine-b"}})) << "the hub's uninstall";
    ASSERT_TRUE(a.harrowUninstall());
    EXPECT_EQ(layout(file, "Stop"), (Layout{{"say mine-a"}, {"say mine-b"}})) << "harrow's uninstall";
  }
}

// Each side writes its own JSON form ("/" as "\/" or plainly): installing in turn, neither
// rewrites (nor backs up) a file whose content is what it wants already.
TEST_F(SharedSettings, BothInstallsInTurnRewriteNothingAfterTheFirstRound) {
  const std::map<std::string, std::string> seeds{
      {"claude", R"({"model":"opus","statusLine":{"type":"command","command":"~/bin/status.sh"}})"},
      {"codex", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"/usr/local/bin/notify"}]}]}})"},
  };
  for (const auto& a : agents()) {
    for (bool harrowFirst : {true, false}) {
      SCOPED_TRACE(a.cli + (harrowFirst ? ", harrow first" : ", hub first"));
      const fs::path file = home.write(a.rel, seeds.at(a.cli));
      std::optional<std::string> bytes;
      std::optional<Stamp> stamp;
      std::size_t backups = 0;
      for (int round = 1; round <= 3; ++round) {
        for (int step = 0; step < 2; ++step) {
          SCOPED_TRACE("round " + std::to_string(round) + ", step " + std::to_string(step));
          if ((step == 0) == harrowFirst) harrowInstall(a);
          else hubInstall(a);
          if (round == 1) continue;
          EXPECT_TRUE(readFile(file) == *bytes) << "rewritten with other bytes";
          EXPECT_TRUE(stampOf(file) == *stamp) << "written again";
          EXPECT_EQ(backupCount(file), backups);
        }
        if (round == 1) {
          bytes = readFile(file);
          stamp = stampOf(file);
          backups = backupCount(file);
        }
      }
      EXPECT_EQ(backups, 1u);  // the user's own bytes, saved by harrow's first write
      fs::remove_all(file.parent_path());
    }
  }
}

// Both sides install where the agent reads: CLAUDE_CONFIG_DIR's folder for Claude Code
// (its projects folder too), CODEX_HOME's for Codex. Nothing lands in the default folder.
TEST_F(SharedSettings, BothSidesInstallInTheFolderTheAgentsVariableNames) {
  struct Case {
    std::string agent, variable, value;
    fs::path folder;  // where the agent reads
  };
  const fs::path h = home.home();
  const std::vector<Case> cases{
      {"claude", "CLAUDE_CONFIG_DIR", (h / "cfg/claude-a").string(), h / "cfg/claude-a"},
      {"claude", "CLAUDE_CONFIG_DIR", (h / "cfg/claude-b ").string(), h / "cfg/claude-b "},  // as written
      {"codex", "CODEX_HOME", (h / "cfg/codex-a").string(), h / "cfg/codex-a"},
      {"codex", "CODEX_HOME", " ~/cfg/codex-b ", h / "cfg/codex-b"},
  };
  // A project in which harrow once wrote its hooks, known to Claude Code's projects folder.
  const fs::path project = h / "work/app";
  const std::string projectHooks =
      R"({"hooks":{"Stop":[{"matcher":"*","hooks":[{"type":"command","command":"harrow-cli bridge --source claude"}]}]}})";
  std::string encoded;
  for (const auto& part : project.relative_path()) encoded += "-" + EncodedPathDecoder::encodeSegment(part.string());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    const Agent& a = c.agent == "claude" ? agents()[0] : agents()[1];
    const fs::path file = c.folder / fs::path(a.rel).filename();
    ScopedEnv variable(c.variable, c.value);
    const bool claude = c.agent == "claude";
    if (claude) {
      home.write("work/app/.claude/settings.json", projectHooks);
      fs::create_directories(c.folder / "projects" / encoded);
      EXPECT_TRUE(AgentInstallDetector::isInstalled("claude", {.pathEnv = ""}));
    }

    CliRun r = harrowCli({"install", "hooks", a.cli});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("merged into " + file.string() + "\n"), std::string::npos) << r.out;
    hubInstall(a);
    EXPECT_EQ(layout(file, "Stop"), (std::vector<std::vector<std::string>>{{"harrow"}, {"hub"}}));
    EXPECT_EQ(claude ? Installer::claudeHooksStatus() : Installer::codexHooksStatus(),
              Installer::IntegrationStatus::installed());
    EXPECT_FALSE(fs::exists(h / fs::path(a.rel).parent_path())) << "the default folder";
    if (claude) {
      EXPECT_EQ(readJson(project / ".claude/settings.json")["hooks"], Json::object());
    }

    ASSERT_EQ(vireo_drover_uninstall_hooks(a.hub.c_str()), 0);
    ASSERT_TRUE(a.harrowUninstall());
    EXPECT_TRUE(layout(file, "Stop").empty());
    EXPECT_EQ(claude ? Installer::claudeHooksStatus() : Installer::codexHooksStatus(),
              Installer::IntegrationStatus::notInstalled());
  }
}

// Claude Code takes a CLAUDE_CONFIG_DIR that is not an absolute path from whatever folder it
// starts in ("~" included): both sides refuse it, naming it, and neither writes anything,
// there or anywhere else. `all` installs Cursor's hooks before and stops at Claude Code's.
TEST_F(SharedSettings, BothSidesRefuseAClaudeConfigDirThatIsNotAnAbsolutePath) {
  testsupport::TempDir cwd;
  testsupport::ScopedCurrentFolder here(cwd.path());
  std::vector<std::string> errors;
  vireo_drover::log::set_sink([&](vireo_drover::log::Level level, std::string_view, std::string_view text) {
    if (level == vireo_drover::log::Level::error) errors.emplace_back(text);
  });
  const std::string values[] = {"~/cc", " " + (cwd / "abs").string(), "rel/cc", "~", " "};
  for (const auto& value : values) {
    SCOPED_TRACE("CLAUDE_CONFIG_DIR=\"" + value + "\"");
    ScopedEnv variable("CLAUDE_CONFIG_DIR", value);
    const std::string why = "CLAUDE_CONFIG_DIR is " + Json(value).dump() +
                            ", not an absolute path: Claude Code takes it from whatever folder it starts in, "
                            "so it names no single folder";
    const std::string refusal = why + "; nothing was written";

    CliRun r = harrowCli({"install", "hooks", "claude"}, cwd.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Claude Code hooks install failed: " + refusal + "\n");
    r = harrowCli({"install", "hooks", "all"}, cwd.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Cursor hooks merged into"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "Claude Code hooks install failed: " + refusal + "\nhooks not installed for: Claude Code, Codex\n");
    EXPECT_EQ(Installer::uninstallClaudeHooks(), std::unexpected(refusal));
    EXPECT_EQ(Installer::autoInstallDetectedHooks(false, true), std::vector<std::string>{});

    errors.clear();
    EXPECT_EQ(vireo_drover_install_hooks("claude-code"), -2);
    EXPECT_EQ(vireo_drover_uninstall_hooks("claude-code"), -2);
    EXPECT_EQ(errors, (std::vector<std::string>{"install_hooks(claude-code) failed: " + refusal,
                                                "uninstall_hooks(claude-code) failed: " + refusal}));

    // Nothing made where the old readings of the value pointed, nor anywhere else.
    EXPECT_TRUE(fs::is_empty(cwd.path()));
    for (const auto& entry : fs::directory_iterator(home.home()))
      EXPECT_EQ(entry.path().filename(), ".cursor") << "made: " << entry.path();
    EXPECT_EQ(Installer::claudeHooksStatus(), Installer::IntegrationStatus::broken(why));
    fs::remove_all(home.home() / ".cursor");
  }
  vireo_drover::log::set_sink(nullptr);
}

// "disableAllHooks": true in Claude Code's settings turns every hook off: both installs say
// so and succeed, and the user's key stays as it is.
TEST_F(SharedSettings, InstallsSayThatClaudeCodeRunsNoHooksWhileTheUserTurnedThemOff) {
  struct Warnings {
    std::vector<std::string> texts;
    Warnings() {
      vireo_drover::log::set_sink([this](vireo_drover::log::Level level, std::string_view, std::string_view text) {
        if (level == vireo_drover::log::Level::warn) texts.emplace_back(text);
      });
    }
    ~Warnings() { vireo_drover::log::set_sink(nullptr); }
  } warnings;
  struct Case {
    Json value;
    bool off;
  };
  const std::vector<Case> cases{{true, true}, {false, false}, {"true", false}, {nullptr, false}};
  const fs::path file = home.home() / ".claude/settings.json";
  const std::string note =
      "  → Claude Code runs no hooks, these neither, while this file says \"disableAllHooks\": true\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Json settings{{"model", "opus"}};
    if (!c.value.is_null()) settings["disableAllHooks"] = c.value;
    home.write(".claude/settings.json", settings.dump());
    warnings.texts.clear();

    CliRun r = harrowCli({"install", "hooks", "claude"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(note) != std::string::npos, c.off) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(vireo_drover_install_hooks("claude-code"), 0);
    ASSERT_EQ(warnings.texts.size(), c.off ? 1u : 0u);
    if (c.off) {
      EXPECT_EQ(warnings.texts[0], file.string() + " says \"disableAllHooks\": true: Claude Code runs no hooks, the hub's "
                                             "neither, while it stands");
    }

    const Json after = readJson(file);
    EXPECT_EQ(after.contains("disableAllHooks"), !c.value.is_null());
    if (!c.value.is_null()) {
      EXPECT_EQ(after["disableAllHooks"], c.value);
    }
    EXPECT_EQ(layout(file, "Stop"), (std::vector<std::vector<std::string>>{{"harrow"}, {"hub"}}));
  }
}

}  // namespace shared_settings_test
