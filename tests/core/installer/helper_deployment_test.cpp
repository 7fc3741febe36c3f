// Placing the hub's bridge and the Cursor jump extension: a temporary HOME, the
// project's own drover-bridge inside a temporary application bundle, the real hub
// writing its entries.
#include "core/installer/helper_deployment.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/foundation/paths.h"
#include "core/hubclient/drover_bridge.h"
#include "core/installer/bundle_locations.h"
#include "drover/src/agents/hook_manager.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace flarepost::Installer {
namespace helper_deployment_test {

namespace fs = std::filesystem;
using Json = platform::json::Json;
using testsupport::readFile;

// Marks the test failed when stat fails and then returns the zeroed struct.
struct stat statOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// A temporary home and an application bundle holding the project's drover-bridge.
class Deployment : public ::testing::Test {
 protected:
  // Points the bundle lookups at a temporary Harrow.app that has MacOS and Helpers folders but no
  // Resources folder.
  void SetUp() override {
    bundle_ = home_.home() / "Apps" / "Harrow.app";
    fs::create_directories(bundle_ / "Contents" / "MacOS");
    fs::create_directories(bundle_ / "Contents" / "Helpers");
    setBundleExecutablePath((bundle_ / "Contents" / "MacOS" / "Harrow").string());
    setBundleResourcesPath(bundle_ / "Contents" / "Resources");
    // The hub looks for a shipped bridge beside the running program: there is none there.
    vireo_drover::agents::hook_manager::set_running_executable_for_testing(bundle_ / "Contents" / "MacOS" / "Harrow");
  }
  // Clears every override so later tests in the process see the defaults again.
  void TearDown() override {
    setBundleExecutablePath(std::nullopt);
    setBundleResourcesPath(std::nullopt);
    vireo_drover::agents::hook_manager::set_running_executable_for_testing(std::nullopt);
  }
  fs::path helpers() const { return bundle_ / "Contents" / "Helpers"; }
  void bundleTheBridge() const {
    // Copies the built bridge at HARROW_BIN_DROVER_BRIDGE into the bundle's Helpers folder, where
    // the lookup finds it first.
    fs::copy_file(HARROW_BIN_DROVER_BRIDGE, helpers() / "drover-bridge", fs::copy_options::overwrite_existing);
  }
  fs::path extensionSource() const { return bundle_ / "Contents" / "Resources" / "sable-cursor-jump"; }
  // Writes a minimal extension: package.json carrying the given version, and extension.js, both
  // truncated on each call.
  void writeExtension(const fs::path& dir, const std::string& version, const std::string& script) const {
    fs::create_directories(dir);
    std::ofstream(dir / "package.json", std::ios::trunc) << R"({"name":"sable-cursor-jump","version":")" << version
                                                        << R"("})";
    std::ofstream(dir / "extension.js", std::ios::trunc) << script;
  }
  fs::path registry() const { return cursorExtensionsRoot() / "extensions.json"; }

  testsupport::TempHome home_;
  fs::path bundle_;
};

TEST_F(Deployment, BridgeIsCopiedOnceAndReplacedWhenItDiffers) {
  EXPECT_EQ(droverBridgeDest(), home_.home() / ".drover" / "bin" / "drover-bridge");
  // Nothing is shipped yet, so there is no source, deployment fails, and no destination file
  // appears.
  EXPECT_FALSE(bundledDroverBridgePath());
  EXPECT_FALSE(deployDroverBridge());
  EXPECT_FALSE(fs::exists(droverBridgeDest()));

  // Beside the executable counts when the bundle has none.
  fs::copy_file(HARROW_BIN_DROVER_BRIDGE, bundle_ / "Contents" / "MacOS" / "drover-bridge");
  // With a bridge only beside the executable, that one is used.
  EXPECT_EQ(bundledDroverBridgePath(), bundle_ / "Contents" / "MacOS" / "drover-bridge");
  bundleTheBridge();
  // Once Helpers also has one, Helpers wins.
  EXPECT_EQ(bundledDroverBridgePath(), helpers() / "drover-bridge");

  ASSERT_TRUE(deployDroverBridge());
  EXPECT_EQ(readFile(droverBridgeDest()), readFile(HARROW_BIN_DROVER_BRIDGE));
  // A fresh copy is made executable as 0755.
  EXPECT_EQ(statOf(droverBridgeDest()).st_mode & 07777, 0755u);
  // Equal bytes: nothing is touched, not even the mode.
  ::chmod(droverBridgeDest().c_str(), 0700);
  // The destination is set to 0700 to detect whether the next deploy touches the file at all.
  const struct stat before = statOf(droverBridgeDest());
  ASSERT_TRUE(deployDroverBridge());
  const struct stat after = statOf(droverBridgeDest());
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Same inode, same time to the nanosecond and the 0700 mode kept show that equal bytes are
  // compared and left alone.
  EXPECT_EQ(after.st_mode & 07777, 0700u);

  // A different bridge is replaced and made executable.
  std::ofstream(droverBridgeDest(), std::ios::trunc) << "old bridge";
  ::chmod(droverBridgeDest().c_str(), 0600);
  ASSERT_TRUE(deployDroverBridge());
  EXPECT_EQ(readFile(droverBridgeDest()), readFile(HARROW_BIN_DROVER_BRIDGE));
  // A file with different bytes is replaced and its mode reset to 0755.
  EXPECT_EQ(statOf(droverBridgeDest()).st_mode & 07777, 0755u);
}

TEST_F(Deployment, ReadersNeverSeeTheBridgeMissingOrShort) {
  bundleTheBridge();
  ASSERT_TRUE(deployDroverBridge());
  const std::string shipped = readFile(HARROW_BIN_DROVER_BRIDGE);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  // Reads the destination as fast as it can while deployments run. A failed open counts as missing
  // and a size other than the shipped size counts as short.
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(droverBridgeDest(), std::ios::binary);
      if (!in) {
        ++bad;
        continue;
      }
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.size() != shipped.size()) ++bad;
      ++reads;
    }
  });
  // Alternate two bridges of the same size, so every deployment is a replacement.
  std::string other = shipped;
  // Flipping the last byte's low bit keeps the size but changes the bytes, so a short read can
  // only come from a partly written file.
  other.back() = static_cast<char>(other.back() ^ 1);
  for (int i = 0; i < 100; ++i) {
    // Even rounds ship the altered bridge, so every deploy replaces the file.
    std::ofstream(helpers() / "drover-bridge", std::ios::trunc | std::ios::binary) << (i % 2 ? shipped : other);
    ASSERT_TRUE(deployDroverBridge());
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // At least one read must have completed, or a zero bad count would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

TEST_F(Deployment, HubEntriesForTheFiveAgents) {
  bundleTheBridge();
  const std::vector<std::string> all{"cursor", "cursor-cli", "claude-code", "codex", "gemini"};
  // The returned names are the agents whose entries were written, in this order.
  EXPECT_EQ(installDroverHooks(), all);
  const std::string bridge = droverBridgeDest().string();
  // The agents' config files under the home must each mention the deployed bridge path.
  for (const char* config : {".claude/settings.json", ".codex/hooks.json", ".gemini/settings.json"}) {
    EXPECT_NE(readFile(home_.home() / config).find(bridge), std::string::npos) << config;
  }
  EXPECT_EQ(uninstallDroverHooks(), all);
  EXPECT_EQ(readFile(home_.home() / ".claude" / "settings.json").find(bridge), std::string::npos);
  // Removing the entries returns the same names and leaves the bridge file in place.
  EXPECT_TRUE(fs::exists(droverBridgeDest()));  // removing the entries keeps the bridge
}

TEST_F(Deployment, WithoutASourceTheHubIsStillAskedAndFailuresAreLeftOut) {
  // An old bridge is in place, none is shipped: the deployment fails, the entries are still written.
  fs::create_directories(droverBinDir());
  fs::copy_file(HARROW_BIN_DROVER_BRIDGE, droverBridgeDest());
  // With an old bridge present but nothing shipped, deployment still reports failure.
  EXPECT_FALSE(deployDroverBridge());
  // A regular file where Gemini's folder belongs.
  std::ofstream(home_.home() / ".gemini") << "not a folder";
  // A regular file named `.gemini` makes that agent fail, and it is left out of the returned list
  // while the others are still written.
  EXPECT_EQ(installDroverHooks(), (std::vector<std::string>{"cursor", "cursor-cli", "claude-code", "codex"}));
  EXPECT_TRUE(fs::exists(home_.home() / ".codex" / "hooks.json"));
}

// The hub, once started, stays for the process: this runs in a child of its own.
// Returns 0 when the deployed bridge's event reached the hub's sessions callback.
int endToEnd(const fs::path& home) {
  // Asks the kernel for a free loopback TCP port by binding port 0 and reading back the number it
  // assigned, then closes the probe socket.
  const fs::path socket = home / "hub.sock";
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);
  const std::uint16_t port = ntohs(a.sin_port);

  std::mutex m;
  std::condition_variable cv;
  bool seen = false;
  const std::string session = "5ff30716-21b8-4b47-a703-423c2f58d42b";
  // The callback looks for the fixed session id reported as claude-code. It sets the flag under
  // the mutex and wakes the waiter below.
  DroverBridge::shared().setOnSessionsUpdate([&](const std::vector<DroverSession>& sessions) {
    for (const auto& s : sessions) {
      if (s.id == session && s.agentType == "claude-code") {
        std::lock_guard g(m);
        seen = true;
        cv.notify_all();
      }
    }
  });
  // Each failing step returns its own code from 10 to 13, so the child's exit status tells which
  // step stopped it.
  if (!DroverBridge::shared().start(socket.string(), port)) return 10;
  // All five agents must get entries, so the deployed bridge is wired in before it runs.
  if (installDroverHooks().size() != 5) return 11;
  platform::process::Options options;
  // A recorded Stop hook payload is fed to the deployed bridge on stdin, and the socket path and
  // port are passed through its environment.
  options.input = testsupport::fixtureText("claude-code/permission-request/hooks/008-Stop.json");
  options.timeout = std::chrono::seconds(20);
  options.env["DROVER_HOOK_SOCKET"] = socket.string();
  options.env["DROVER_HOOK_PORT"] = std::to_string(port);
  auto r = platform::process::run({droverBridgeDest().string(), "--source", "claude-code"}, options);
  if (!r || r->exitCode != 0) return 12;
  std::unique_lock lock(m);
  // Waits up to ten seconds for the event to arrive; the predicate also covers a callback that
  // fired before the wait began.
  if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen; })) return 13;
  return 0;
}

TEST_F(Deployment, TheDeployedBridgeReachesTheHub) {
  bundleTheBridge();
  // EXPECT_EXIT runs endToEnd in a child process, so the hub started there ends with the child.
  // _exit hands back its code without running the child's exit handlers.
  EXPECT_EXIT(::_exit(endToEnd(home_.home())), ::testing::ExitedWithCode(0), "");
}

TEST_F(Deployment, ExtensionFromTheShareCopyOnly) {
  // Neither the bundle's Resources nor the share folder holds an extension yet, so there is no
  // source and deployment fails.
  EXPECT_FALSE(cursorJumpExtensionSource());
  EXPECT_FALSE(deployCursorJumpExtension());
  const fs::path share = Paths::cursorJumpExtensionShare();
  writeExtension(share, "0.4.0", "share();");
  ::chmod((share / "package.json").c_str(), 0640);
  const struct stat before = statOf(share / "package.json");
  // With the bundle lacking one, the share copy becomes the source.
  EXPECT_EQ(cursorJumpExtensionSource(), share);
  ASSERT_TRUE(deployCursorJumpExtension());
  EXPECT_EQ(readFile(cursorJumpExtensionDest() / "extension.js"), "share();");
  const struct stat after = statOf(share / "package.json");
  // The share's package.json keeps its inode and 0640 mode, so deploying from the share only reads
  // it.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // No registry file: none is made.
  EXPECT_FALSE(fs::exists(registry()));
}

TEST_F(Deployment, ExtensionCopiesChangedFilesDropsStaleFoldersAndSockets) {
  writeExtension(extensionSource(), "0.5.0", "v5();");
  // An older versioned folder and a .vsix file carrying the extension's own prefix should be
  // removed; another publisher's folder must stay.
  fs::create_directories(cursorExtensionsRoot() / "sable.sable-cursor-jump-0.3.1");
  std::ofstream(cursorExtensionsRoot() / "sable.sable-cursor-jump-0.3.1" / "extension.js") << "old";
  std::ofstream(cursorExtensionsRoot() / "sable.sable-cursor-jump-old.vsix") << "old";
  fs::create_directories(cursorExtensionsRoot() / "other.extension-1.0.0");
  // Creates the program's folders so the socket and instance files below have somewhere to go.
  Paths::ensureDirs();
  // Recreated before each round: the main socket file, one instance socket, and that instance's
  // JSON file.
  const auto sockets = [] {
    std::ofstream(Paths::cursorJumpSocket()) << "";
    std::ofstream(Paths::cursorJumpInstancesDir() / "w1.sock") << "";
    std::ofstream(Paths::cursorJumpInstancesDir() / "w1.json") << "{}";
  };
  sockets();

  ASSERT_TRUE(deployCursorJumpExtension());
  EXPECT_FALSE(fs::exists(cursorExtensionsRoot() / "sable.sable-cursor-jump-0.3.1"));
  EXPECT_FALSE(fs::exists(cursorExtensionsRoot() / "sable.sable-cursor-jump-old.vsix"));
  EXPECT_TRUE(fs::exists(cursorExtensionsRoot() / "other.extension-1.0.0"));
  EXPECT_EQ(readFile(cursorJumpExtensionDest() / "extension.js"), "v5();");
  // The share copy is refreshed from the bundle as well.
  EXPECT_EQ(readFile(Paths::cursorJumpExtensionShare() / "extension.js"), "v5();");
  EXPECT_FALSE(fs::exists(Paths::cursorJumpSocket()));
  EXPECT_FALSE(fs::exists(Paths::cursorJumpInstancesDir() / "w1.sock"));
  // Changed files remove the socket files but keep the instance JSON beside them.
  EXPECT_TRUE(fs::exists(Paths::cursorJumpInstancesDir() / "w1.json"));

  // Unchanged files: the sockets stay, the registry is still refreshed.
  sockets();
  std::ofstream(registry()) << "[]";
  const struct stat before = statOf(cursorJumpExtensionDest() / "extension.js");
  ASSERT_TRUE(deployCursorJumpExtension());
  // Unchanged files keep their inode, and the socket files stay.
  EXPECT_EQ(statOf(cursorJumpExtensionDest() / "extension.js").st_ino, before.st_ino);
  EXPECT_TRUE(fs::exists(Paths::cursorJumpSocket()));
  EXPECT_TRUE(fs::exists(Paths::cursorJumpInstancesDir() / "w1.sock"));
  const Json doc = Json::parse(readFile(registry()));
  ASSERT_EQ(doc.size(), 1u);
  // A registry of "[]" gets exactly one entry for the deployed version, even though no file was
  // copied.
  EXPECT_EQ(doc[0]["version"], "0.5.0");

  // A changed script is replaced in place; the unversioned folder is the destination.
  writeExtension(extensionSource(), "0.5.1", "v51();");
  ASSERT_TRUE(deployCursorJumpExtension());
  EXPECT_EQ(readFile(cursorJumpExtensionDest() / "extension.js"), "v51();");
  // A changed script removes the main socket again.
  EXPECT_FALSE(fs::exists(Paths::cursorJumpSocket()));
  EXPECT_EQ(Json::parse(readFile(registry()))[0]["version"], "0.5.1");
}

TEST_F(Deployment, RegistryEntries) {
  const fs::path dest = cursorJumpExtensionDest();
  const std::string path = dest.string();
  // The location object the registry entry is expected to carry, with the destination path as both
  // fsPath and path and a file URI as external.
  const Json location = {{"$mid", 1}, {"fsPath", path}, {"path", path}, {"external", "file://" + path}, {"scheme", "file"}};
  const Json fresh = {{"identifier", {{"id", "sable.sable-cursor-jump"}}},
                      {"version", "1.2.3"},
                      {"relativeLocation", "sable.sable-cursor-jump"},
                      {"location", location}};
  const Json other = {{"identifier", {{"id", "ms-python.python"}}}, {"version", "9"}};
  Json withUuid = fresh;
  withUuid["identifier"]["uuid"] = "u-1";
  // This entry carries extra keys (a uuid, an old location with an extra field, metadata) to check
  // which ones are overwritten.
  withUuid["location"] = {{"$mid", 1}, {"fsPath", "/old"}, {"extra", true}};
  withUuid["version"] = "0.1.0";
  withUuid["metadata"] = {{"installedTimestamp", 5}};
  // This entry is matched by a top-level "id" instead of identifier.id, and its location is not an
  // object.
  Json byOwnId = {{"id", "sable.sable-cursor-jump"}, {"location", "not an object"}};

  struct Case {
    std::string name;
    std::string before;  // registry bytes
    std::optional<Json> after;  // nullopt: the bytes stay as they were
  };
  // An updated entry keeps its uuid, metadata and extra location field, while version,
  // relativeLocation and the standard location fields are overwritten.
  Json keptUuid = withUuid;
  keptUuid["version"] = "1.2.3";
  keptUuid["relativeLocation"] = "sable.sable-cursor-jump";
  keptUuid["location"] = location;
  keptUuid["location"]["extra"] = true;
  Json updatedOwnId = fresh;
  // The entry matched by "id" becomes the fresh entry with its own "id" kept.
  updatedOwnId["id"] = "sable.sable-cursor-jump";
  // Registries that are not a list of objects, or not JSON at all, are left byte for byte.
  const std::vector<Case> cases = {
      {"appended", Json::array({other}).dump(), Json::array({other, fresh})},
      {"extra keys survive", Json::array({withUuid, other}).dump(), Json::array({keptUuid, other})},
      {"two entries both updated", Json::array({withUuid, byOwnId}).dump(), Json::array({keptUuid, updatedOwnId})},
      {"not a list", R"({"a":1})", std::nullopt},
      {"a list with a non-object", R"([{"id":"x"},3])", std::nullopt},
      {"not JSON", "[{", std::nullopt},
  };
  fs::create_directories(dest);
  std::ofstream(dest / "package.json") << R"({"version":"1.2.3"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(registry(), std::ios::trunc) << c.before;
    rewriteCursorJumpExtensionsRegistry(dest, dest / "package.json");
    const std::string text = readFile(registry());
    if (!c.after) {
      EXPECT_EQ(text, c.before);
      continue;
    }
    EXPECT_EQ(Json::parse(text), *c.after);
    // The whole file must also match the pretty-printed form exactly.
    EXPECT_EQ(text, platform::json::pretty(*c.after));
  }

  // The version falls back to "0.0.0"; the file keeps its mode, and a link keeps pointing at it.
  std::ofstream(dest / "package.json", std::ios::trunc) << R"({"version":3})";
  const fs::path real = home_.home() / "elsewhere" / "extensions.json";
  fs::create_directories(real.parent_path());
  std::ofstream(real) << "[]";
  ::chmod(real.c_str(), 0600);
  fs::remove(registry());
  fs::create_symlink(real, registry());
  rewriteCursorJumpExtensionsRegistry(dest, dest / "package.json");
  EXPECT_TRUE(fs::is_symlink(registry()));
  EXPECT_EQ(Json::parse(readFile(real))[0]["version"], "0.0.0");
  // The rewrite goes through the link to the real file and keeps its 0600 mode.
  EXPECT_EQ(statOf(real).st_mode & 07777, 0600u);
}

TEST(HelperDeploymentParts, FileURIs) {
  EXPECT_EQ(fileURI("/Users/me/.cursor/extensions/sable.sable-cursor-jump"),
            "file:///Users/me/.cursor/extensions/sable.sable-cursor-jump");
  // Space, "#", "%" and "?" are percent-encoded, and "é" becomes its two UTF-8 bytes %C3%A9, while
  // the slashes stay literal.
  EXPECT_EQ(fileURI("/Users/Ann Lee/a#b%c?d/é"), "file:///Users/Ann%20Lee/a%23b%25c%3Fd/%C3%A9");
}

TEST_F(Deployment, AHomeWithASpaceGivesAValidExternalURI) {
  const fs::path spaced = home_.home() / "Ann Lee";
  fs::create_directories(spaced);
  // Moving HOME to a folder with a space moves the extensions root there too.
  testsupport::ScopedEnv home("HOME", spaced.string());
  writeExtension(extensionSource(), "1.0.0", "x();");
  fs::create_directories(cursorExtensionsRoot());
  std::ofstream(registry()) << "[]";
  ASSERT_TRUE(deployCursorJumpExtension());
  const Json entry = Json::parse(readFile(registry()))[0];
  EXPECT_EQ(entry["location"]["path"], (spaced / ".cursor" / "extensions" / "sable.sable-cursor-jump").string());
  // The plain path keeps the raw space, while the external URI must carry it as %20.
  EXPECT_EQ(entry["location"]["external"],
            "file://" + platform::text::replaceAll(entry["location"]["path"].get<std::string>(), " ", "%20"));
}

}  // namespace helper_deployment_test
}  // namespace flarepost::Installer
