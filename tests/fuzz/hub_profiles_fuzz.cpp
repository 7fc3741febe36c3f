// An agent's configuration file as the user keeps it, for every format the hub writes
// its hooks into (JSON settings of several shapes, TOML): installing never fails badly,
// installing or removing a second time changes nothing.
#include <fstream>
#include <iterator>

#include "platform/json_full.h"
#include "drover/src/agents/hook_manager.h"
#include "drover/src/agents/profiles.h"
#include "tests/fuzz/fuzz_support.h"

namespace fs = std::filesystem;
namespace profiles = vireo_drover::agents::profiles;

namespace {
// Installing copies the bridge that stands beside the running program into the home
// folder; without one every install fails before it reads the file.
void standInBridge() {
  static const bool done = [] {
    const fs::path app = fuzz_support::scratchHome() / "app";
    fs::create_directories(app);
    std::ofstream(app / "drover-bridge") << "#!/bin/sh\nexit 0\n";
    fs::permissions(app / "drover-bridge", fs::perms::owner_all);
    vireo_drover::agents::hook_manager::set_running_executable_for_testing(app / "fuzz-host");
    return true;
  }();
  (void)done;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  standInBridge();
  const fs::path dir = fuzz_support::scratchHome() / "hub-profiles";
  const std::string input(fuzz_support::text(data, size));
  for (const auto& profile : profiles::all_profiles()) {
    using Format = vireo_drover::agents::HookFormat;
    if (profile.format != Format::NestedJson && profile.format != Format::FlatJson &&
        profile.format != Format::CopilotJson && profile.format != Format::TomlHooks)
      continue;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    const fs::path path = dir / fs::path(profile.config_path).filename();
    std::ofstream(path, std::ios::binary) << input;
    if (!profiles::install_at(profile, path)) {
      // An empty JSON object is every JSON agent's plain starting point.
      FUZZ_CHECK(input != "{}" || profile.format == Format::TomlHooks);
      continue;
    }
    const std::string once = readAll(path);
    FUZZ_CHECK(profiles::install_at(profile, path).has_value());
    FUZZ_CHECK(readAll(path) == once);
    FUZZ_CHECK(profiles::uninstall_at(profile, path).has_value());
    const std::string removed = readAll(path);
    FUZZ_CHECK(profiles::uninstall_at(profile, path).has_value());
    FUZZ_CHECK(readAll(path) == removed);
  }
  return 0;
}
