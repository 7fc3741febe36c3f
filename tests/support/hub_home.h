#pragma once
// What the hub's install needs in a test: a temporary HOME, fixed endpoint variables and a
// shipped bridge beside a stand-in executable. Header only: the tests that include it link
// the hub.
#include <optional>

#include "drover/src/agents/hook_manager.h"
#include "tests/support/test_support.h"

namespace testsupport {

struct HubHome {
  TempHome home;
  TempDir app;
  ScopedEnv selections{"DROVER_HOOK_SELECTIONS_PATH", std::nullopt};
  ScopedEnv socket{"DROVER_HOOK_SOCKET", "/tmp/drover-test.sock"};
  ScopedEnv port{"DROVER_HOOK_PORT", "17894"};

  HubHome() {
    app.write("bin/app", "");
    app.write("bin/drover-bridge", "#!/bin/sh\n");
    vireo_drover::agents::hook_manager::set_running_executable_for_testing(app / "bin/app");
  }
  ~HubHome() { vireo_drover::agents::hook_manager::set_running_executable_for_testing(std::nullopt); }
  HubHome(const HubHome&) = delete;
  HubHome& operator=(const HubHome&) = delete;
};

}  // namespace testsupport
