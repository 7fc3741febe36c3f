// A stand-in for `codex app-server`: reads one JSON message per line on standard input
// and answers on standard output with the shapes the real one sends. Tests script it
// through FAKE_CODEX_SCRIPT, a JSON file:
//   "log":     file that gets {"argv", "path", "pid"} and then every line received
//   "echo":    answer every request at once with an empty result, nothing else
//   "echoFlood": with "echo", that many bytes of notifications after each reply
//   "onEof":   {"exitCode": n} (default 0) or {"hang": true}
//   "methods": {method: [step, ...]}: the steps answer that method's requests in turn,
//              the last one again and again. A step may hold
//     "result" | "error" | "bare" (no result) | "silent" (no reply) | "rawReply" (a text line)
//     "stringId" (the id as text), "replyId" (another id),
//     "before" / "after" (messages or raw text lines written around the reply, in one write),
//     "floodBefore" / "floodAfter" (that many bytes of notifications), "exitAfter" (exit code).
//   "writers": a folder shared by the fakes of one test; with it each child keeps threads as
//              the real app-server does: a child knows only the threads it started or resumed,
//              and one live child at a time is a thread's writer (<folder>/<thread id> holds
//              its pid). Requests on unknown threads, resumes of another child's thread and
//              steers of the wrong turn get the real server's error replies.
//   "ask":     {"itemId", "questions"}: after each turn/start reply the turn asks as the real
//              server does, with the request "item/tool/requestUserInput" (ids 0, 1, ...).
//              A reply to it gets "serverRequest/resolved" (not with "resolve": false); until
//              then items injected into the thread are taken with {} and dropped.
//              With "holdUntil": a method, the turn's call goes into the history at once and
//              the request only after the reply to the next request of that method (as
//              the real server's request may trail its history row).
//   "rollouts": a folder for the threads' histories, <folder>/<thread id>.jsonl, in the real
//              rollout's rows ({"type": "response_item", "payload": item}); "thread/read"
//              names the file as the thread's "path". The question's function call goes in
//              when it is asked, its output when the reply resolves it, injected items when
//              no question waits.
// A steer without "expectedTurnId" is refused as the real server refuses it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

Json script = Json::object();
std::map<std::string, std::size_t> stepIndex;
int counter = 0;

// Our requests to the client that wait for its reply: id to thread.
std::map<int, std::string> asked;
int nextAsk = 0;
std::string heldAsk;  // the request line kept back by "holdUntil"

// The writers mode: threads this child holds, and each one's running turn ("" when idle).
std::set<std::string> held;
std::map<std::string, std::string> runningTurn;

std::filesystem::path writerFile(const std::string& thread) {
  return std::filesystem::path(script["writers"].get<std::string>()) / thread;
}

// The pid of another live child that writes the thread, if any.
bool otherWriterLives(const std::string& thread) {
  std::ifstream in(writerFile(thread));
  int pid = 0;
  if (!(in >> pid) || pid == ::getpid()) return false;
  return ::kill(pid, 0) == 0;
}

void becomeWriter(const std::string& thread) {
  held.insert(thread);
  std::ofstream(writerFile(thread)) << ::getpid();
}

void leaveThreads() {
  if (!script.contains("writers")) return;
  for (const auto& thread : held) {
    std::error_code ignored;
    std::filesystem::remove(writerFile(thread), ignored);
  }
}

void appendRollout(const std::string& thread, const Json& item) {
  if (!script.contains("rollouts")) return;
  const auto file = std::filesystem::path(script["rollouts"].get<std::string>()) / (thread + ".jsonl");
  std::ofstream(file, std::ios::app) << Json{{"type", "response_item"}, {"payload", item}}.dump() << "\n";
}

Json invalid(const std::string& message) { return {{"code", -32600}, {"message", message}}; }

// The real server's refusals in the writers mode; null when the request goes through.
Json refusal(const std::string& method, const Json& params) {
  const std::string thread = params.value("threadId", "");
  if (method == "thread/resume") {
    if (!held.count(thread) && otherWriterLives(thread)) return invalid("thread " + thread + " already has an active writer");
    return nullptr;
  }
  if (method == "thread/inject_items" || method == "turn/start" || method == "turn/steer" || method == "turn/interrupt") {
    if (!held.count(thread)) return invalid("thread not found: " + thread);
  }
  if (method == "turn/steer") {
    const std::string running = runningTurn[thread];
    if (running.empty()) return invalid("no active turn to steer");
    const std::string expected = params.value("expectedTurnId", "");
    if (expected != running) return invalid("expected active turn id `" + expected + "` but found `" + running + "`");
  }
  return nullptr;
}

void writeAll(const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);
    at += static_cast<std::size_t>(n);
  }
}

void log(const std::string& text) {
  if (!script.contains("log")) return;
  std::ofstream out(script["log"].get<std::string>(), std::ios::app);
  out << text << "\n";
}

std::string lineOf(const Json& m) { return m.is_string() ? m.get<std::string>() + "\n" : m.dump() + "\n"; }

std::string flood(std::size_t bytes) {
  std::string out;
  const std::string pad(1000, 'n');
  while (out.size() < bytes) {
    out += Json{{"method", "item/agentMessage/delta"}, {"params", {{"threadId", "thr-1"}, {"delta", pad}}}}.dump() + "\n";
  }
  return out;
}

Json defaultResult(const std::string& method, const Json& params, std::string& before, std::string& after) {
  ++counter;
  if (method == "initialize")
    return {{"userAgent", "fake-codex/0.172.0 (Debian 12; x86_64)"}, {"platformFamily", "unix"}, {"platformOs", "linux"}};
  if (method == "model/list")
    return {{"data",
             {{{"id", "gpt-fake"},
               {"model", "gpt-fake"},
               {"displayName", "GPT Fake"},
               {"hidden", false},
               {"isDefault", true},
               {"supportedReasoningEfforts", {{{"reasoningEffort", "low"}}, {{"reasoningEffort", "high"}}}}}}},
            {"nextCursor", nullptr}};
  if (method == "thread/start" || method == "thread/fork") {
    const std::string id = "thr-" + std::to_string(counter);
    before += lineOf({{"method", "thread/started"}, {"params", {{"thread", {{"id", id}}}}}});
    return {{"thread", {{"id", id}, {"status", {{"type", "idle"}}}}}};
  }
  if (method == "thread/resume") return {{"thread", {{"id", params.value("threadId", "")}}}};
  if (method == "thread/read") {
    const std::string thread = params.value("threadId", "");
    Json result{{"thread", {{"id", thread}, {"path", nullptr}}}};
    if (script.contains("rollouts"))
      result["thread"]["path"] = (std::filesystem::path(script["rollouts"].get<std::string>()) / (thread + ".jsonl")).string();
    return result;
  }
  if (method == "turn/start") {
    const std::string id = "turn-" + std::to_string(counter);
    after += lineOf({{"method", "turn/started"},
                     {"params", {{"threadId", params.value("threadId", "")}, {"turn", {{"id", id}, {"status", "inProgress"}}}}}});
    return {{"turn", {{"id", id}, {"items", Json::array()}, {"status", "inProgress"}}}};
  }
  if (method == "turn/steer") return {{"turnId", params.value("expectedTurnId", "turn-steered")}};
  if (method == "thread/turns/list") {
    Json data = Json::array();
    if (auto it = runningTurn.find(params.value("threadId", "")); it != runningTurn.end() && !it->second.empty())
      data.push_back({{"id", it->second}, {"items", Json::array()}, {"itemsView", "notLoaded"}, {"status", "inProgress"}});
    return {{"data", data}, {"nextCursor", nullptr}, {"backwardsCursor", nullptr}};
  }
  return Json::object();
}

// What a request that went through leaves behind in the writers mode.
void remember(const std::string& method, const Json& params, const Json& result) {
  const std::string thread = params.value("threadId", "");
  if (method == "thread/start" || method == "thread/fork") becomeWriter(result["thread"]["id"].get<std::string>());
  if (method == "thread/resume") becomeWriter(thread);
  if (method == "turn/start") runningTurn[thread] = result["turn"]["id"].get<std::string>();
  if (method == "turn/interrupt") runningTurn[thread].clear();
}

// Items a thread took go into its history.
void recordInjected(const Json& params) {
  const std::string thread = params.value("threadId", "");
  for (const auto& [id, asking] : asked)
    if (asking == thread) return;  // dropped while a question waits
  for (const Json& item : params.value("items", Json::array())) appendRollout(thread, item);
}

std::string askAfterTurn(const Json& params, const Json& turnResult) {
  const Json ask = script["ask"];
  const std::string thread = params.value("threadId", "");
  const int id = nextAsk++;
  asked[id] = thread;
  const std::string turn = turnResult.contains("turn") ? turnResult["turn"].value("id", "") : "";
  appendRollout(thread, {{"type", "function_call"}, {"name", "request_user_input"}, {"call_id", ask.value("itemId", "")},
                         {"arguments", Json{{"questions", ask.value("questions", Json::array())}}.dump()}});
  return lineOf({{"method", "item/tool/requestUserInput"},
                 {"id", id},
                 {"params",
                  {{"threadId", thread},
                   {"turnId", turn},
                   {"itemId", ask.value("itemId", "")},
                   {"questions", ask.value("questions", Json::array())},
                   {"isBlocking", false},
                   {"autoResolutionMs", nullptr}}}});
}

// The client's reply to a request of ours.
void takeReply(const Json& message) {
  if (!message.contains("id") || !message["id"].is_number_integer()) return;
  auto it = asked.find(message["id"].get<int>());
  if (it == asked.end() || !script["ask"].value("resolve", true)) return;
  appendRollout(it->second, {{"type", "function_call_output"},
                             {"call_id", script["ask"].value("itemId", "")},
                             {"output", message.value("result", Json::object()).dump()}});
  writeAll(lineOf({{"method", "serverRequest/resolved"}, {"params", {{"threadId", it->second}, {"requestId", it->first}}}}));
  asked.erase(it);
}

void answer(const Json& message) {
  if (!message.is_object()) return;
  if (!message.contains("method")) return takeReply(message);
  const std::string method = message["method"].get<std::string>();
  if (!message.contains("id")) return;  // a notification
  const Json id = message["id"];
  const Json params = message.value("params", Json::object());
  if (script.value("echo", false)) {
    std::string out = lineOf({{"id", id}, {"result", Json::object()}});
    if (script.contains("echoFlood")) out += flood(script["echoFlood"].get<std::size_t>());
    writeAll(out);
    return;
  }
  Json step = Json::object();
  if (auto it = script.find("methods"); it != script.end() && it->contains(method)) {
    const Json& steps = (*it)[method];
    std::size_t& i = stepIndex[method];
    step = steps[std::min(i, steps.size() - 1)];
    ++i;
  }
  std::string before, after;
  Json result = defaultResult(method, params, before, after);
  if (!step.contains("error") && !step.contains("result")) {
    if (method == "turn/steer" && !params.contains("expectedTurnId")) {
      step["error"] = invalid("Invalid request: missing field `expectedTurnId`");
    } else if (script.contains("writers")) {
      if (Json refused = refusal(method, params); !refused.is_null()) step["error"] = refused;
      else remember(method, params, result);
    }
  }
  if (method == "thread/inject_items" && !step.contains("error") && !step.value("silent", false)) recordInjected(params);
  if (step.contains("floodBefore")) before += flood(step["floodBefore"].get<std::size_t>());
  for (const Json& m : step.value("before", Json::array())) before += lineOf(m);
  std::string reply;
  if (step.contains("rawReply")) {
    reply = step["rawReply"].get<std::string>() + "\n";
  } else if (!step.value("silent", false)) {
    Json r{{"id", step.contains("replyId") ? step["replyId"] : id}};
    if (step.value("stringId", false)) r["id"] = id.dump();
    if (step.contains("error")) r["error"] = step["error"];
    else if (step.contains("result")) r["result"] = step["result"];
    else if (!step.value("bare", false)) r["result"] = result;
    reply = lineOf(r);
  }
  for (const Json& m : step.value("after", Json::array())) after += lineOf(m);
  if (!heldAsk.empty() && method == script["ask"].value("holdUntil", "")) after += std::exchange(heldAsk, "");
  if (method == "turn/start" && script.contains("ask") && !step.contains("error")) {
    std::string ask = askAfterTurn(params, step.contains("result") ? step["result"] : result);
    (script["ask"].contains("holdUntil") ? heldAsk : after) += ask;
  }
  if (step.contains("floodAfter")) after += flood(step["floodAfter"].get<std::size_t>());
  writeAll(before + reply + after);
  if (step.contains("exitAfter")) std::_Exit(step["exitAfter"].get<int>());
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("FAKE_CODEX_SCRIPT"); path && *path) {
    std::ifstream in(path);
    script = Json::parse(in, nullptr, false);
    if (!script.is_object()) script = Json::object();
  }
  Json args = Json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  const char* envPath = std::getenv("PATH");
  log(Json{{"argv", args}, {"path", envPath ? envPath : ""}, {"pid", ::getpid()}}.dump());

  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      const std::string line = pending.substr(start, nl - start);
      start = nl + 1;
      log(line);
      answer(Json::parse(line, nullptr, false));
    }
    pending.erase(0, start);
  }
  leaveThreads();
  const Json onEof = script.value("onEof", Json::object());
  if (onEof.value("hang", false)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return onEof.value("exitCode", 0);
}
