#include "core/foundation/ipc_client.h"

#include "core/foundation/paths.h"
#include "platform/unix_socket.h"

namespace flarepost {

namespace {

std::expected<platform::UnixStream, IPCClientError> open(std::optional<double> timeoutSec) {
  platform::UnixStream::Failure failure;
  // A peer of another user could answer permission requests: treat it as a failed connect.
  auto stream = platform::UnixStream::connect(Paths::socketFile().string(), timeoutSec,
                                              /*sameUserOnly=*/true, &failure);
  if (stream) return std::move(*stream);
  if (failure.error == platform::UnixStream::Error::noEntry)
    return std::unexpected(IPCClientError{IPCClientError::Kind::noSocket, {}});
  return std::unexpected(IPCClientError{IPCClientError::Kind::ioError, failure.message});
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

std::expected<IPCReply, IPCClientError> IPCClient::talk(const IPCRequest& request, double timeoutSec) {
  auto stream = open(timeoutSec);
  if (!stream) return std::unexpected(stream.error());
  // A failed write still lets the peer's answer (often an error) be read.
  stream->writeAll(line(request));
  std::string reply = stream->readLine(kReplyLimit);
  stream->close();
  if (reply.empty()) return std::unexpected(IPCClientError{IPCClientError::Kind::badReply, "empty reply"});
  auto decoded = platform::json::decode<IPCReply>(std::string_view(reply));
  if (!decoded) return std::unexpected(IPCClientError{IPCClientError::Kind::badReply, "decode: " + decoded.error()});
  return *decoded;
}

std::expected<void, IPCClientError> IPCClient::fireAndForget(const IPCRequest& request) {
  auto stream = open(std::nullopt);
  if (!stream) return std::unexpected(stream.error());
  if (!stream->writeAll(line(request)))
    return std::unexpected(IPCClientError{IPCClientError::Kind::ioError, "write(): request not delivered"});
  return {};
}

}  // namespace flarepost
