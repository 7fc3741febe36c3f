#include "drover/src/agents/toml_hooks.h"

#include <gtest/gtest.h>

#include "drover/src/agents/profiles.h"

namespace toml_hooks_test {

using namespace vireo_drover::agents::toml_hooks;
using vireo_drover::agents::profiles::strip_legacy_sentinel_block;

const std::string kMarker = "Drover managed integration: kimi";
const std::string kCmd = "/usr/bin/env DROVER_HOOK_SOCKET=/tmp/drover-0.sock DROVER_HOOK_PORT=17894 "
                         "/h/.drover/bin/drover-bridge --source kimi";

std::vector<TomlHookEntry> entries() {
  return {{"UserPromptSubmit", std::nullopt, kCmd, std::nullopt}, {"PreToolUse", "", kCmd, 7}};
}

const std::string kHubTables =
    "# Drover managed integration: kimi\n"
    "[[hooks]]\nevent = \"UserPromptSubmit\"\ncommand = \"" + kCmd + "\"\n"
    "[[hooks]]\nevent = \"PreToolUse\"\nmatcher = \"\"\ncommand = \"" + kCmd + "\"\ntimeout = 7\n"
    "# end of Drover managed integration: kimi\n";

std::string install(std::string_view text) { return rebuild(parse_segments(text), entries(), kMarker); }
std::string uninstall(std::string_view text) { return rebuild(parse_segments(text), {}, kMarker); }

TEST(TomlHooks, ConflictingKeys) {
  struct Case {
    std::string text;
    std::optional<ConflictingKey> expected;
  };
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += i % 2 ? "# note\n" : "k" + std::to_string(i) + " = 1\n";
  const std::vector<Case> cases{
      {eleven + "[hooks]\nx = 1\n", ConflictingKey{12, "[hooks]"}},
      {"a = 1\n\nhooks = []\n", ConflictingKey{3, "hooks ="}},
      {"hooks=1\n", ConflictingKey{1, "hooks ="}},
      {"[hooks.pre]\n", ConflictingKey{1, "[hooks."}},
      {"  [ hooks ]  # c\n", ConflictingKey{1, "[hooks]"}},
      {"\xEF\xBB\xBF[hooks]\n", ConflictingKey{1, "[hooks]"}},
      {"[[hooks]]\nevent = \"Stop\"\n", std::nullopt},
      {"hooks.enabled = true\n", std::nullopt},
      {"hookshot = 1\n", std::nullopt},
      // Inside a multi-line string or array nothing is a header or a key.
      {"doc = \"\"\"\n[hooks]\nhooks = 1\n\"\"\"\n", std::nullopt},
      {"list = [\n  \"[hooks]\",\n]\n", std::nullopt},
      // A key of another table is not the top-level hooks key.
      {"[tool]\nhooks = []\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_conflicting_hooks_key(c.text), c.expected) << c.text;
}

TEST(TomlHooks, LegacySentinelBlocks) {
  EXPECT_EQ(strip_legacy_sentinel_block("a = 1\n# [DROVER-START]\n[hooks]\nx = 1\n  # [DROVER-END]  \nb = 2\n"),
            "a = 1\nb = 2\n");
  EXPECT_EQ(strip_legacy_sentinel_block("a = 1\n# [DROVER-END]\nb = 2"), "a = 1\nb = 2\n");
  EXPECT_EQ(strip_legacy_sentinel_block("a = 1\n# [DROVER-START]\nb = 2\n"), "a = 1\n");
  // Without sentinels nothing changes, line ends included.
  EXPECT_EQ(strip_legacy_sentinel_block("a = 1\r\nb = 2"), "a = 1\r\nb = 2");
  const std::string legacy = "a = 1\n# [DROVER-START]\n[hooks]\n# [DROVER-END]\n";
  EXPECT_TRUE(detect_conflicting_hooks_key(legacy));
  EXPECT_FALSE(detect_conflicting_hooks_key(strip_legacy_sentinel_block(legacy)));
}

TEST(TomlHooks, RenderHook) {
  EXPECT_EQ(render_hook({"Stop", std::nullopt, "a \"b\" c:\\d", std::nullopt}),
            "[[hooks]]\nevent = \"Stop\"\ncommand = \"a \\\"b\\\" c:\\\\d\"\n");
  EXPECT_EQ(render_hook({"PreToolUse", "", "x", 5}),
            "[[hooks]]\nevent = \"PreToolUse\"\nmatcher = \"\"\ncommand = \"x\"\ntimeout = 5\n");
}

TEST(TomlHooks, InstallAndRemoveAroundOtherContent) {
  struct Case {
    std::string what, before, installed;
  };
  const std::vector<Case> cases{
      {"empty file", "", kHubTables},
      {"no final line feed", "model = \"k2\"", "model = \"k2\"\n" + kHubTables},
      {"trailing blank lines", "model = \"k2\"\n\n\n", "model = \"k2\"\n\n\n\n" + kHubTables},
      {"an earlier release's block (no end line) replaced",
       "model = \"k2\"\n\n# Drover managed integration: kimi\n[[hooks]]\nevent = \"Stop\"\ncommand = "
       "\"/usr/bin/env DROVER_HOOK_SOCKET=/tmp/old.sock DROVER_HOOK_PORT=1 /old/drover-bridge --source kimi\"\n",
       "model = \"k2\"\n\n" + kHubTables},
      {"dune-atoll tables and their comments",
       "a = 1\n# --- dune-atoll Kimi hooks START ---\n\n[[hooks]]\nevent = \"Stop\"\ncommand = "
       "\"~/.dune-atoll/bin/x\"\n# --- dune-atoll Kimi hooks END ---\n\n[other]\nb = 2\n",
       "a = 1\n[other]\nb = 2\n\n" + kHubTables},
      {"another profile's marker and a mention stay",
       "## Drover managed integration: deepseek\n\n# see Drover managed integration docs\nc = 3\n",
       "## Drover managed integration: deepseek\n\n# see Drover managed integration docs\nc = 3\n\n" +
           kHubTables},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string once = install(c.before);
    EXPECT_EQ(once, c.installed);
    EXPECT_EQ(install(once), once);
  }
  EXPECT_EQ(uninstall(kHubTables), "");
  EXPECT_EQ(uninstall("model = \"k2\"\n\n" + kHubTables), "model = \"k2\"\n");
}

// Uninstall takes out the lines from our begin line through our end line and the break the
// install put before them: every other byte is the user's, comments that begin with the
// marker's words and trailing blank lines included.
TEST(TomlHooks, UninstallGivesEveryOtherByteBack) {
  const std::vector<std::string> files{
      "",
      "model = \"k2\"",
      "model = \"k2\"\n\n\n",
      "# Drover managed integration: kimi, as the team set it up\n# Drover managed integration notes\nx = 1\n",
      "a = 1\r\n\r\n",
      "a = 1\r\nb = 2",
      "\n",
      // A last line of nothing but spaces, without its line feed, is the user's too.
      " ",
      "a = 1\n  ",
      "a = 1\r\n \t",
      "a = 1\r",
  };
  for (const auto& before : files) {
    SCOPED_TRACE(before);
    const std::string once = install(before);
    EXPECT_EQ(install(once), once);
    EXPECT_EQ(uninstall(once), before);
  }
  // Something the user added after our block stays where it is.
  const std::string later = install("a = 1\n") + "[[hooks]]\nevent = \"Stop\"\ncommand = \"say done\"\n\n";
  EXPECT_EQ(uninstall(later), "a = 1\n[[hooks]]\nevent = \"Stop\"\ncommand = \"say done\"\n\n");
}

// A byte-order mark that begins the file is no part of its first line: our marker or table
// right after it is ours, and the mark stays first through install and removal.
TEST(TomlHooks, AByteOrderMarkStaysFirst) {
  const std::string bom = "\xEF\xBB\xBF";
  for (const std::string& before : {std::string(), std::string("model = \"k2\"\n"), std::string("a = 1\r\n"),
                                    std::string("\n"), std::string("[[hooks]]\nevent = \"Stop\"\ncommand = \"say\"\n")}) {
    SCOPED_TRACE(before);
    const std::string once = install(bom + before);
    EXPECT_EQ(once, bom + install(before));
    EXPECT_EQ(install(once), once);
    EXPECT_EQ(uninstall(once), bom + before);
  }
  // What an earlier install wrote into a file of nothing but the mark.
  EXPECT_EQ(uninstall(bom + "\n" + kHubTables), bom);
  // A table of ours right after the mark, from a release that wrote no marker lines.
  const std::string table = "[[hooks]]\nevent = \"Stop\"\ncommand = \"" + kCmd + "\"\n";
  EXPECT_EQ(uninstall(bom + table + "[other]\nx = 1\n"), bom + "[other]\nx = 1\n");
  EXPECT_EQ(install(bom + table), bom + kHubTables);
}

TEST(TomlHooks, ForeignTablesKeepTheirBytes) {
  const std::string foreign =
      "[[hooks]] # audit every tool\r\n"
      "event = 'PreToolUse'\r\n"
      "\r\n"
      "# matcher left open\r\n"
      "command = \"\"\"\r\n"
      "C:\\\\tools\\\\audit \\\"$1\\\"\r\n"
      "\"\"\"\r\n"
      "timeout = +30\r\n"
      "retries = 2\r\n";
  const std::string file = "model = \"k2\"\r\n\r\n" + foreign + "\r\n[other]\r\nx = 1\r\n";
  auto segments = parse_segments(file);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[1].kind, Segment::Kind::hook);
  EXPECT_EQ(segments[1].entry,
            (TomlHookEntry{"PreToolUse", std::nullopt, "C:\\tools\\audit \"$1\"\n", std::uint64_t{30}}));
  // Joining the segments gives the file back.
  std::string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) joined += (i ? "\n" : "") + segments[i].text;
  EXPECT_EQ(joined, file);

  std::string text = file;
  for (int round = 0; round < 5; ++round) {
    text = install(text);
    EXPECT_NE(text.find(foreign), std::string::npos);
    EXPECT_NE(text.find("\r\n# Drover managed integration: kimi\r\n[[hooks]]\r\n"), std::string::npos);
    text = uninstall(text);
    EXPECT_EQ(text, file);
  }
  // With nothing to take out, a removal changes no byte.
  EXPECT_EQ(uninstall("a = 1\n\n\n"), "a = 1\n\n\n");
}

// Outside the hub's block only the commands the hub writes are its own, however the table
// quotes them; a command that merely names the bridge is the user's.
TEST(TomlHooks, HubTablesAreTheExactCommandsWritten) {
  const std::string users =
      "[[hooks]]\nevent = \"Stop\"\ncommand = \"~/bin/notify-after-drover-bridge.sh\"\n"
      "[[hooks]]\nevent = \"Stop\"\ncommand = 'drover-bridge --source kimi'\n"
      "[[hooks]]\nevent = \"Stop\"\ncommand = \"" + kCmd + " --verbose\"\n"
      "[[hooks]]\nevent = \"Stop\"\ncommand = \"echo ~/.dune-atoll/bin/x\"\n";
  const std::string ours =
      "[[hooks]]\nevent = \"Stop\"\ncommand = '" + kCmd + "'\n"
      "[[hooks]]\nevent = \"Stop\"\ncommand = \"\\u002Fusr/bin/env DROVER_HOOK_SOCKET='/tmp/a b.sock' "
      "DROVER_HOOK_PORT=1 /old/bin/drover-bridge --source deepseek\"\n"
      "[[hooks]]\nevent = \"Stop\"\ncommand = \"\"\"\n" + kCmd + "\"\"\"\n"
      "[[hooks]]\nevent = \"Stop\"\ncommand = \"DROVER_X=1 /home/u/.dune-atoll/bin/notify\"\n"
      "[[hooks]]\nevent = \"Stop\"\ncommand = \"/usr/bin/env dune-atoll-bridge kimi\"\n";
  EXPECT_EQ(uninstall(ours + users), users);
  EXPECT_EQ(uninstall(users + ours), users);
  EXPECT_EQ(uninstall(users), users);
  const std::string installed = install(users);
  EXPECT_EQ(installed, users + "\n" + kHubTables);
  EXPECT_EQ(install(installed), installed);
  EXPECT_EQ(uninstall(installed), users);
}

// Marker words inside a user's multi-line string or array are text: nothing after them goes.
TEST(TomlHooks, MarkersInsideStringsAreTheUsers) {
  const std::vector<std::string> files{
      "notes = \"\"\"\n# [DROVER-START]\n\"\"\"\nmodel = \"k2\"\n",
      "notes = '''\n# [DROVER-END]\n'''\nmodel = \"k2\"\n",
      "notes = \"\"\"\n# --- dune-atoll Kimi hooks START ---\n\nkept\"\"\"\nmodel = \"k2\"\n",
      "notes = '''\n# Drover managed integration: kimi\n'''\nmodel = \"k2\"\n",
      "list = [\n  # Drover managed integration: kimi\n  1,\n]\n",
  };
  for (const auto& before : files) {
    SCOPED_TRACE(before);
    EXPECT_EQ(strip_legacy_sentinel_block(before), before);
    EXPECT_EQ(uninstall(before), before);
    const std::string once = install(before);
    EXPECT_EQ(once, before + "\n" + kHubTables);
    EXPECT_EQ(install(once), once);
    EXPECT_EQ(uninstall(once), before);
  }
  // A sentinel block after such a string still goes.
  EXPECT_EQ(strip_legacy_sentinel_block("s = '''\n# [DROVER-START]\n'''\n# [DROVER-START]\n[hooks]\n# [DROVER-END]\n"),
            "s = '''\n# [DROVER-START]\n'''\n");
}

}  // namespace toml_hooks_test
