#pragma once
// The Wave terminal's local RPC: the socket named in the access token Wave gives its
// processes, one authentication and one focus request. The token is a secret: it is
// sent to Wave and appears in no error text.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/unix_socket.h"

namespace vireo_drover::terminal::wave {

// The time-out of each read and write, and the longest a call waits for its reply.
inline constexpr std::chrono::milliseconds kIoTimeout{2500};

// The socket path in the token's "sock" claim (the payload is not verified).
// Errors: "Wave JWT payload missing", the decoder's text, "Wave JWT payload is not JSON",
// "Wave JWT sock claim missing".
std::expected<std::string, std::string> socket_path_of(std::string_view jwt);

class WaveRpcClient {
 public:
  // The socket is used only when it is a socket of our user with our user at the other end.
  // Errors: those of socket_path_of, "connect Wave socket: " and the system's text.
  static std::expected<WaveRpcClient, std::string> connect(std::string_view jwt);
  static std::expected<WaveRpcClient, std::string> connect(std::string_view jwt, std::chrono::milliseconds io_timeout);

  std::expected<void, std::string> authenticate(std::string_view jwt);
  // Sends one request line and waits for the reply with its request id, skipping others
  // (for the time-out in all). Errors: the system's text, "Wave RPC closed before response",
  // the reply parser's text, "Wave RPC error: " and Wave's text.
  std::expected<void, std::string> call(std::string_view command, const platform::json::Json& data,
                                        const std::optional<std::string>& route);

 private:
  WaveRpcClient(platform::UnixStream stream, std::chrono::milliseconds io_timeout)
      : stream_(std::move(stream)), io_timeout_(io_timeout) {}
  // The next line without its line feed; nullopt at end of stream; an error text otherwise.
  std::expected<std::optional<std::string>, std::string> read_line(std::chrono::steady_clock::time_point until);

  platform::UnixStream stream_;
  std::chrono::milliseconds io_timeout_;
  std::string buffer_;  // bytes read past the last line handed out
};

// Connects, authenticates and asks Wave to focus the block in the tab.
std::expected<void, std::string> focus_block(std::string_view block_id, std::string_view tab_id, std::string_view jwt);
std::expected<void, std::string> focus_block(std::string_view block_id, std::string_view tab_id, std::string_view jwt,
                                             std::chrono::milliseconds io_timeout);

}  // namespace vireo_drover::terminal::wave
