#pragma once
// Finding and starting the Codex executable as an app-server child, and the line
// protocol both app-server clients speak with it: one compact JSON object per line.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/process.h"

namespace flarepost {

struct CodexCLI {
  // CODEX_CLI_PATH when it names an executable file; else the first of "codex",
  // "/opt/homebrew/bin/codex" and "/usr/local/bin/codex" that `which` resolves.
  static std::optional<std::string> binaryPath();

  // The PATH a Codex child gets: the host's (or "/usr/bin:/bin:/usr/sbin:/sbin" when
  // unset) with "/opt/homebrew/bin", then "/usr/local/bin", put in front when missing.
  static std::string childPath(const std::optional<std::string>& hostPath);

  // Starts `binary` with the single argument "app-server", the host's environment with
  // childPath as PATH, standard error to the null device. The error is the system's reason.
  static std::expected<platform::process::Child, std::string> launchAppServer(const std::string& binary);
};

namespace codex_app_server {

// The message as one line: compact JSON and a line feed.
std::string line(const platform::json::Json& message);
// A request {"id", "method", "params"}.
platform::json::Json request(std::int64_t id, std::string_view method, platform::json::Json params);
// The handshake request (always id 1) and the notification that follows its reply.
platform::json::Json initializeRequest();
platform::json::Json initializedNotification();
// The reply for `id` when the line is one: a JSON object whose "id" is that integer and
// that carries no "method" (the server numbers its own requests to us from 0, so their ids
// collide with ours).
std::optional<platform::json::Json> replyIn(std::string_view line, std::int64_t id);
// Whether the line may be a reply at all, without parsing it: a reply has an "id" key.
bool mayBeReply(std::string_view line);

// Waits for the reply with `id` on the child's output: whole lines come out of `buffer`
// (bytes after the reply stay there), every other line is dropped. Nullopt at end of
// output or when the deadline passes.
std::optional<platform::json::Json> readReply(platform::process::Child& child, std::string& buffer, std::int64_t id,
                                              std::chrono::steady_clock::time_point deadline);

// Why a new child could not take a thread over: `otherWriter` when another process
// writes the thread (the text is then the server's), else what went wrong.
struct ResumeFailure {
  bool otherWriter = false;
  std::string text;
};
// A new app-server child, past the handshake, that has resumed the thread and so writes
// it (ids 1 and 2 are used). A child that failed is ended before this returns.
std::expected<platform::process::Child, ResumeFailure> launchResumed(const std::string& binary,
                                                                      const std::string& threadId,
                                                                      std::chrono::milliseconds handshake,
                                                                      std::chrono::milliseconds resume);

}  // namespace codex_app_server

}  // namespace flarepost
