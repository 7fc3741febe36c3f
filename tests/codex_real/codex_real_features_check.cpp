// `harrow-cli install hooks codex` over a config.toml whose features are kept as an inline
// table or as dotted keys, read back by the real `codex features list` (its path is the
// only argument; it reads the file offline and makes no connection): Codex reads the file,
// sees hooks on and keeps the user's other flag. Codex 0.172 reads hooks as on when the
// key is missing, so the forms that already name hooks set it to false first. Files that
// begin with a byte-order mark, which Codex skips, keep it first; the default model set in
// such a file leaves it one Codex reads.
#include <cstdio>
#include <string>
#include <vector>

#include "core/installer/default_models.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

struct Listed {
  bool read = false;  // Codex loaded the file
  std::string hooks, plugins;
  std::string output;
};

// The "hooks" and "plugins" rows of `codex features list`: "name  stage  true|false".
Listed features(const std::string& codex, const fs::path& home, const fs::path& codexHome) {
  platform::process::Options o;
  o.env = {{"HOME", home.string()}, {"CODEX_HOME", codexHome.string()}};
  o.mergeErrorIntoOutput = true;
  o.timeout = std::chrono::seconds(120);
  auto r = platform::process::run({codex, "features", "list"}, o);
  Listed listed;
  if (!r) {
    listed.output = r.error();
    return listed;
  }
  listed.output = "\n" + r->out;
  listed.read = r->ok();
  for (const auto& line : std::vector<std::string>{"hooks", "plugins"}) {
    auto at = listed.output.find("\n" + line + " ");
    if (at == std::string::npos) continue;
    auto end = listed.output.find('\n', at + 1);
    const std::string row = listed.output.substr(at + 1, end - at - 1);
    const std::string value = row.substr(row.find_last_of(' ') + 1);
    (line == "hooks" ? listed.hooks : listed.plugins) = value;
  }
  return listed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CODEX\n", argv[0]);
    return 2;
  }
  struct Case {
    const char* what;
    std::string toml;
  };
  const std::vector<Case> cases{
      {"inline table", "model = \"o3\"\nfeatures = { plugins = false }\n"},
      {"inline table, hooks off", "features = { hooks = false, plugins = false }\n"},
      {"inline table over lines, hooks off", "features = {\n  plugins = false, # mine\n  hooks = false,\n}\n"},
      {"inline table over lines", "features = {\n  plugins = false,\n}\n[tui]\nnotifications = true\n"},
      {"dotted keys", "features.plugins = false\n[tui]\nnotifications = true\n"},
      {"dotted keys, hooks off", "features.hooks = false\nfeatures.plugins = false\n"},
      {"table, hooks off", "[features]\nplugins = false\nhooks = false\n"},
      {"mark, inline table", "\xEF\xBB\xBF" "features = { plugins = false }\nmodel = \"o3\"\n"},
      {"mark, table, hooks off", "\xEF\xBB\xBF[features]\r\nplugins = false\r\nhooks = false\r\n"},
      {"mark, dotted keys", "\xEF\xBB\xBF" "features.plugins = false\n[tui]\nnotifications = true\n"},
      {"mark, plain key", "\xEF\xBB\xBFmodel = \"o3\"\n[features]\nplugins = false\n"},
  };
  bool ok = true;
  for (const auto& c : cases) {
    testsupport::TempHome home;
    const fs::path codexHome = home.home() / "codex-home";
    home.write("codex-home/config.toml", c.toml);
    const Listed before = features(argv[1], home.home(), codexHome);
    const bool off = c.toml.find("hooks = false") != std::string::npos;
    if (!before.read || before.plugins != "false" || before.hooks != (off ? "false" : "true")) {
      std::fprintf(stderr, "%s: before the install Codex lists hooks %s, plugins %s:\n%s\n", c.what,
                   before.hooks.c_str(), before.plugins.c_str(), before.output.c_str());
      ok = false;
      continue;
    }
    platform::process::Options o;
    o.env = {{"CODEX_HOME", codexHome.string()}};
    o.timeout = std::chrono::seconds(120);
    auto install = platform::process::run({HARROW_BIN_HARROW_CLI, "install", "hooks", "codex"}, o);
    if (!install || !install->ok()) {
      std::fprintf(stderr, "%s: install failed: %s\n", c.what, install ? install->err.c_str() : install.error().c_str());
      ok = false;
      continue;
    }
    const Listed after = features(argv[1], home.home(), codexHome);
    std::printf("%s: hooks %s, plugins %s\n", c.what, after.hooks.c_str(), after.plugins.c_str());
    const std::string mark = "\xEF\xBB\xBF";
    const bool markKept = !c.toml.starts_with(mark) || testsupport::readFile(codexHome / "config.toml").starts_with(mark);
    if (!after.read || after.hooks != "true" || after.plugins != "false" || !markKept) {
      std::fprintf(stderr, "%s: after the install Codex lists:\n%s\nconfig.toml:\n%s\n", c.what, after.output.c_str(),
                   testsupport::readFile(codexHome / "config.toml").c_str());
      ok = false;
    }
  }
  // The default model, set where harrow's installer sets it (~/.codex/config.toml here).
  for (const std::string toml : {"\xEF\xBB\xBFmodel = \"gpt-5\"\n[features]\nplugins = false\n",
                                 "\xEF\xBB\xBF[features]\nplugins = false\n"}) {
    testsupport::TempHome home;
    const fs::path codexHome = home.home() / ".codex";
    home.write(".codex/config.toml", toml);
    const bool set = flarepost::Installer::setCodexDefaultModel("o3");
    const std::string text = testsupport::readFile(codexHome / "config.toml");
    const Listed after = features(argv[1], home.home(), codexHome);
    std::printf("mark, default model: set %d, plugins %s\n", set, after.plugins.c_str());
    if (!set || !text.starts_with("\xEF\xBB\xBFmodel = \"o3\"\n") || !after.read || after.plugins != "false") {
      std::fprintf(stderr, "mark, default model: Codex lists:\n%s\nconfig.toml:\n%s\n", after.output.c_str(),
                   text.c_str());
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
