/*
 * Runs a WebSocket client on a private Asio io_context that makes progress only inside the
 * caller's own calls: each public method queues work, then drives the context on the calling
 * thread until its condition holds or its deadline passes. start launches the connect and
 * handshake asynchronously. sendText and sendTextDetached append to a queue that pump writes one
 * frame at a time. receive keeps one read outstanding across calls, and close flushes, sends the
 * close frame and drops the socket. State moves from idle to connecting to open and ends in failed
 * or closed.
 */
#include "platform/websocket.h"

#include <deque>
#include <functional>
#include <vector>

#include "platform/asio.h"
#include "platform/loopback_url.h"

namespace platform::websocket {

using namespace platform::net;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Waits after the socket was dropped for the aborted handlers to run.
constexpr auto kDrainLimit = std::chrono::milliseconds(200);

}  // namespace

struct Client::Impl {
  enum class State { idle, connecting, open, failed, closed };

  asio::io_context ioc;
  ws::stream<beast::tcp_stream> stream{ioc};
  State state = State::idle;
  std::string hostHeader;
  std::string target;

  std::deque<std::string> outgoing;  // frames not yet handed to the stream
  std::string writing;               // the frame being written
  bool writeActive = false;
  // queued and written count the frames ever queued and ever finished; because frames go out in
  // order, written ≥ n means frame number n was sent.
  std::uint64_t queued = 0;
  std::uint64_t written = 0;

  bool readActive = false;
  bool readDone = false;
  error_code readError;
  bool readBinary = false;
  beast::flat_buffer readBuffer;

  bool closeDone = false;

  bool settled() const { return state == State::failed || state == State::closed; }

  // Runs handlers until done() or the deadline; false when the deadline came first.
  bool drive(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      // restart is needed because run_one_until leaves the context stopped once it runs out of
      // work, and a stopped context runs nothing.
      ioc.restart();
      // Returning here instead of looping keeps a context with no pending operations from spinning
      // until the deadline.
      if (ioc.run_one_until(deadline) == 0 && !done() && ioc.stopped()) {
        // Nothing left that could make progress.
        return done();
      }
    }
    return true;
  }

  void fail() {
    // closed is final: a failing handler that runs late does not overwrite it.
    if (state != State::closed) state = State::failed;
  }

  void pump() {
    // Frames queued while connecting wait here until the handshake handler calls pump.
    if (state != State::open || writeActive || outgoing.empty()) return;
    // The frame moves into writing because async_write needs its buffer to stay alive until the
    // handler runs.
    writing = std::move(outgoing.front());
    outgoing.pop_front();
    writeActive = true;
    stream.text(true);
    stream.async_write(asio::buffer(writing), [this](error_code ec, std::size_t) {
      writeActive = false;
      if (ec) {
        fail();
        return;
      }
      ++written;
      pump();
    });
  }

  void start(std::string_view url) {
    auto parsed = url::parse(url);
    if (!parsed || parsed->scheme != "ws") {
      state = State::failed;
      return;
    }
    auto port = url::effectivePort(*parsed);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& address : url::loopbackAddresses(parsed->host)) {
      error_code ec;
      auto a = asio::ip::make_address(address, ec);
      if (!ec && port) endpoints.emplace_back(a, static_cast<unsigned short>(*port));
    }
    if (endpoints.empty()) {
      state = State::failed;
      return;
    }
    // An IPv6 host gets brackets in the Host header; for example, "::1" with port 9222 gives
    // "[::1]:9222". Only an explicit port is appended.
    hostHeader = parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
    if (parsed->port) hostHeader += ":" + std::to_string(*parsed->port);
    target = parsed->target;
    state = State::connecting;
    stream.set_option(ws::stream_base::decorator([](ws::request_type& req) {
      req.set(beast::http::field::user_agent, "harrow");
    }));
    // The range connect tries the endpoints in order until one accepts.
    beast::get_lowest_layer(stream).async_connect(endpoints, [this](error_code ec, const tcp::endpoint&) {
      if (ec) {
        fail();
        return;
      }
      stream.async_handshake(hostHeader, target, [this](error_code hec) {
        if (hec) {
          fail();
          return;
        }
        // Only a client still connecting is promoted, so a state set in the meantime stands.
        if (state == State::connecting) state = State::open;
        pump();
      });
    });
  }

  void drop() {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(stream).socket();
    // Shutting down and closing the socket aborts pending operations; the bounded run then lets
    // their handlers, which hold this, run while Impl still exists.
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
    ioc.restart();
    ioc.run_for(kDrainLimit);
  }
};

Client::Client() : impl_(std::make_unique<Impl>()) {}

Client::~Client() {
  // An idle client never opened a socket or queued work, so there is nothing to drop.
  if (impl_->state != Impl::State::idle) impl_->drop();
}

void Client::start(std::string_view url) {
  if (impl_->state != Impl::State::idle) return;
  impl_->start(url);
}

std::expected<void, Failure> Client::sendText(std::string_view text, Clock::time_point deadline) {
  auto& d = *impl_;
  if (d.state == Impl::State::idle || d.settled()) return std::unexpected(Failure::error);
  d.outgoing.emplace_back(text);
  // For example, with two frames queued earlier this one is number 3, and the wait ends when
  // written reaches 3 or the connection settles.
  std::uint64_t mine = ++d.queued;
  d.pump();
  bool done = d.drive([&] { return d.written >= mine || d.settled(); }, deadline);
  // Success is checked first, so a frame that went out before a later failure still counts.
  if (d.written >= mine) return {};
  if (!done) return std::unexpected(Failure::timeout);
  return std::unexpected(Failure::error);
}

void Client::sendTextDetached(std::string_view text) {
  auto& d = *impl_;
  if (d.state == Impl::State::idle || d.settled()) return;
  d.outgoing.emplace_back(text);
  ++d.queued;
  d.pump();
  d.ioc.restart();
  // poll runs only the handlers that are ready, so the frame may leave now or during a later wait.
  d.ioc.poll();
}

std::expected<Frame, Failure> Client::receive(Clock::time_point deadline) {
  auto& d = *impl_;
  if (d.state == Impl::State::idle) return std::unexpected(Failure::error);
  // A read that was already started, or that finished but was not yet returned, is reused; this is
  // how a read that timed out hands its frame to the next call.
  if (!d.readActive && !d.readDone) {
    if (!d.drive([&] { return d.state != Impl::State::connecting; }, deadline)) {
      return std::unexpected(Failure::timeout);
    }
    if (d.state != Impl::State::open) return std::unexpected(Failure::error);
    d.readActive = true;
    d.stream.async_read(d.readBuffer, [&d](error_code ec, std::size_t) {
      d.readActive = false;
      d.readDone = true;
      d.readError = ec;
      d.readBinary = d.stream.got_binary();
    });
  }
  if (!d.drive([&] { return d.readDone; }, deadline)) {
    return std::unexpected(d.readActive ? Failure::timeout : Failure::error);
  }
  // Clearing readDone lets the next call start a fresh read.
  d.readDone = false;
  if (d.readError) {
    d.fail();
    return std::unexpected(Failure::error);
  }
  Frame frame{d.readBinary, beast::buffers_to_string(d.readBuffer.data())};
  // The buffer is emptied so the next frame's bytes are not appended to this one.
  d.readBuffer.consume(d.readBuffer.size());
  return frame;
}

void Client::close(Clock::time_point deadline) {
  auto& d = *impl_;
  if (d.state == Impl::State::idle || d.state == Impl::State::closed) return;
  // All three waits share one deadline; even when it passes, the client still becomes closed and
  // drops the socket.
  d.drive([&] { return d.state != Impl::State::connecting; }, deadline);
  if (d.state == Impl::State::open) {
    d.drive([&] { return d.written >= d.queued || d.settled(); }, deadline);
  }
  if (d.state == Impl::State::open) {
    d.closeDone = false;
    d.stream.async_close(ws::close_code::normal, [&d](error_code) { d.closeDone = true; });
    d.drive([&] { return d.closeDone; }, deadline);
  }
  d.state = Impl::State::closed;
  d.drop();
}

}  // namespace platform::websocket
