// Drives the real `codex app-server` (its path is the only argument) in a temporary
// CODEX_HOME and HOME, offline: its model is a stand-in server on 127.0.0.1 that asks the
// user a question through the "request_user_input" tool, then thanks for the answer.
// A turn of our runtime's child waits on that question while another child steers it;
// the answer then reaches the model. A question answered already, in our child's turn or
// by a writer that has since exited, takes no second answer: the next turn's request
// carries one output for the call. Neither does a call the thread never had, and steers
// of a thread without a running turn fail with a steer's reason. Last, a relay between
// our child and the server holds the server's question back some 3 s after the turn has
// written the call to its history: an answer given in between goes out once the question
// comes, and a retry after it sends nothing.
//
// Started with the single argument "app-server", the check is that relay itself.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/control/codex_app_server_runtime.h"
#include "core/control/codex_app_server_submit.h"
#include "platform/json_full.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

namespace {

using flarepost::CodexAppServerRuntime;
using flarepost::CodexAppServerSubmit;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kCallId = "call_check_q1";

const char* kindName(CodexAppServerSubmit::Result::Kind kind) {
  switch (kind) {
    case CodexAppServerSubmit::Result::Kind::failed: return "failed";
    case CodexAppServerSubmit::Result::Kind::submitted: return "submitted";
    case CodexAppServerSubmit::Result::Kind::cliNotFound: return "cliNotFound";
    case CodexAppServerSubmit::Result::Kind::otherWriter: return "otherWriter";
    case CodexAppServerSubmit::Result::Kind::noLongerWaiting: return "noLongerWaiting";
    case CodexAppServerSubmit::Result::Kind::sentNotConfirmed: return "sentNotConfirmed";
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

// A steer that must fail with this kind and text.
bool expectSteerFails(const char* step, const CodexAppServerRuntime::Result<std::string>& got,
                      CodexAppServerRuntime::RPCError::Kind kind, const std::string& containing) {
  std::printf("%s: %s\n", step, got ? ("steered " + *got).c_str() : got.error().message().c_str());
  if (!got && got.error().kind == kind && got.error().message().find(containing) != std::string::npos) return true;
  std::fprintf(stderr, "%s: expected a failure holding \"%s\"\n", step, containing.c_str());
  return false;
}

std::string sse(const Json& events) {
  std::string out;
  for (const Json& e : events) out += "event: " + e["type"].get<std::string>() + "\ndata: " + e.dump() + "\n\n";
  return out;
}

Json completed(const std::string& id) {
  return {{"type", "response.completed"},
          {"response",
           {{"id", id},
            {"usage",
             {{"input_tokens", 1}, {"input_tokens_details", nullptr}, {"output_tokens", 1},
              {"output_tokens_details", nullptr}, {"total_tokens", 2}}}}}};
}

// The stand-in model: a turn's first request gets the question, one carrying the tool's
// output gets a closing message.
testsupport::ScriptedReply modelReply(const testsupport::RecordedRequest& request) {
  if (request.method != "POST" || !request.path().ends_with("/responses")) return {404, "", {}, false};
  Json events;
  if (request.body.find("function_call_output") == std::string::npos) {
    const Json arguments{{"questions",
                          {{{"id", "option_choice"},
                            {"header", "Option"},
                            {"question", "Which option do you want?"},
                            {"options",
                             {{{"label", "Alpha (Recommended)"}, {"description", "The first choice"}},
                              {{"label", "Beta"}, {"description", "The second choice"}}}}}}}};
    events = Json::array({{{"type", "response.created"}, {"response", {{"id", "resp_ask"}}}},
                          {{"type", "response.output_item.done"},
                           {"item",
                            {{"type", "function_call"},
                             {"id", "fc_check"},
                             {"call_id", kCallId},
                             {"name", "request_user_input"},
                             {"arguments", arguments.dump()}}}},
                          completed("resp_ask")});
  } else {
    events = Json::array({{{"type", "response.created"}, {"response", {{"id", "resp_done"}}}},
                          {{"type", "response.output_item.done"},
                           {"item",
                            {{"type", "message"},
                             {"role", "assistant"},
                             {"id", "msg_done"},
                             {"content", {{{"type", "output_text"}, {"text", "Thanks, noted."}}}}}}},
                          completed("resp_done")});
  }
  return {200, sse(events), {{"Content-Type", "text/event-stream"}}, false};
}

template <class Pred>
bool waitFor(std::chrono::seconds limit, Pred pred) {
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(50ms))
    if (pred()) return true;
  return pred();
}

// The thread's transcript (its rollout file below CODEX_HOME) holds the text.
bool transcriptHolds(const std::filesystem::path& codexHome, const std::string& thread, const std::string& text) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(codexHome / "sessions", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.find(thread) != std::string::npos && testsupport::readFile(it->path()).find(text) != std::string::npos)
      return true;
  }
  return false;
}

// How often the thread's transcript holds the text.
int transcriptCount(const std::filesystem::path& codexHome, const std::string& thread, const std::string& text) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(codexHome / "sessions", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().find(thread) == std::string::npos) continue;
    const std::string body = testsupport::readFile(it->path());
    for (auto at = body.find(text); at != std::string::npos; at = body.find(text, at + text.size())) ++n;
  }
  return n;
}

// The outputs for our call in one request to the model; nullopt when it is no request.
std::optional<std::vector<std::string>> callOutputs(const testsupport::RecordedRequest& request) {
  auto body = platform::json::parse(request.body);
  if (!body || !body->is_object() || !body->contains("input") || !(*body)["input"].is_array()) return std::nullopt;
  std::vector<std::string> outputs;
  for (const Json& item : (*body)["input"])
    if (item.is_object() && item.value("type", "") == "function_call_output" && item.value("call_id", "") == kCallId)
      outputs.push_back(item.value("output", ""));
  return outputs;
}

// Some request to the model carried the answer as the tool call's output.
bool modelGotAnswer(const testsupport::HttpServer& model) {
  for (const auto& request : model.requests())
    for (const auto& output : callOutputs(request).value_or(std::vector<std::string>{}))
      if (output.find("Beta") != std::string::npos) return true;
  return false;
}

// The relay's environment: the real server to start, and the folder where it marks that
// it holds a question back ("held") and has let it through ("released").
constexpr const char* kRelayTo = "CODEX_CHECK_RELAY_TO";
constexpr const char* kRelayMarks = "CODEX_CHECK_RELAY_MARKS";

// Our child's input goes to the server untouched; its output comes back line by line,
// each of its questions ("item/tool/requestUserInput") some 3 s late and the rest at once.
int relay() {
  const char* codex = std::getenv(kRelayTo);
  const char* marksEnv = std::getenv(kRelayMarks);
  if (!codex || !marksEnv) return 2;
  const std::filesystem::path marks = marksEnv;
  int out[2];
  if (::pipe(out) != 0) return 2;
  const pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(codex, codex, "app-server", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(STDIN_FILENO);
  std::mutex writing;
  auto pass = [&](std::string_view line) {
    std::lock_guard g(writing);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  std::vector<std::thread> late;
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      std::string line = buffer.substr(0, nl + 1);
      buffer.erase(0, nl + 1);
      if (line.find("\"item/tool/requestUserInput\"") == std::string::npos) {
        pass(line);
        continue;
      }
      std::ofstream(marks / "held").put('\n');
      late.emplace_back([&pass, &marks, line = std::move(line)] {
        std::this_thread::sleep_for(3s);
        pass(line);
        std::ofstream(marks / "released").put('\n');
      });
    }
  }
  for (auto& t : late) t.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "app-server") return relay();
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CODEX\n", argv[0]);
    return 2;
  }
  testsupport::HttpServer model;
  model.setHandler(modelReply);
  testsupport::TempHome home;
  testsupport::TempDir codexHome;
  codexHome.write("config.toml", "model = \"gpt-5.1-codex\"\n"
                                 "model_provider = \"stand_in\"\n"
                                 "approval_policy = \"never\"\n"
                                 "sandbox_mode = \"read-only\"\n"
                                 "suppress_unstable_features_warning = true\n"
                                 "[features]\n"
                                 "default_mode_request_user_input = true\n"
                                 "[model_providers.stand_in]\n"
                                 "name = \"stand_in\"\n"
                                 "base_url = \"" + model.baseUrl() + "/v1\"\n"
                                 "wire_api = \"responses\"\n"
                                 "request_max_retries = 0\n"
                                 "stream_max_retries = 0\n");
  testsupport::ScopedEnv codexHomeEnv("CODEX_HOME", codexHome.path().string());
  testsupport::ScopedEnv cli("CODEX_CLI_PATH", argv[1]);
  // No proxy and no key from the environment: the model is the stand-in on 127.0.0.1.
  std::list<testsupport::ScopedEnv> unset;
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                           "OPENAI_API_KEY", "OPENAI_BASE_URL"})
    unset.emplace_back(name, std::nullopt);
  CodexAppServerRuntime runtime({30s, 30s});

  auto models = runtime.listModels();
  if (!models) {
    std::fprintf(stderr, "model/list: %s\n", models.error().message().c_str());
    return 1;
  }
  std::printf("models: %zu\n", models->size());

  using Kind = CodexAppServerSubmit::Result::Kind;
  using RPCKind = CodexAppServerRuntime::RPCError::Kind;
  const CodexAppServerSubmit::Answers answers{{"option_choice", {"Beta"}}};
  CodexAppServerSubmit::Timeouts timeouts{.handshake = 30s, .inject = 30s, .models = 30s, .exit = 30s};
  CodexAppServerRuntime holdsNothing({30s, 30s});

  // A turn of our child asks; the phone's answer comes once the question is in the transcript.
  auto asking = runtime.startThread(home.home().string());
  if (!asking) {
    std::fprintf(stderr, "thread/start: %s\n", asking.error().message().c_str());
    return 1;
  }
  auto turn = runtime.startTurn(*asking, "Ask me which option I want.", {}, {}, {});
  if (!turn) {
    std::fprintf(stderr, "turn/start: %s\n", turn.error().message().c_str());
    return 1;
  }
  if (!waitFor(60s, [&] { return transcriptHolds(codexHome.path(), *asking, kCallId); })) {
    std::fprintf(stderr, "the question never reached the transcript (%zu model requests)\n", model.requestCount());
    return 1;
  }
  // Another process cannot steer the turn our child runs: it is told who can.
  if (!expectSteerFails("steer from another child", holdsNothing.steerTurn(*asking, "more"), RPCKind::otherWriter,
                        "already has an active writer"))
    return 1;
  if (!expect("answer the waiting question",
              CodexAppServerSubmit::submitAnswers(*asking, kCallId, answers, timeouts, runtime), Kind::submitted))
    return 1;
  if (!waitFor(60s, [&] { return modelGotAnswer(model); })) {
    std::fprintf(stderr, "the answer never reached the model\n");
    return 1;
  }
  std::printf("the model got the answer\n");

  // The outputs for our call that the first model request of a new turn in the thread carries.
  auto nextTurnOutputs = [&](const std::string& thread) {
    const int done = transcriptCount(codexHome.path(), thread, "\"task_complete\"");
    const std::size_t before = model.requestCount();
    if (auto started = runtime.startTurn(thread, "Go on.", {}, {}, {}); !started) {
      std::fprintf(stderr, "turn/start: %s\n", started.error().message().c_str());
      return -1;
    }
    if (!waitFor(60s, [&] { return transcriptCount(codexHome.path(), thread, "\"task_complete\"") > done; })) {
      std::fprintf(stderr, "the next turn never completed\n");
      return -1;
    }
    const auto requests = model.requests();
    const auto texts = requests.size() > before ? callOutputs(requests[before]) : std::nullopt;
    const int outputs = texts ? static_cast<int>(texts->size()) : -1;
    std::printf("the next turn's request carries %d outputs for the call\n", outputs);
    return outputs;
  };

  // Answered in our child's turn: a second answer goes nowhere.
  if (!expect("answer the answered question", CodexAppServerSubmit::submitAnswers(*asking, kCallId, answers, timeouts, runtime),
              Kind::noLongerWaiting, "no longer waiting"))
    return 1;
  if (!waitFor(60s, [&] { return transcriptCount(codexHome.path(), *asking, "\"task_complete\"") > 0; })) {
    std::fprintf(stderr, "the answered turn never completed\n");
    return 1;
  }
  if (nextTurnOutputs(*asking) != 1) return 1;

  // Asked in a turn of another writer that has since exited: Codex closed the call itself.
  {
    CodexAppServerRuntime writer({30s, 30s});
    auto left = writer.startThread(home.home().string());
    if (!left || !writer.startTurn(*left, "Ask me which option I want.", {}, {}, {})) {
      std::fprintf(stderr, "the other writer's turn did not start\n");
      return 1;
    }
    if (!waitFor(60s, [&] { return transcriptHolds(codexHome.path(), *left, kCallId); })) {
      std::fprintf(stderr, "the other writer's question never reached the transcript\n");
      return 1;
    }
    writer.stop();
    if (!expect("answer after its writer exited",
                CodexAppServerSubmit::submitAnswers(*left, kCallId, answers, timeouts, holdsNothing), Kind::noLongerWaiting,
                "already has an output"))
      return 1;
    if (auto resumed = runtime.resumeThread(*left); !resumed) {
      std::fprintf(stderr, "thread/resume: %s\n", resumed.error().message().c_str());
      return 1;
    }
    if (nextTurnOutputs(*left) != 1) return 1;
  }

  // A thread without turns.
  auto thread = runtime.startThread(home.home().string());
  if (!thread) {
    std::fprintf(stderr, "thread/start: %s\n", thread.error().message().c_str());
    return 1;
  }
  std::printf("thread: %s\n", thread->c_str());
  // No turn to list, none to steer: the steer's reason.
  if (!expectSteerFails("steer a thread without turns", runtime.steerTurn(*thread, "more"), RPCKind::failed,
                        "no active turn to steer"))
    return 1;
  // Our child writes the thread, whose history file the server names but has not written
  // before a first turn: nothing goes in, and the answer says why.
  if (!expect("answer a thread without history through our child",
              CodexAppServerSubmit::submitAnswers(*thread, "call_1", answers, timeouts, runtime), Kind::failed,
              "thread history unavailable"))
    return 1;
  // Our child writes the thread that asked, which never had the call.
  if (!expect("answer an unknown call through our child",
              CodexAppServerSubmit::submitAnswers(*asking, "call_1", answers, timeouts, runtime), Kind::noLongerWaiting,
              "no call call_1"))
    return 1;
  // Our child writes the idle thread that asked (a thread without turns has no history to
  // resume): another process's resume is refused.
  if (!expect("answer while another writes",
              CodexAppServerSubmit::submitAnswers(*asking, "call_2", answers, timeouts, holdsNothing), Kind::otherWriter,
              "already has an active writer"))
    return 1;
  // The writer gone, a one-shot child resumes the thread and finds no such call.
  runtime.stop();
  if (!expect("answer an unknown call after resume",
              CodexAppServerSubmit::submitAnswers(*asking, "call_3", answers, timeouts, holdsNothing), Kind::noLongerWaiting,
              "no call call_3"))
    return 1;

  // Our child's turn has written the call to its history, and the relay holds the server's
  // question back: the answer waits for the question and goes out as the reply to it.
  testsupport::TempDir marks;
  CodexAppServerRuntime relayed({30s, 30s});
  std::optional<std::string> gapThread;
  {
    testsupport::ScopedEnv through("CODEX_CLI_PATH", std::filesystem::read_symlink("/proc/self/exe").string());
    testsupport::ScopedEnv to(kRelayTo, argv[1]);
    testsupport::ScopedEnv marksEnv(kRelayMarks, marks.path().string());
    auto started = relayed.startThread(home.home().string());
    if (!started) {
      std::fprintf(stderr, "thread/start through the relay: %s\n", started.error().message().c_str());
      return 1;
    }
    gapThread = *started;
  }
  const std::size_t beforeGap = model.requestCount();
  if (auto started = relayed.startTurn(*gapThread, "Ask me which option I want.", {}, {}, {}); !started) {
    std::fprintf(stderr, "turn/start through the relay: %s\n", started.error().message().c_str());
    return 1;
  }
  if (!waitFor(60s, [&] {
        return std::filesystem::exists(marks / "held") && transcriptHolds(codexHome.path(), *gapThread, kCallId);
      })) {
    std::fprintf(stderr, "the relay never held the question back\n");
    return 1;
  }
  const bool inGap = !std::filesystem::exists(marks / "released");
  if (!expect("answer before the question reaches us",
              CodexAppServerSubmit::submitAnswers(*gapThread, kCallId, answers, timeouts, relayed), Kind::submitted))
    return 1;
  std::printf("the answer came %s the question reached us\n", inGap ? "before" : "after");
  if (!waitFor(60s, [&] { return std::filesystem::exists(marks / "released"); })) {
    std::fprintf(stderr, "the relay never let the question through\n");
    return 1;
  }
  if (!expect("answer again once it has", CodexAppServerSubmit::submitAnswers(*gapThread, kCallId, answers, timeouts, relayed),
              Kind::noLongerWaiting, "already answered"))
    return 1;
  if (!waitFor(60s, [&] { return transcriptCount(codexHome.path(), *gapThread, "\"task_complete\"") > 0; })) {
    std::fprintf(stderr, "the relayed turn never completed\n");
    return 1;
  }
  // The turn's requests to the model: the question, then the one the answer let go.
  const auto requests = model.requests();
  const auto outputs = requests.size() > beforeGap + 1 ? callOutputs(requests[beforeGap + 1]) : std::nullopt;
  if (!outputs || outputs->size() != 1 || (*outputs)[0].find("Beta") == std::string::npos) {
    std::fprintf(stderr, "the model's request after the question carries %d outputs for the call, not the one answer\n",
                 outputs ? static_cast<int>(outputs->size()) : -1);
    return 1;
  }
  std::printf("the model got the answer once: %s\n", (*outputs)[0].c_str());
  return 0;
}
