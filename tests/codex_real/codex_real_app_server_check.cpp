// Drives the real `codex app-server` (its path is the only argument) through the
// handshake, model/list and thread/start in a temporary CODEX_HOME and HOME, then answers
// a thread through its writer and steers without a remembered turn. Nothing here needs a
// model server.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/control/codex_app_server_runtime.h"
#include "core/control/codex_app_server_submit.h"
#include "tests/support/test_support.h"

namespace {

using flarepost::CodexAppServerSubmit;

const char* kindName(CodexAppServerSubmit::Result::Kind kind) {
  switch (kind) {
    case CodexAppServerSubmit::Result::Kind::failed: return "failed";
    case CodexAppServerSubmit::Result::Kind::submitted: return "submitted";
    case CodexAppServerSubmit::Result::Kind::cliNotFound: return "cliNotFound";
    case CodexAppServerSubmit::Result::Kind::otherWriter: return "otherWriter";
  }
  return "?";
}

bool expect(const char* step, const CodexAppServerSubmit::Result& got, CodexAppServerSubmit::Result::Kind kind,
            const std::string& containing = {}) {
  std::printf("%s: %s %s\n", step, kindName(got.kind), got.message.c_str());
  if (got.kind == kind && got.message.find(containing) != std::string::npos) return true;
  std::fprintf(stderr, "%s: expected %s\n", step, kindName(kind));
  return false;
}

}  // namespace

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

  using Kind = CodexAppServerSubmit::Result::Kind;
  const CodexAppServerSubmit::Answers answers{{"option_choice", {"Beta"}}};
  CodexAppServerSubmit::Timeouts timeouts{.handshake = std::chrono::seconds(30), .inject = std::chrono::seconds(30),
                                          .models = std::chrono::seconds(30), .exit = std::chrono::seconds(30)};
  flarepost::CodexAppServerRuntime holdsNothing({std::chrono::seconds(30), std::chrono::seconds(30)});
  // Our child writes the thread: it takes the items.
  if (!expect("inject through our child", CodexAppServerSubmit::submitAnswers(*thread, "call_1", answers, timeouts, runtime),
              Kind::submitted))
    return 1;
  // Another process writes it: the resume is refused.
  if (!expect("inject while another writes",
              CodexAppServerSubmit::submitAnswers(*thread, "call_2", answers, timeouts, holdsNothing), Kind::otherWriter,
              "already has an active writer"))
    return 1;
  // An idle thread, no remembered turn: the server's reason, never the missing field.
  auto steered = runtime.steerTurn(*thread, "more");
  std::printf("steer idle: %s\n", steered ? steered->c_str() : steered.error().message().c_str());
  if (steered || steered.error().message().find("expectedTurnId") != std::string::npos) return 1;
  // The writer gone, a one-shot child resumes the thread and takes the items.
  runtime.stop();
  if (!expect("inject after resume", CodexAppServerSubmit::submitAnswers(*thread, "call_3", answers, timeouts, holdsNothing),
              Kind::submitted))
    return 1;
  return 0;
}
