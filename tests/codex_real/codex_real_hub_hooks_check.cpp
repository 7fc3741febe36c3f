// The hub's Codex hooks as the real `codex app-server` (its path is the only argument) sees
// them. Codex keys a hook's trust to its place in hooks.json: the hub's hooks are installed
// beside a user's own, every hook is trusted as a user's review would, the hub installs
// again, and every hook must still be trusted, with no warning from Codex about them.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "drover/src/agents/hook_manager.h"
#include "drover/src/agents/profiles.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "platform/toml_lines.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace agents = vireo_drover::agents;
using platform::json::Json;

// Listing is what one hooks/list reply gives for a single cwd: the hook objects exactly as Codex
// reports them, and only those warnings that are strings.
struct Listing {
  std::vector<Json> hooks;
  std::vector<std::string> warnings;
};

// One app-server child: the handshake, then hooks/list for cwd.
std::optional<Listing> list_hooks(const std::string& codex, const fs::path& cwd) {
  // A new app-server child is started on each call, so the listing after the second install comes
  // from a separate process from the first.
  auto child = platform::process::Child::start({codex, "app-server"});
  if (!child) {
    std::fprintf(stderr, "start %s: %s\n", codex.c_str(), child.error().c_str());
    return std::nullopt;
  }
  // One deadline covers both the write and the whole read loop, so a child that never answers
  // request 2 ends in "no reply" after at most 60 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // All three messages go out in one write, one compact JSON object per line: initialize with id
  // 1, the initialized notification with no id, then hooks/list with id 2 for the single cwd.
  const std::string requests =
      platform::json::compact(Json{{"id", 1}, {"method", "initialize"},
                                   {"params", {{"clientInfo", {{"name", "hub-hooks-check"}, {"version", "1"}}}}}}) +
      "\n" + platform::json::compact(Json{{"method", "initialized"}}) + "\n" +
      platform::json::compact(Json{{"id", 2}, {"method", "hooks/list"}, {"params", {{"cwds", {cwd.string()}}}}}) + "\n";
  if (!child->write(requests, deadline)) return std::nullopt;
  std::string out;
  std::size_t from = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Lines are parsed only once their newline has arrived; `from` marks the start of the first
    // unparsed line, so a partial line at the end of `out` waits for the next read.
    for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
      auto reply = platform::json::parse(std::string_view(out).substr(from, nl - from));
      // Everything but the reply to id 2 is skipped, including the initialize reply and any
      // notifications.
      if (!reply || !reply->is_object() || reply->value("id", Json()) != 2) continue;
      Json& result = (*reply)["result"];
      // Only the first entry of result.data is used, which matches the single cwd that was asked
      // for. An error reply or an empty data array prints the whole reply and fails.
      const Json data = result.is_object() && result["data"].is_array() && !result["data"].empty()
                            ? result["data"][0]
                            : Json();
      if (!data.is_object()) {
        std::fprintf(stderr, "hooks/list: %s\n", platform::json::compact(*reply).c_str());
        return std::nullopt;
      }
      Listing listing;
      for (const auto& h : data.value("hooks", Json::array())) listing.hooks.push_back(h);
      for (const auto& w : data.value("warnings", Json::array()))
        if (w.is_string()) listing.warnings.push_back(w.get<std::string>());
      return listing;
    }
    // Each read waits up to 500 ms. The loop stops early once the child's output has ended.
    if (child->read(out, std::chrono::milliseconds(500)) == platform::process::Child::ReadStatus::end) break;
  }
  std::fprintf(stderr, "hooks/list: no reply\n");
  return std::nullopt;
}

// Returns the string under key, or an empty string when the hook has no such key.
std::string field(const Json& hook, const char* key) { return hook.value(key, std::string()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CODEX\n", argv[0]);
    return 2;
  }
  testsupport::TempHome home;
  testsupport::TempDir app;
  testsupport::TempDir project;
  const fs::path codex_home = home.home() / ".codex";
  testsupport::ScopedEnv codex_home_env("CODEX_HOME", codex_home.string());
  testsupport::ScopedEnv selections("DROVER_HOOK_SELECTIONS_PATH", std::nullopt);
  testsupport::ScopedEnv socket("DROVER_HOOK_SOCKET", (home.home() / "hub.sock").string());
  testsupport::ScopedEnv port("DROVER_HOOK_PORT", "17894");
  // The app binary is an empty file and drover-bridge is an executable script that exits 0. The
  // hook manager is told that bin/app is the running executable, and hub hooks are later counted
  // by "drover-bridge" in their command.
  app.write("bin/app", "");
  ::chmod(app.write("bin/drover-bridge", "#!/bin/sh\nexit 0\n").c_str(), 0755);
  agents::hook_manager::set_running_executable_for_testing(app / "bin/app");

  // Builds one group holding a single command hook, in the shape this test writes into hooks.json.
  auto user_group = [](const std::string& command, int timeout) {
    return Json{{"hooks", {{{"command", command}, {"timeout", timeout}, {"type", "command"}}}}};
  };
  const agents::HookProfile profile = *agents::profiles::profile_for_agent("codex");
  const fs::path hooks_json = codex_home / "hooks.json";
  // The user's hook before the hub's; after the install, one after it too.
  Json doc = {{"hooks", {{"PreToolUse", {user_group("echo before", 5)}}, {"SessionEnd", {user_group("echo bye", 3)}}}}};
  // The user's PreToolUse and SessionEnd groups are written first, so install_at has to merge the
  // hub's hooks into a file that already holds them.
  if (!agents::hook_manager::write_json_config(hooks_json, doc)) return 1;
  if (auto ok = agents::profiles::install_at(profile, hooks_json); !ok) {
    std::fprintf(stderr, "install: %s\n", ok.error().c_str());
    return 1;
  }
  // The file is read back after the install and "echo after" is appended to PreToolUse, so a user
  // hook also sits after the hub's within the same event.
  doc = Json::parse(testsupport::readFile(hooks_json));
  doc["hooks"]["PreToolUse"].push_back(user_group("echo after", 5));
  if (!agents::hook_manager::write_json_config(hooks_json, doc)) return 1;

  auto first = list_hooks(argv[1], project.path());
  if (!first) return 1;
  bool ok = true;
  for (const auto& w : first->warnings) {
    std::fprintf(stderr, "warning: %s\n", w.c_str());
    ok = false;
  }
  // The user's review: every hook trusted as it stands now.
  std::string config;
  // Each hook adds a hooks.state table named by its key, with trusted_hash set to its currentHash;
  // both values go through basicString. The text is written to config.toml only after the count
  // check passes.
  for (const auto& h : first->hooks) {
    std::printf("%s %s\n", field(h, "key").c_str(), field(h, "trustStatus").c_str());
    config += "[hooks.state." + platform::toml::basicString(field(h, "key")) + "]\ntrusted_hash = " +
              platform::toml::basicString(field(h, "currentHash")) + "\n";
  }
  // Each find adds 0 or 1. The user wrote three hooks (before, after, bye), so the total must be
  // exactly hub + 3 with at least one hub hook.
  std::size_t hub = 0;
  for (const auto& h : first->hooks) hub += field(h, "command").find("drover-bridge") != std::string::npos;
  if (hub == 0 || first->hooks.size() != hub + 3) {
    std::fprintf(stderr, "expected the user's three hooks and the hub's, got %zu (%zu of the hub)\n",
                 first->hooks.size(), hub);
    return 1;
  }
  // The trust tables become the whole of config.toml.
  home.write(".codex/config.toml", config);

  // The second install runs over the user's edited hooks.json with the trust state already
  // recorded.
  if (auto again = agents::profiles::install_at(profile, hooks_json); !again) {
    std::fprintf(stderr, "second install: %s\n", again.error().c_str());
    return 1;
  }
  auto second = list_hooks(argv[1], project.path());
  if (!second) return 1;
  // The hook count must stay the same, so the reinstall neither duplicates nor drops a hook.
  if (second->hooks.size() != first->hooks.size()) {
    std::fprintf(stderr, "%zu hooks after the second install, %zu before\n", second->hooks.size(),
                 first->hooks.size());
    ok = false;
  }
  // Every hook, the user's and the hub's alike, must still report "trusted" against the hashes
  // recorded from the first listing.
  for (const auto& h : second->hooks) {
    if (field(h, "trustStatus") == "trusted") continue;
    std::fprintf(stderr, "after the second install %s is %s: %s\n", field(h, "key").c_str(),
                 field(h, "trustStatus").c_str(), field(h, "command").c_str());
    ok = false;
  }
  for (const auto& w : second->warnings) {
    std::fprintf(stderr, "warning: %s\n", w.c_str());
    ok = false;
  }
  return ok ? 0 : 1;
}
