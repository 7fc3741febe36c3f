#include "core/foundation/ipc_client.h"

#include <cerrno>
#include <cstring>

#include "core/foundation/paths.h"
#include "platform/unix_socket.h"
#include "platform/json_full.h"

namespace flarepost {

namespace {

std::expected<platform::UnixStream, IPCClientError> open(double timeoutSec) {
  platform::UnixStream::Failure failure;
  // A peer of another user could answer permission requests: treat it as a failed connect.
  auto stream = platform::UnixStream::connect(Paths::socketFile().string(), timeoutSec,
                                              /*sameUserOnly=*/true, &failure);
  if (stream) return std::move(*stream);
  if (failure.error == platform::UnixStream::Error::noEntry)
    return std::unexpected(IPCClientError{IPCClientError::Kind::noSocket, {}});
  return std::unexpected(IPCClientError{IPCClientError::Kind::ioError, failure.message});
}

// The reader quotes the token it stopped at, which for a cut reply can be a megabyte.
std::string shortDescription(std::string text) {
  constexpr std::size_t kMax = 300;
  if (text.size() <= kMax) return text;
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
  text.resize(cut);
  return text + "\u2026";
}

std::string line(const IPCRequest& request) { return platform::json::compact(request.toJson()) + "\n"; }

}  // namespace

std::string IPCClientError::describe() const {
  switch (kind) {
    case Kind::noSocket: return "noSocket";
    case Kind::ioError: return "ioError(\"" + message + "\")";
    case Kind::badReply: return "badReply(\"" + message + "\")";
  }
  return "ioError";
}

std::string IPCClientError::explain() const {
  const std::string socket = Paths::socketFile().string();
  // The system calls and the JSON reader name themselves; a person needs only the cause.
  std::string cause = message;
  for (std::string_view prefix : {"connect(): ", "socket(): ", "write(): ", "decode: "}) {
    if (cause.starts_with(prefix)) cause.erase(0, prefix.size());
  }
  if (cause.starts_with("[json.exception.")) {
    if (auto end = cause.find("] "); end != std::string::npos) cause.erase(0, end + 2);
  }
  switch (kind) {
    case Kind::noSocket: return "the desktop application is not running (no socket at " + socket + ")";
    case Kind::ioError: return "cannot reach the desktop application at " + socket + ": " + cause;
    case Kind::badReply:
      if (message == "empty reply") return "the desktop application at " + socket + " gave no reply";
      return "the desktop application at " + socket + " sent a reply that cannot be read: " + cause;
  }
  return "cannot reach the desktop application at " + socket;
}

std::expected<IPCReply, IPCClientError> IPCClient::talk(const IPCRequest& request, double timeoutSec) {
  auto stream = open(timeoutSec);
  if (!stream) return std::unexpected(stream.error());
  // A failed write still lets the peer's answer (often an error) be read.
  stream->writeAll(line(request));
  std::string reply = stream->readLine(kReplyLimit);
  stream->close();
  if (reply.empty()) return std::unexpected(IPCClientError{IPCClientError::Kind::badReply, "empty reply"});
  auto decoded = platform::json::decode<IPCReply>(std::string_view(reply));
  if (!decoded) return std::unexpected(IPCClientError{IPCClientError::Kind::badReply, "decode: " + shortDescription(decoded.error())});
  return *decoded;
}

std::expected<void, IPCClientError> IPCClient::fireAndForget(const IPCRequest& request) {
  auto stream = open(kFireAndForgetTimeoutSec);
  if (!stream) return std::unexpected(stream.error());
  // A request that did not go out whole is not reported as delivered.
  if (!stream->writeAll(line(request)))
    return std::unexpected(IPCClientError{IPCClientError::Kind::ioError, std::string("write(): ") + std::strerror(errno)});
  return {};
}

}  // namespace flarepost
