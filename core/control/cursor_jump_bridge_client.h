#pragma once
// The client of the jump extension that runs inside each Cursor window: it finds the
// extension's Unix sockets under the data root, pings them and asks one to open an
// agent conversation. One request line and one reply line per connection.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace flarepost::CursorJumpBridgeClient {

struct PingResult {
  std::string version;
  bool operator==(const PingResult&) const = default;
};

struct JumpResult {
  std::string via;  // the Cursor command by which the extension opened the conversation
  std::string composerId;
  std::optional<std::string> instanceId;
  bool operator==(const JumpResult&) const = default;
};

struct ClientError {
  enum class Kind { remote, socketMissing, connectFailed, invalidResponse, timeout };
  Kind kind = Kind::connectFailed;
  std::string message;  // only for remote

  static ClientError remote(std::string text) { return {Kind::remote, std::move(text)}; }
  static ClientError of(Kind kind) { return {kind, {}}; }
  bool operator==(const ClientError& other) const {
    return kind == other.kind && (kind != Kind::remote || message == other.message);
  }
};

std::string_view kindName(ClientError::Kind kind);

// run/cursor-jump.sock under the data root: the single socket of older extensions.
std::filesystem::path defaultSocketPath();
// run/cursor-jump.d: one "*.sock" per running extension instance.
std::filesystem::path instancesDir();

// Instance sockets in listing order, then the legacy socket (a link to it followed),
// standardised and without repeats. Creates the data-root layout.
std::vector<std::string> discoverSocketPaths();
int instanceSocketCount();
// Removes a legacy socket left behind when no instance socket exists.
void scrubStaleLegacySocketIfNeeded();
bool isAvailable();

// One exchange: the request as one compact JSON line, the first reply line as an object.
std::expected<platform::json::Json, ClientError> request(const platform::json::Json& object, const std::string& socketPath,
                                                        double timeout);
std::expected<PingResult, ClientError> ping(const std::string& socketPath, double timeout);
// The discovered sockets, those whose workspace roots hold the working folder first.
std::vector<std::string> orderedSocketPaths(const std::optional<std::string>& preferringCwd, double timeout);
// Asks the extension instances in turn to open the conversation; `timeout` is per socket.
std::expected<JumpResult, ClientError> jump(const std::string& composerId, const std::optional<std::string>& cwd,
                                            const std::string& surface, double timeout);

bool isAgentsQualityVia(std::string_view via);
bool isIDEQualityVia(std::string_view via);

}  // namespace flarepost::CursorJumpBridgeClient
