#pragma once
// A TCP server on 127.0.0.1 for one-request-per-connection protocols. One thread and
// one strand carry the listener and every connection, so the per-connection evaluator
// never runs twice at once. Each connection reads, asks its evaluator what to do, and
// either reads again, writes one reply and closes, or closes without a reply.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::loopback_server {

// What a connection does after its evaluator has seen a read.
struct Step {
  enum class Kind { read, reply, close };
  Kind kind = Kind::read;
  std::string bytes;  // the reply for Kind::reply

  static Step readMore() { return {}; }
  static Step replyWith(std::string bytes) { return {Kind::reply, std::move(bytes)}; }
  static Step closeNow() { return {Kind::close, {}}; }
};

// One accepted connection's state, created by the server's factory, used on the strand only.
class Evaluator {
 public:
  virtual ~Evaluator() = default;
  // The bytes of one read (never empty).
  virtual Step received(std::string_view bytes) = 0;
  // True once the bytes so far show a genuine request (its whole head, say). While every place
  // is taken, the connection open longest that does not is closed to serve a newcomer.
  virtual bool keepsPlace() const { return false; }
};

struct Options {
  std::uint16_t port = 0;                          // 0: a port of the system's choosing
  std::size_t maxRead = 65536;                     // bytes per read at most
  std::chrono::milliseconds idleTimeout{10000};    // no byte read (or a reply not taken) this long: closed
  // Open at once. A newcomer past it takes the place of the connection open longest whose
  // evaluator does not keep its place; when every one does, the newcomer is closed.
  std::size_t maxConnections = 32;
  // From its first byte a request has this long in all to complete, however steadily its
  // bytes trickle in: a peer sending a byte now and then would otherwise hold a slot for ever.
  std::chrono::milliseconds requestTimeout{10000};
};

class Server {
 public:
  using EvaluatorFactory = std::function<std::unique_ptr<Evaluator>()>;

  // Creates the thread; no listener yet.
  Server(Options options, EvaluatorFactory factory);
  // Ends every connection and joins the thread. Must not run on the server's own thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Return at once. start binds 127.0.0.1 with address reuse on the strand unless a
  // listener exists; a failed bind leaves the server idle and silent. stop closes the
  // listener; connections already accepted run to their end.
  void start();
  void stop();

  // The listening port, waiting up to `limit` for starts and stops asked for before the
  // call to take effect; 0 while idle.
  std::uint16_t listeningPort(std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::loopback_server
