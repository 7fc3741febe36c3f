#pragma once
// A synchronous WebSocket client for loopback peers (DevTools pages). Every wait
// has a deadline; an operation that runs out of time leaves its frame in flight,
// so the next call picks it up. No Origin header is sent. Not thread-safe: one
// thread uses a client at a time.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace platform::websocket {

using Clock = std::chrono::steady_clock;

enum class Failure {
  timeout,  // the deadline passed first
  error,    // the connection failed, was refused or closed
};

struct Frame {
  bool binary = false;
  std::string data;
};

class Client {
 public:
  Client();
  ~Client();  // drops the connection without a closing handshake; owners call close() first
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts connecting to a ws:// URL whose host is a loopback address or "localhost" and
  // returns at once; later calls wait for the handshake. A URL that is not such a URL
  // makes every later call fail with `error`.
  void start(std::string_view url);
  // Sends one text frame after those sent before it.
  std::expected<void, Failure> sendText(std::string_view text, Clock::time_point deadline);
  // Queues one text frame and returns at once; it goes out while later calls wait.
  void sendTextDetached(std::string_view text);
  // The next text or binary frame (control frames are answered inside).
  std::expected<Frame, Failure> receive(Clock::time_point deadline);
  // Closes with code 1000 (normal closure) and no reason, waiting for queued frames and
  // the peer's close reply until the deadline, then drops the connection. Idempotent.
  void close(Clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::websocket
