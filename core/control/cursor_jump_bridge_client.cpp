/*
 * Talks to per-instance bridge sockets over Unix streams, sending one JSON line per request and
 * reading one line per reply. Sockets are found in the instances directory plus a legacy default
 * path, which may be a link to one of them. Ordering pings each socket and moves those whose
 * reported roots match the caller's directory to the front. jump tries the sockets in that order
 * and returns the first reply whose via is agents-quality (or IDE-quality when "ide" was asked
 * for), else the first successful reply. It unlinks sockets that looked dead only when no socket
 * returned early.
 */
#include "platform/json_full.h"
#include "core/control/cursor_jump_bridge_client.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "core/control/cursor_workspace_match.h"
#include "core/foundation/paths.h"
#include "platform/path_text.h"
#include "platform/text.h"
#include "platform/unix_socket.h"

namespace flarepost::CursorJumpBridgeClient {

namespace {

using platform::json::Json;
using Kind = ClientError::Kind;

// Reply lines are read up to 64 KiB; a longer reply is cut, and the cut text then normally fails
// to parse.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;
// Per-socket ping budget in seconds while ordering, separate from the jump's own timeout.
constexpr double kOrderingPingTimeout = 0.8;
constexpr std::string_view kSocketSuffix = ".sock";
// Reported as via when a successful reply names none; it passes neither quality test, so such a
// reply can only be the fallback.
constexpr std::string_view kMissingVia = "composer.openComposer";

// What one exchange gives, and whether the socket looked dead: nobody listening, or gone.
struct Exchange {
  std::expected<Json, ClientError> result;
  bool stale = false;
};

Exchange failed(Kind kind, bool stale = false) { return {std::unexpected(ClientError::of(kind)), stale}; }

Exchange exchange(const Json& object, const std::string& socketPath, double timeout) {
  struct stat st;
  // stat follows links, so a link to a missing socket also counts as missing.
  if (::stat(socketPath.c_str(), &st) != 0) return failed(Kind::socketMissing);
  std::string line;
  try {
    // Strict dumping throws on invalid UTF-8; the trailing newline ends the request line.
    line = object.dump(-1, ' ', false, Json::error_handler_t::strict) + "\n";
  } catch (const std::exception&) {
    return failed(Kind::invalidResponse);
  }

  platform::UnixStream::Failure failure;
  auto stream = platform::UnixStream::connect(socketPath, timeout, /*sameUserOnly=*/true, &failure);
  if (!stream) {
    using Error = platform::UnixStream::Error;
    if (failure.error == Error::noEntry) return failed(Kind::socketMissing);
    if (failure.error == Error::connectFailed) {
      if (failure.code == ETIMEDOUT) return failed(Kind::timeout);
      // A refusal, or ENOENT at connect time, marks the socket stale: nothing listens there, or
      // the file vanished after the stat.
      return failed(Kind::connectFailed, failure.code == ECONNREFUSED || failure.code == ENOENT);
    }
    return failed(Kind::connectFailed);
  }
  // errno is read right after writeAll: a timed-out write becomes timeout, any other write failure
  // connectFailed.
  if (!stream->writeAll(line)) return failed(errno == ETIMEDOUT ? Kind::timeout : Kind::connectFailed);

  std::string reply = stream->readLine(kMaxReplyBytes);
  const bool complete = !reply.empty() && reply.back() == '\n';
  // A reply without a newline counts as a timeout only once the deadline has passed; a partial
  // line from a peer that closed early is still parsed.
  if (!complete && platform::UnixStream::Clock::now() >= stream->deadline()) return failed(Kind::timeout);
  stream->close();
  if (reply.size() > kMaxReplyBytes) reply.resize(kMaxReplyBytes);
  // Invalid UTF-8 empties the reply, which then fails as invalidResponse.
  if (!platform::text::isValidUtf8(reply)) reply.clear();
  std::string text = platform::text::trim(reply);
  // Only the first line left after trimming is parsed.
  if (auto lf = text.find('\n'); lf != std::string::npos) text.resize(lf);
  auto parsed = platform::json::parse(text);
  if (!parsed || !parsed->is_object()) return failed(Kind::invalidResponse);
  return {std::move(*parsed), false};
}

std::string standardised(std::string_view path) {
  // Blank paths become empty so that addPath drops them.
  if (platform::text::trim(path).empty()) return {};
  return platform::pathtext::standardize(path);
}

void addPath(std::vector<std::string>& paths, std::string_view raw) {
  std::string path = standardised(raw);
  // Duplicates are compared after standardising, so two spellings of one path collapse into one
  // entry.
  if (path.empty() || std::find(paths.begin(), paths.end(), path) != paths.end()) return;
  paths.push_back(std::move(path));
}

std::vector<std::filesystem::path> instanceSockets() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(instancesDir(), ec);
  if (ec) return out;
  // An iteration error ends the scan, keeping the sockets found so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Only names ending in ".sock" count; other files in the directory are ignored.
    if (it->path().filename().string().ends_with(kSocketSuffix)) out.push_back(it->path());
  }
  return out;
}

bool existsFollowingLinks(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Only sockets are ever removed: a link or an ordinary file at a socket's place stays.
void removeIfSocket(const std::filesystem::path& path) {
  struct stat st;
  // lstat does not follow links, so a link at this path is left in place.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

std::vector<std::string> rootsOf(const Json& reply) {
  std::vector<std::string> roots;
  auto it = reply.find("roots");
  if (it == reply.end() || !it->is_array()) return roots;
  for (const auto& root : *it) {
    // A single non-string root discards the whole list, so such a reply never matches a directory.
    if (!root.is_string()) return {};
    roots.push_back(root.get<std::string>());
  }
  return roots;
}

bool isTrue(const Json& reply, const char* key) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string_view kindName(ClientError::Kind kind) {
  switch (kind) {
    case Kind::remote: return "remote";
    case Kind::socketMissing: return "socketMissing";
    case Kind::connectFailed: return "connectFailed";
    case Kind::invalidResponse: return "invalidResponse";
    case Kind::timeout: return "timeout";
  }
  // Reached only by a value outside the declared kinds, which then reads as connectFailed.
  return "connectFailed";
}

std::filesystem::path defaultSocketPath() { return Paths::cursorJumpSocket(); }

std::filesystem::path instancesDir() { return Paths::cursorJumpInstancesDir(); }

std::vector<std::string> discoverSocketPaths() {
  Paths::ensureDirs();
  std::vector<std::string> paths;
  for (const auto& socket : instanceSockets()) addPath(paths, socket.string());
  const auto legacy = defaultSocketPath();
  // A dangling link fails this test, so a link to a removed socket is not listed.
  if (existsFollowingLinks(legacy)) {
    std::error_code ec;
    // A linked legacy path is listed as its target, so it deduplicates against the instance socket
    // it points to; a relative target is joined to the run directory.
    if (std::filesystem::is_symlink(legacy, ec)) {
      auto target = std::filesystem::read_symlink(legacy, ec);
      if (!ec) {
        std::string dest = target.string();
        addPath(paths, !dest.empty() && dest.front() == '/' ? dest : Paths::runDir().string() + "/" + dest);
      }
    } else {
      addPath(paths, legacy.string());
    }
  }
  return paths;
}

int instanceSocketCount() {
  Paths::ensureDirs();
  return static_cast<int>(instanceSockets().size());
}

void scrubStaleLegacySocketIfNeeded() {
  // The legacy socket is removed only when no instance sockets exist, and only when it resolves
  // and is itself a socket.
  if (instanceSocketCount() != 0) return;
  const auto legacy = defaultSocketPath();
  if (existsFollowingLinks(legacy)) removeIfSocket(legacy);
}

bool isAvailable() { return !discoverSocketPaths().empty(); }

std::expected<Json, ClientError> request(const Json& object, const std::string& socketPath, double timeout) {
  return exchange(object, socketPath, timeout).result;
}

std::expected<PingResult, ClientError> ping(const std::string& socketPath, double timeout) {
  auto reply = request(Json{{"op", "ping"}}, socketPath, timeout);
  if (!reply) return std::unexpected(reply.error());
  if (!isTrue(*reply, "ok")) {
    return std::unexpected(ClientError::remote(platform::json::getString(*reply, "error").value_or("ping failed")));
  }
  return PingResult{platform::json::getString(*reply, "version").value_or("unknown")};
}

std::vector<std::string> orderedSocketPaths(const std::optional<std::string>& preferringCwd, double timeout) {
  auto paths = discoverSocketPaths();
  // Without a directory, discovery order is kept and no pings are sent.
  if (!preferringCwd || preferringCwd->empty()) return paths;
  std::vector<std::string> matching, others;
  for (const auto& path : paths) {
    auto reply = request(Json{{"op", "ping"}}, path, timeout);
    // A failed ping counts as not matching, so unreachable sockets go last but are still tried.
    bool matches = reply && CursorWorkspaceMatch::pathMatchesAnyRoot(*preferringCwd, rootsOf(*reply));
    (matches ? matching : others).push_back(path);
  }
  // Within each group, sockets keep their discovery order.
  matching.insert(matching.end(), others.begin(), others.end());
  return matching;
}

std::expected<JumpResult, ClientError> jump(const std::string& composerId, const std::optional<std::string>& cwd,
                                            const std::string& surface, double timeout) {
  // The id is trimmed before the check and sent in its trimmed form.
  const std::string id = platform::text::trim(composerId);
  if (id.empty()) return std::unexpected(ClientError::remote("missing composerId"));
  // Ordering uses the short ping budget per socket; the caller's timeout applies to each jump
  // exchange.
  auto sockets = orderedSocketPaths(cwd, kOrderingPingTimeout);
  if (sockets.empty()) return std::unexpected(ClientError::of(Kind::socketMissing));

  Json message = {{"op", "jump"}, {"composerId", id}, {"surface", surface}, {"elect", true}};
  if (cwd && !cwd->empty()) message["cwd"] = *cwd;

  std::optional<JumpResult> fallback;
  ClientError lastError = ClientError::of(Kind::socketMissing);
  std::vector<std::string> stale;
  for (const auto& socket : sockets) {
    auto outcome = exchange(message, socket, timeout);
    if (!outcome.result) {
      lastError = outcome.result.error();
      // Only failures flagged stale are collected; removing them waits until the loop has ended.
      if (outcome.stale) stale.push_back(socket);
      continue;
    }
    const Json& reply = *outcome.result;
    if (!isTrue(reply, "ok")) {
      lastError = ClientError::remote(platform::json::getString(reply, "error").value_or("jump failed"));
      continue;
    }
    JumpResult candidate{platform::json::getString(reply, "via").value_or(std::string(kMissingVia)), id,
                         platform::json::getString(reply, "instanceId")};
    if (isAgentsQualityVia(candidate.via)) return candidate;
    // For surface "ide", an IDE-quality via also ends the search; for any other surface string,
    // only agents-quality does.
    if (surface == "ide" && isIDEQualityVia(candidate.via)) return candidate;
    // The first weaker success is kept, and later weaker ones are ignored.
    if (!fallback) fallback = std::move(candidate);
  }
  // Reached only when no socket gave a top-quality reply, so stale sockets survive an early
  // return.
  for (const auto& socket : stale) removeIfSocket(socket);
  if (fallback) return *fallback;
  // When every socket fails, the error from the last one tried is returned.
  return std::unexpected(lastError);
}

bool isAgentsQualityVia(std::string_view via) {
  const std::string v = platform::text::lower(via);
  // Any via starting with "ide." is rejected before the other checks, so "ide.glass.openAgentById"
  // is false.
  if (v.starts_with("ide.")) return false;
  for (std::string_view excluded :
       {"canvas.openagentbyconversationid", "composer.opencomposer", "vscode.open", "openorfocusglasswindow"}) {
    if (v.find(excluded) != std::string::npos) return false;
  }
  // The match ignores case and looks for substrings: "Glass.OpenAgentById" qualifies, but
  // "glass.openAgentById+vscode.open" does not, because it contains an excluded name.
  return v.find("glass.openagentbyid") != std::string::npos || v.find("glass.opencloudagentbyid") != std::string::npos;
}

bool isIDEQualityVia(std::string_view via) {
  const std::string v = platform::text::lower(via);
  // An exact match after lowercasing, unlike the substring test of isAgentsQualityVia.
  return v == "ide.canvas.openagentbyconversationid" || v == "canvas.openagentbyconversationid";
}

}  // namespace flarepost::CursorJumpBridgeClient
