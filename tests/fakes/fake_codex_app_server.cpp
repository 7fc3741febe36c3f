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
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

Json script = Json::object();
std::map<std::string, std::size_t> stepIndex;
int counter = 0;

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
  if (method == "turn/start") {
    const std::string id = "turn-" + std::to_string(counter);
    after += lineOf({{"method", "turn/started"},
                     {"params", {{"threadId", params.value("threadId", "")}, {"turn", {{"id", id}, {"status", "inProgress"}}}}}});
    return {{"turn", {{"id", id}, {"items", Json::array()}, {"status", "inProgress"}}}};
  }
  if (method == "turn/steer") return {{"turnId", params.value("expectedTurnId", "turn-steered")}};
  return Json::object();
}

void answer(const Json& message) {
  if (!message.is_object() || !message.contains("method")) return;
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
  const Json onEof = script.value("onEof", Json::object());
  if (onEof.value("hang", false)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return onEof.value("exitCode", 0);
}
