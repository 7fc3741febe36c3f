#pragma once
// A small loopback HTTP and WebSocket server on 127.0.0.1 and a port of the system's
// choosing, for tests and benchmarks that stand in for a DevTools endpoint. Each
// connection runs on its own thread; handlers run there.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::websocket {

class Server {
 public:
  // The server side of one WebSocket connection, used by the socket handler's thread.
  class Connection {
   public:
    virtual ~Connection() = default;
    // The next text or binary frame's payload; nullopt when the peer closed or failed.
    // Waits until a frame comes, the peer goes or the server stops.
    virtual std::optional<std::string> receive() = 0;
    virtual bool sendText(std::string_view text) = 0;
    virtual bool sendBinary(std::string_view data) = 0;
    // The request target of the upgrade ("/devtools/page/1").
    virtual const std::string& target() const = 0;
    // Drops the connection without a closing handshake.
    virtual void drop() = 0;
  };
  struct HttpReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };
  using HttpHandler = std::function<HttpReply(const std::string& target)>;
  // After the handler returns the server keeps reading until the peer closes, so that
  // the close code is recorded.
  using SocketHandler = std::function<void(Connection&)>;

  // Listens at once.
  Server(HttpHandler http, SocketHandler socket);
  ~Server();  // stops listening, ends every connection and joins its thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // Close codes received from peers, in arrival order (a close frame without a code counts as 1005).
  std::vector<int> closeCodes() const;
  // Waits up to `limit` until at least n close codes were received.
  bool waitForCloseCodes(std::size_t n, std::chrono::milliseconds limit) const;
  // Whether any upgrade request carried an Origin header.
  bool sawOrigin() const;
  std::size_t connectionCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::websocket
