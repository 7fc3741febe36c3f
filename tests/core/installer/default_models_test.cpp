/*
 * Exercises the installer's three default-model setters on files under a temporary home.
 * setCodexDefaultModel edits `.codex/config.toml` as text and creates it when absent.
 * setClaudeDefaultModel and setCursorDefaultModel only rewrite JSON files that already exist. Each
 * test writes a starting file, calls a setter, then checks the returned flag and the bytes or
 * parsed JSON left behind. The flag is true when the file changed and false when nothing was
 * written, so repeating a call with the same id must return false. TOML results are also read back
 * through a Python TOML reader, to confirm the user's keys survive next to a single top-level
 * model key.
 */
#include "core/installer/default_models.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/json_full.h"
#include "tests/support/python_toml.h"
#include "tests/support/test_support.h"

namespace flarepost::Installer {
namespace default_models_test {

namespace fs = std::filesystem;
using platform::json::Json;
using testsupport::readFile;

// Parses the file, or yields a default-constructed Json when parsing fails, so a malformed result
// shows up as failed field comparisons rather than an error value.
Json readJson(const fs::path& p) { return platform::json::parse(readFile(p)).value_or(Json()); }

TEST(CodexDefaultModel, CreatesAndEditsConfigToml) {
  testsupport::TempHome home;
  fs::path toml = home.home() / ".codex" / "config.toml";
  // With no config.toml at all, the first call creates the `.codex` folder and a file holding
  // nothing but the model line.
  EXPECT_TRUE(setCodexDefaultModel("gpt-5"));
  EXPECT_EQ(readFile(toml), "model = \"gpt-5\"\n");
  // The file already names gpt-5, so the setter writes nothing and reports false.
  EXPECT_FALSE(setCodexDefaultModel("gpt-5"));

  // The fixture already has its own model line, so this part covers replacement rather than
  // insertion.
  std::string fixture = testsupport::fixtureText("codex/permission-request/config/config.toml");
  home.write(".codex/config.toml", fixture);
  EXPECT_TRUE(setCodexDefaultModel("o3"));
  std::string text = readFile(toml);
  EXPECT_EQ(text.find("model = \"gpt-5.1-codex\""), std::string::npos);
  // The leading comment line stays first, and the new model line takes the old one's place, ahead
  // of model_provider.
  EXPECT_TRUE(text.starts_with("# written for the capture run\nmodel = \"o3\"\nmodel_provider = ")) << text;
  // Only the value may change: "gpt-5.1-codex" is 13 characters and "o3" is 2, so the file must
  // shrink by exactly 11 bytes.
  EXPECT_EQ(text.size(), fixture.size() - std::string("gpt-5.1-codex").size() + 2);

  // An id that would add its own lines is refused.
  EXPECT_FALSE(setCodexDefaultModel("x\"\n[features]\nhooks = false"));
  // The refused id contains a quote and newlines that would otherwise open a `[features]` table;
  // the file must stay byte for byte as it was.
  EXPECT_EQ(readFile(toml), text);
}

// Codex skips a byte-order mark that begins config.toml: the model line goes after it, and
// a model line right after it is the one replaced.
TEST(CodexDefaultModel, KeepsAByteOrderMarkFirst) {
  const std::string bom = "\xEF\xBB\xBF";
  // Each pair is the text after the mark before and after the call. The cases cover replacing an
  // existing model line, inserting ahead of a table while keeping CRLF endings, inserting ahead of
  // a comment, and a file that holds only the mark.
  const std::pair<std::string, std::string> cases[] = {
      {"model = \"gpt-5\"\n[features]\nplugins = false\n", "model = \"o3\"\n[features]\nplugins = false\n"},
      {"[features]\r\nplugins = false\r\n", "model = \"o3\"\r\n[features]\r\nplugins = false\r\n"},
      {"# mine\nfeatures.plugins = false\n", "model = \"o3\"\n# mine\nfeatures.plugins = false\n"},
      {"", "model = \"o3\"\n"},
  };
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before);
    testsupport::TempHome home;
    // home.write returns the path it wrote, so the same path is read back below.
    const fs::path toml = home.write(".codex/config.toml", bom + before);
    EXPECT_TRUE(setCodexDefaultModel("o3"));
    EXPECT_EQ(readFile(toml), bom + after);
    // A second identical call must see its own model line behind the mark and change nothing.
    EXPECT_FALSE(setCodexDefaultModel("o3"));

    // python's reader refuses the mark that Codex skips: what follows it reads as the user's
    // keys with the model beside them, one model key at the top level.
    const fs::path was = home.write("was.toml", before);
    // The mark is cut off before parsing, since the Python reader would reject it.
    const fs::path now = home.write("now.toml", readFile(toml).substr(bom.size()));
    // Both files go through one call; parsed[0] is the user's starting keys and parsed[1] is the
    // result.
    auto parsed = testsupport::tomlAsJson({was, now});
    ASSERT_EQ(parsed.size(), 2u);
    Json want = parsed[0];
    want["model"] = "o3";
    // The result must equal the starting keys plus model = "o3", which also proves there is
    // exactly one top-level model key.
    EXPECT_EQ(parsed[1], want);
  }
}

TEST(ClaudeDefaultModel, KeepsTheOldSuffixOrPrefix) {
  struct Case {
    std::optional<std::string> old;
    const char* id;
    const char* expected;
  };
  // From these cases: a bare new id picks up the old value's "@suffix" or "prefix/". When the old
  // value has both, only the suffix is kept ("a/b@c" with "s" gives "s@c"). A new id that carries
  // its own "/" or "@" is stored unchanged, and an old value with neither, or no old model at all,
  // stores the id as given.
  const Case cases[] = {
      {"claude-opus-4@20250514", "claude-sonnet-4", "claude-sonnet-4@20250514"},
      {"bedrock/claude-opus", "claude-sonnet", "bedrock/claude-sonnet"},
      {"a/b@c", "s", "s@c"},
      {"bedrock/claude-opus", "vertex/x", "vertex/x"},
      {"claude-opus@1", "sonnet@2", "sonnet@2"},
      {"opus", "sonnet", "sonnet"},
      {std::nullopt, "sonnet", "sonnet"},
  };
  for (const auto& c : cases) {
    testsupport::TempHome home;
    // The env key checks that keys other than model survive the rewrite.
    Json settings{{"env", {{"A", "1"}}}};
    if (c.old) settings["model"] = *c.old;
    fs::path file = home.write(".claude/settings.json", platform::json::compact(settings));
    EXPECT_TRUE(setClaudeDefaultModel(c.id));
    Json j = readJson(file);
    EXPECT_EQ(j["model"], c.expected) << c.id;
    EXPECT_EQ(j["env"]["A"], "1");
  }
}

TEST(ClaudeDefaultModel, NeverCreatesOrBreaksTheFile) {
  testsupport::TempHome home;
  // No settings file means false, and the setter must not create one.
  EXPECT_FALSE(setClaudeDefaultModel("sonnet"));
  EXPECT_FALSE(fs::exists(home.home() / ".claude" / "settings.json"));

  // Unparsable JSON is left byte for byte and reported as false.
  fs::path file = home.write(".claude/settings.json", "{oops");
  EXPECT_FALSE(setClaudeDefaultModel("sonnet"));
  EXPECT_EQ(readFile(file), "{oops");

  // Written in the installer's form; the permission bits stay (the file can hold keys).
  home.write(".claude/settings.json", R"({"model": 5, "apiKeyHelper": "/bin/key"})");
  ::chmod(file.c_str(), 0600);
  // A non-string model value is still replaced.
  EXPECT_TRUE(setClaudeDefaultModel("sonnet"));
  // The written form sorts keys alphabetically, indents by two spaces, escapes "/" as "\/", and
  // has no trailing newline.
  EXPECT_EQ(readFile(file), "{\n  \"apiKeyHelper\": \"\\/bin\\/key\",\n  \"model\": \"sonnet\"\n}");
  struct stat st {};
  ::stat(file.c_str(), &st);
  // The mode is compared with the type bits masked off, so only the 0600 permission bits count.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Claude Code takes a CLAUDE_CONFIG_DIR that is not an absolute path from wherever it starts:
// no settings file is then the one it reads, so none is edited, wherever the value leads.
TEST(ClaudeDefaultModel, EditsNothingWhileClaudeConfigDirIsNotAnAbsolutePath) {
  testsupport::TempHome home;
  testsupport::TempDir cwd;
  testsupport::ScopedCurrentFolder here(cwd.path());
  const std::vector<fs::path> files{home.write(".claude/settings.json", R"({"model":"opus"})"),
                                    home.write("cc/settings.json", R"({"model":"opus"})"),
                                    cwd.write("rel/cc/settings.json", R"({"model":"opus"})"),
                                    cwd.write("abs/settings.json", R"({"model":"opus"})")};
  // Three values are tried: a tilde form, a relative path, and an absolute path spoiled by a
  // leading space. Settings files sit at every place each value could lead, plus the default one,
  // and all must keep their bytes.
  for (const std::string& value : std::vector<std::string>{"~/cc", "rel/cc", " " + (cwd / "abs").string()}) {
    testsupport::ScopedEnv variable("CLAUDE_CONFIG_DIR", value);
    EXPECT_FALSE(setClaudeDefaultModel("sonnet")) << value;
    for (const auto& file : files) EXPECT_EQ(readFile(file), R"({"model":"opus"})") << value << ": " << file;
  }
}

TEST(CursorDefaultModel, SetsOnlyWhatExists) {
  testsupport::TempHome home;
  // Unlike Codex, Cursor's file is never created: a missing file gives false and no file.
  EXPECT_FALSE(setCursorDefaultModel("gpt-5"));
  EXPECT_FALSE(fs::exists(home.home() / ".cursor" / "cli-config.json"));

  fs::path file = home.write(".cursor/cli-config.json", R"({"version": 1,
    "model": {"modelId": "old", "displayModelId": "Old", "maxMode": true}, "permissions": {"allow": []}})");
  EXPECT_TRUE(setCursorDefaultModel("gpt-5"));
  Json j = readJson(file);
  // When "model" is an object, modelId and displayModelId both become the new id while maxMode and
  // other fields stay.
  EXPECT_EQ(j["model"], (Json{{"modelId", "gpt-5"}, {"displayModelId", "gpt-5"}, {"maxMode", true}}));
  EXPECT_FALSE(j.contains("selectedModel"));
  // hasChangedDefaultModel is set to true on every successful change.
  EXPECT_EQ(j["hasChangedDefaultModel"], true);
  EXPECT_EQ(j["permissions"], (Json{{"allow", Json::array()}}));

  // Here "model" is a plain string, so the setter edits the selectedModel object instead. It keeps
  // that object's other keys and leaves "model" alone.
  home.write(".cursor/cli-config.json", R"({"model": "text", "selectedModel": {"modelId": "a", "x": 1},
    "hasChangedDefaultModel": false})");
  EXPECT_TRUE(setCursorDefaultModel("m"));
  j = readJson(file);
  EXPECT_EQ(j["model"], "text");
  EXPECT_EQ(j["selectedModel"], (Json{{"modelId", "m"}, {"x", 1}}));
  EXPECT_EQ(j["hasChangedDefaultModel"], true);
}

}  // namespace default_models_test
}  // namespace flarepost::Installer
