#include "core/control/codex_cli.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/json_full.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace flarepost {

using platform::json::Json;

namespace {

constexpr std::chrono::seconds kWhichLimit{5};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> which(const std::string& candidate) {
  platform::process::Options options;
  options.timeout = kWhichLimit;
  auto result = platform::process::run({platform::tools::path("which"), candidate}, options);
  if (!result || !result->ok()) return std::nullopt;
  std::string path = platform::text::trim(result->out);
  if (path.empty() || !platform::text::isValidUtf8(path)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> CodexCLI::binaryPath() {
  if (const char* env = std::getenv("CODEX_CLI_PATH"); env && *env && isExecutableFile(env)) return std::string(env);
  for (const char* candidate : {"codex", "/opt/homebrew/bin/codex", "/usr/local/bin/codex"}) {
    if (auto path = which(candidate)) return path;
  }
  return std::nullopt;
}

std::string CodexCLI::childPath(const std::optional<std::string>& hostPath) {
  std::string path = hostPath ? *hostPath : "/usr/bin:/bin:/usr/sbin:/sbin";
  std::vector<std::string> present;
  for (auto& part : platform::text::split(path, ':'))
    if (!part.empty()) present.push_back(part);
  auto has = [&](std::string_view dir) { return std::find(present.begin(), present.end(), dir) != present.end(); };
  if (!has("/opt/homebrew/bin")) path = "/opt/homebrew/bin:" + path;
  if (!has("/usr/local/bin")) path = "/usr/local/bin:" + path;
  return path;
}

std::expected<platform::process::Child, std::string> CodexCLI::launchAppServer(const std::string& binary) {
  platform::process::Options options;
  const char* hostPath = std::getenv("PATH");
  options.env["PATH"] = childPath(hostPath ? std::optional<std::string>(hostPath) : std::nullopt);
  // The argument vector is fixed: nothing from a caller reaches it.
  return platform::process::Child::start({binary, "app-server"}, options);
}

namespace codex_app_server {

std::string line(const Json& message) { return platform::json::compact(message) + "\n"; }

Json request(std::int64_t id, std::string_view method, Json params) {
  return Json{{"id", id}, {"method", method}, {"params", std::move(params)}};
}

Json initializeRequest() {
  return request(1, "initialize", Json{{"clientInfo", {{"name", "Harrow"}, {"version", "1.0.0"}}}});
}

Json initializedNotification() { return Json{{"method", "initialized"}, {"params", Json::object()}}; }

// A key may also be written with escapes ("\u0069d"): a line holding one of the two
// letters' escapes goes to the full parse.
bool mayBeReply(std::string_view line) {
  return line.find("\"id\"") != std::string_view::npos || line.find("\\u006") != std::string_view::npos;
}

std::optional<Json> replyIn(std::string_view line, std::int64_t id) {
  if (!mayBeReply(line)) return std::nullopt;
  auto j = platform::json::parse(line);
  if (!j || !j->is_object() || j->contains("method")) return std::nullopt;
  auto it = j->find("id");
  if (it == j->end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() ? it->get<std::uint64_t>() != static_cast<std::uint64_t>(id) || id < 0
                               : it->get<std::int64_t>() != id)
    return std::nullopt;
  return j;
}

std::optional<Json> readReply(platform::process::Child& child, std::string& buffer, std::int64_t id,
                              std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  if (deadline <= Clock::now()) return std::nullopt;
  for (;;) {
    std::size_t start = 0;
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
      std::string_view one(buffer.data() + start, nl - start);
      start = nl + 1;
      if (auto reply = replyIn(one, id)) {
        buffer.erase(0, start);
        return reply;
      }
    }
    buffer.erase(0, start);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    if (child.read(buffer, left) != platform::process::Child::ReadStatus::data) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

}  // namespace codex_app_server

}  // namespace flarepost
