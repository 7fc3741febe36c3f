// Drives the real `codex app-server` (its path is the only argument) through the
// handshake, model/list and thread/start in a temporary CODEX_HOME and HOME.
#include <chrono>
#include <cstdio>

#include "core/control/codex_app_server_runtime.h"
#include "tests/support/test_support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CODEX\n", argv[0]);
    return 2;
  }
  testsupport::TempHome home;
  testsupport::TempDir codexHome;
  testsupport::ScopedEnv codexHomeEnv("CODEX_HOME", codexHome.path().string());
  testsupport::ScopedEnv cli("CODEX_CLI_PATH", argv[1]);
  flarepost::CodexAppServerRuntime runtime({std::chrono::seconds(30), std::chrono::seconds(30)});

  auto models = runtime.listModels();
  if (!models) {
    std::fprintf(stderr, "model/list: %s\n", models.error().message().c_str());
    return 1;
  }
  std::printf("models: %zu\n", models->size());
  auto thread = runtime.startThread(home.home().string());
  if (!thread) {
    std::fprintf(stderr, "thread/start: %s\n", thread.error().message().c_str());
    return 1;
  }
  std::printf("thread: %s\n", thread->c_str());
  runtime.stop();
  return 0;
}
