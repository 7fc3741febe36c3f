/*
 * Locates the CLI executable, starts it as an app-server child with an extended PATH, and speaks
 * the newline-delimited JSON exchange with that child. readReply consumes the child's output line
 * by line, with mayBeReply as a cheap filter before replyIn's full parse. launchResumed chains
 * these in a fixed order: start, initialize as id 1 and wait, initialized notification,
 * thread/resume as id 2 and wait. It reports a resume refused because another process writes the
 * thread separately from every other failure.
 */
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

// Each of the up to three which lookups gets this limit, so binaryPath can wait several times it
// when nothing resolves.
constexpr std::chrono::seconds kWhichLimit{5};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a symbolic link to an executable regular file is accepted.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A non-zero exit, empty output or output that is not valid UTF-8 counts as not found.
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
  // An override that is set but empty or not executable is ignored, and the search goes on.
  if (const char* env = std::getenv("CODEX_CLI_PATH"); env && *env && isExecutableFile(env)) return std::string(env);
  // The bare name is tried first, so the user's PATH wins over the two fixed install locations.
  for (const char* candidate : {"codex", "/opt/homebrew/bin/codex", "/usr/local/bin/codex"}) {
    if (auto path = which(candidate)) return path;
  }
  return std::nullopt;
}

std::string CodexCLI::childPath(const std::optional<std::string>& hostPath) {
  std::string path = hostPath ? *hostPath : "/usr/bin:/bin:/usr/sbin:/sbin";
  std::vector<std::string> present;
  // Empty segments, as from "a::b" or a trailing colon, are ignored when checking presence but
  // stay in the returned text.
  for (auto& part : platform::text::split(path, ':'))
    if (!part.empty()) present.push_back(part);
  auto has = [&](std::string_view dir) { return std::find(present.begin(), present.end(), dir) != present.end(); };
  // Each missing directory is prepended, the second ahead of the first: a host PATH of "/usr/bin"
  // gives "/usr/local/bin:/opt/homebrew/bin:/usr/bin".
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

// The line feed is the message delimiter; compact JSON escapes newlines inside strings, so one
// message is exactly one line.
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
  // Objects carrying "method" are the server's own requests or notifications, even when their id
  // equals ours.
  if (!j || !j->is_object() || j->contains("method")) return std::nullopt;
  auto it = j->find("id");
  if (it == j->end() || !it->is_number_integer()) return std::nullopt;
  // Ids are compared in their own signedness: an unsigned id matches only a non-negative `id` of
  // equal value, and a signed one compares directly.
  if (it->is_number_unsigned() ? it->get<std::uint64_t>() != static_cast<std::uint64_t>(id) || id < 0
                               : it->get<std::int64_t>() != id)
    return std::nullopt;
  return j;
}

std::optional<Json> readReply(platform::process::Child& child, std::string& buffer, std::int64_t id,
                              std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  // A deadline that has already passed fails before any read.
  if (deadline <= Clock::now()) return std::nullopt;
  for (;;) {
    std::size_t start = 0;
    // Scans every complete line in the buffer and leaves a partial last line for the next read. On
    // a match only the bytes through its line feed are erased, so later lines survive for the
    // caller's next wait.
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
      std::string_view one(buffer.data() + start, nl - start);
      start = nl + 1;
      if (auto reply = replyIn(one, id)) {
        buffer.erase(0, start);
        return reply;
      }
    }
    // No complete line matched: the scanned lines are dropped and only the unfinished tail is
    // kept.
    buffer.erase(0, start);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A sub-millisecond remainder is rounded up to 1 ms, so the last read still gets a non-zero
    // wait.
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    // Anything but data ends the wait. The deadline check after a read stops a child that keeps
    // sending unrelated lines from stretching it.
    if (child.read(buffer, left) != platform::process::Child::ReadStatus::data) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

namespace {

// The message of an error reply, trimmed; empty when it has none.
std::string errorMessage(const Json& reply) {
  auto error = reply.find("error");
  if (error == reply.end() || !error->is_object()) return {};
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return {};
  return platform::text::trim(message->get_ref<const std::string&>());
}

}  // namespace

std::expected<platform::process::Child, ResumeFailure> launchResumed(const std::string& binary,
                                                                      const std::string& threadId,
                                                                      std::chrono::milliseconds handshake,
                                                                      std::chrono::milliseconds resume) {
  using Clock = std::chrono::steady_clock;
  // Builds every failure except the active-writer case, which alone sets otherWriter.
  auto fail = [](std::string text) { return std::unexpected(ResumeFailure{false, std::move(text)}); };
  auto launched = CodexCLI::launchAppServer(binary);
  if (!launched) return fail("start app-server: " + launched.error());
  platform::process::Child child = std::move(*launched);  // ended when it goes out of scope still running

  auto deadline = Clock::now() + handshake;
  if (!child.write(line(initializeRequest()), deadline)) return fail("initialize write failed");
  std::string buffer;
  auto reply = readReply(child, buffer, 1, deadline);
  if (!reply) return fail("initialize response timeout");
  if (reply->contains("error")) return fail("initialize rejected");

  deadline = Clock::now() + resume;
  if (!child.write(line(initializedNotification()), deadline)) return fail("initialized write failed");
  // A new app-server knows no thread it has not started or resumed; resuming makes this
  // child the thread's writer, which it cannot be while another process is.
  const Json resumeRequest = request(2, "thread/resume", Json{{"threadId", threadId}, {"excludeTurns", true}});
  if (!child.write(line(resumeRequest), deadline)) return fail("resume write failed");
  buffer.clear();  // each wait has its own buffer
  reply = readReply(child, buffer, 2, deadline);
  if (!reply) return fail("resume response timeout");
  if (reply->contains("error")) {
    std::string reason = errorMessage(*reply);
    // A rejection whose trimmed message contains "active writer" keeps the server's own text, so
    // the caller can pass it on unchanged.
    if (reason.find("active writer") != std::string::npos) return std::unexpected(ResumeFailure{true, std::move(reason)});
    return fail(reason.empty() ? "resume rejected" : "resume rejected: " + reason);
  }
  // The child is returned still running. Any bytes read past the resume reply are dropped with
  // this local buffer, so the caller's first wait starts empty.
  return child;
}

}  // namespace codex_app_server

}  // namespace flarepost
