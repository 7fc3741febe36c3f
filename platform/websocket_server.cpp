/*
 * Serves HTTP and WebSocket on a loopback port with one accept thread and one thread per
 * connection. The accept thread polls in 50 ms steps so it notices stopping; it then accepts,
 * records the descriptor and starts a thread that runs serve. serve answers a plain request
 * through the HTTP handler, or upgrades it and hands a Conn to the socket handler, then reads
 * until the peer closes so that its close code is recorded. The mutex guards threads, fds,
 * closeCodes, sawOrigin and connections, and changed is signalled whenever a close code arrives.
 */
#include "platform/websocket_server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "platform/asio.h"

namespace platform::websocket {

using namespace platform::net;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

struct Server::Impl {
  HttpHandler httpHandler;
  SocketHandler socketHandler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptThread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::thread> threads;
  std::vector<int> fds;
  std::vector<int> closeCodes;
  bool sawOrigin = false;
  std::size_t connections = 0;

  void acceptLoop() {
    while (!stopping) {
      pollfd p{acceptor.native_handle(), POLLIN, 0};
      // The 50 ms poll bounds how long the destructor waits for this loop, and accept is called
      // only once a connection is pending, so it does not block.
      if (::poll(&p, 1, 50) <= 0) continue;
      error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      if (ec) continue;
      // The lock is held while the thread is stored; the new thread's erase takes the same mutex,
      // so it cannot remove its fd before the fd was pushed.
      std::lock_guard g(mutex);
      ++connections;
      fds.push_back(socket.native_handle());
      threads.emplace_back([this, s = std::move(socket)]() mutable {
        serve(s);
        {
          std::lock_guard g(mutex);
          // The fd leaves the list before close, so the destructor never shuts down a descriptor
          // number that may already have been reused.
          std::erase(fds, s.native_handle());
        }
        error_code ignored;
        s.close(ignored);
      });
    }
  }

  class Conn : public Connection {
   public:
    Conn(ws::stream<tcp::socket&>& s, std::string t) : stream_(s), target_(std::move(t)) {}
    std::optional<std::string> receive() override {
      beast::flat_buffer buffer;
      error_code ec;
      stream_.read(buffer, ec);
      if (ec) {
        lastError = ec;
        return std::nullopt;
      }
      return beast::buffers_to_string(buffer.data());
    }
    bool sendText(std::string_view text) override { return send(text, true); }
    bool sendBinary(std::string_view data) override { return send(data, false); }
    const std::string& target() const override { return target_; }
    // This only shuts the socket down; closing it stays with the serving thread that owns it.
    void drop() override {
      error_code ignored;
      stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }
    // lastError is set by the first failed read, and serve stops draining once it is set.
    error_code lastError;

   private:
    bool send(std::string_view data, bool text) {
      error_code ec;
      stream_.text(text);
      stream_.write(asio::buffer(data.data(), data.size()), ec);
      return !ec;
    }
    ws::stream<tcp::socket&>& stream_;
    std::string target_;
  };

  void serve(tcp::socket& socket) {
    error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    std::string target(request.target());
    if (!ws::is_upgrade(request)) {
      // Without an HTTP handler, every plain request gets 404 with an empty body.
      HttpReply reply = httpHandler ? httpHandler(target) : HttpReply{404, "", "text/plain"};
      http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
      response.set(http::field::content_type, reply.contentType);
      response.body() = std::move(reply.body);
      response.prepare_payload();
      response.keep_alive(false);
      http::write(socket, response, ec);
      // The connection answers exactly one plain request, and the socket is shut down once the
      // reply is written.
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    {
      std::lock_guard g(mutex);
      if (request.find(http::field::origin) != request.end()) sawOrigin = true;
    }
    ws::stream<tcp::socket&> stream(socket);
    // The request that was already read completes the handshake, so its bytes are not read a
    // second time.
    stream.accept(request, ec);
    if (ec) return;
    Conn conn(stream, target);
    if (socketHandler) socketHandler(conn);
    // Read on until the peer's close frame (or a failure) to learn its close code.
    while (!conn.lastError && conn.receive()) {
    }
    if (conn.lastError == ws::error::closed) {
      std::lock_guard g(mutex);
      // A close frame without a code leaves reason().code at none, which is recorded as 1005.
      closeCodes.push_back(stream.reason().code == ws::close_code::none ? 1005 : static_cast<int>(stream.reason().code));
      changed.notify_all();
    }
  }
};

Server::Server(HttpHandler http, SocketHandler socket)
    : impl_(std::make_shared<Impl>()) {
  impl_->httpHandler = std::move(http);
  impl_->socketHandler = std::move(socket);
  // Port 0 lets the system pick the port, which is read back below.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The thread gets a raw pointer; Impl outlives the thread because the destructor joins it first.
  impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

Server::~Server() {
  impl_->stopping = true;
  // Joining the accept thread first means no new connection threads or fds can appear after this
  // point.
  impl_->acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard g(impl_->mutex);
    // Shutting down every open socket makes the serving threads' blocked reads fail, so those
    // threads can finish.
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    // The threads are joined outside the lock because each one locks the mutex to erase its fd
    // before it ends.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

int Server::port() const { return impl_->port; }

std::vector<int> Server::closeCodes() const {
  std::lock_guard g(impl_->mutex);
  return impl_->closeCodes;
}

bool Server::waitForCloseCodes(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock g(impl_->mutex);
  // wait_for with a predicate returns the predicate's final value: true once n codes have arrived,
  // false if the limit ran out first.
  return impl_->changed.wait_for(g, limit, [&] { return impl_->closeCodes.size() >= n; });
}

bool Server::sawOrigin() const {
  std::lock_guard g(impl_->mutex);
  return impl_->sawOrigin;
}

std::size_t Server::connectionCount() const {
  std::lock_guard g(impl_->mutex);
  return impl_->connections;
}

}  // namespace platform::websocket
