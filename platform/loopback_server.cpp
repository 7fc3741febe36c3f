/*
 * Runs a loopback TCP server on one background thread whose io_context serves a single strand
 * shared by the acceptor, a retry timer and every connection. start and stop post their work onto
 * that strand and count requests and completions under a mutex, so listeningPort can wait for
 * earlier calls to take effect. Each accepted socket becomes a shared Connection that owns its
 * evaluator and is kept alive by the handlers it has pending. A Connection loops read and
 * evaluate, then writes one reply, lingers and closes. openConnections and byAge are touched only
 * on the strand and bound how many connections stay open.
 */
#include "platform/loopback_server.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/asio.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace platform::loopback_server {

using namespace platform::net;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

// After a reply the peer gets this long, at most, to take it before the socket closes.
constexpr std::chrono::milliseconds kLingerLimit{2000};

struct Connection;

}  // namespace

struct Server::Impl {
  Options options;
  EvaluatorFactory factory;
  // Concurrency hint 1 matches the single thread that runs this context.
  asio::io_context ioc{1};
  Strand strand{asio::make_strand(ioc)};
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer retryTimer{strand};
  std::size_t openConnections = 0;  // strand only
  std::list<std::weak_ptr<Connection>> byAge;  // strand only: open connections, oldest first

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::uint16_t boundPort = 0;
  // requested counts posted start and stop steps, done counts finished ones; listeningPort
  // compares the two under mutex.
  std::uint64_t requested = 0;
  std::uint64_t done = 0;

  // Keeps run from returning while the server is idle with no pending operation; the destructor
  // resets it before stopping the context.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;

  Impl(Options o, EvaluatorFactory f) : options(o), factory(std::move(f)) {
    if (options.maxRead == 0) options.maxRead = 1;
    thread = std::thread([this] {
      for (;;) {
        try {
          // A normal return means the context was stopped or ran out of work, which ends the
          // thread.
          ioc.run();
          return;
        } catch (...) {
          // A throwing handler must not end the server's only thread.
        }
      }
    });
  }

  void enqueue(void (Impl::*step)()) {
    {
      std::lock_guard g(mutex);
      // The count rises before the post, so a listeningPort call made after enqueue returns waits
      // for this step.
      ++requested;
    }
    asio::post(strand, [this, step] {
      (this->*step)();
      std::lock_guard g(mutex);
      ++done;
      changed.notify_all();
    });
  }

  void setBoundPort(std::uint16_t port) {
    std::lock_guard g(mutex);
    boundPort = port;
  }

  void startLocked() {
    // A second start while listening does nothing; a closed acceptor is discarded and rebuilt.
    if (acceptor && acceptor->is_open()) return;
    acceptor.reset();
    tcp::acceptor a(strand);
    error_code ec;
    a.open(tcp::v4(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), options.port), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    // Any failure leaves acceptor empty and boundPort untouched, so from idle listeningPort still
    // reports 0.
    if (ec) return;
    const auto local = a.local_endpoint(ec);
    if (ec) return;
    acceptor.emplace(std::move(a));
    // With options.port 0 the system picks the port, so it is read back from local_endpoint rather
    // than taken from options.
    setBoundPort(local.port());
    acceptNext();
  }

  void stopLocked() {
    if (acceptor) {
      error_code ignored;
      acceptor->close(ignored);
      acceptor.reset();
    }
    // Cancelling the retry timer stops a pending retry from restarting accept after the listener
    // is gone.
    retryTimer.cancel();
    setBoundPort(0);
  }

  void acceptNext();
  void accepted(const error_code& ec, tcp::socket socket);
  bool makeRoom();
};

namespace {

// Per-socket state. The shared_from_this captured in each handler keeps it alive until its last
// handler has run, while byAge holds only a weak reference.
struct Connection : std::enable_shared_from_this<Connection> {
  Server::Impl* server;
  tcp::socket socket;
  asio::steady_timer timer;
  std::unique_ptr<Evaluator> evaluator;
  std::vector<char> buffer;
  std::string reply;
  // Raised by each arm and disarm, so a timer wait started earlier sees a stale seq and returns
  // without closing.
  std::uint64_t deadlineSeq = 0;
  std::chrono::milliseconds deadlineLimit{0};
  std::chrono::steady_clock::time_point lastActivity;
  std::optional<std::chrono::steady_clock::time_point> requestDue;  // set by the first byte
  bool reading = false;
  bool closed = false;
  std::list<std::weak_ptr<Connection>>::iterator age;  // its entry in server->byAge

  Connection(Server::Impl* s, tcp::socket sock, std::unique_ptr<Evaluator> e)
      : server(s), socket(std::move(sock)), timer(server->strand), evaluator(std::move(e)), buffer(s->options.maxRead) {}

  // The connection closes when `limit` passes before the next disarm. Reads only move
  // `lastActivity`: re-arming the timer on every read would cost a system call per read.
  void arm(std::chrono::milliseconds limit) {
    // With a 10 s limit and a read 4 s in, the wait fires at 10 s, finds due at 14 s and waits
    // again, instead of each read resetting the timer.
    const std::uint64_t seq = ++deadlineSeq;
    deadlineLimit = limit;
    lastActivity = std::chrono::steady_clock::now();
    timer.expires_after(limit);
    wait(seq);
  }
  void wait(std::uint64_t seq) {
    timer.async_wait([self = shared_from_this(), seq](const error_code& ec) {
      if (ec || seq != self->deadlineSeq || self->closed) return;
      auto due = self->lastActivity + self->deadlineLimit;
      // While a request is being read, requestDue caps the idle deadline, so a trickling peer is
      // closed at requestDue even though lastActivity keeps moving.
      if (self->reading && self->requestDue) due = std::min(due, *self->requestDue);
      if (due > std::chrono::steady_clock::now()) {
        self->timer.expires_at(due);
        self->wait(seq);
        return;
      }
      self->finish();
    });
  }
  void disarm() {
    ++deadlineSeq;
    timer.cancel();
  }

  void readNext() {
    if (!reading) {
      reading = true;
      arm(server->options.idleTimeout);
    } else {
      lastActivity = std::chrono::steady_clock::now();
    }
    socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      self->onRead(ec, n);
    });
  }

  void onRead(const error_code& ec, std::size_t n) {
    if (closed) return;
    if (ec || n == 0) {  // end of stream before a reply, or a failed read: no reply
      finish();
      return;
    }
    // The first byte starts the request clock; when that ends before the armed idle timer, the
    // timer is pulled in and a new wait with the current seq replaces the aborted one.
    if (!requestDue) {
      requestDue = std::chrono::steady_clock::now() + server->options.requestTimeout;
      if (timer.expiry() > *requestDue) {  // the pending wait ends with operation_aborted
        timer.expires_at(*requestDue);
        wait(deadlineSeq);
      }
    }
    Step step;
    // An evaluator that throws is treated as asking to close, so its exception never reaches the
    // strand.
    try {
      step = evaluator->received(std::string_view(buffer.data(), n));
    } catch (...) {
      step = Step::closeNow();
    }
    switch (step.kind) {
      case Step::Kind::read:
        readNext();
        return;
      case Step::Kind::close:
        finish();
        return;
      case Step::Kind::reply:
        // reading goes false first, so the request deadline and makeRoom no longer apply while the
        // reply is sent.
        reading = false;
        disarm();
        write(std::move(step.bytes));
        return;
    }
  }

  void write(std::string bytes) {
    // The reply is kept in the object because async_write reads from it until its handler runs.
    reply = std::move(bytes);
    // The idle timeout also bounds a reply the peer does not take.
    arm(server->options.idleTimeout);
    asio::async_write(socket, asio::buffer(reply), [self = shared_from_this()](const error_code& ec, std::size_t) {
      if (self->closed) return;
      self->disarm();
      if (ec) {
        self->finish();
        return;
      }
      self->linger();
    });
  }

  // Closing a socket that holds unread bytes resets the connection, and the peer may
  // lose the reply: end our side, then discard what comes until the peer closes.
  void linger() {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // With idleTimeout 10000 ms the drain gets 2000 ms; with 500 ms it gets 500 ms.
    arm(std::min(server->options.idleTimeout, kLingerLimit));
    drain();
  }
  void drain() {
    // Drain reads reuse the request buffer and discard what arrives; any error, including end of
    // stream from the peer's close, finishes the connection.
    socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](const error_code& ec, std::size_t) {
      if (self->closed) return;
      if (ec) {
        self->finish();
        return;
      }
      self->drain();
    });
  }

  void finish() {
    // The closed flag makes this run once however the timer, read and write handlers complete, so
    // openConnections drops once and age is erased once.
    if (closed) return;
    closed = true;
    disarm();
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    --server->openConnections;
    server->byAge.erase(age);
  }
};

}  // namespace

void Server::Impl::acceptNext() {
  if (!acceptor) return;
  acceptor->async_accept(strand, [this](const error_code& ec, tcp::socket socket) { accepted(ec, std::move(socket)); });
}

void Server::Impl::accepted(const error_code& ec, tcp::socket socket) {
  // operation_aborted comes from stop closing the acceptor; no new accept is started then.
  if (ec == asio::error::operation_aborted || !acceptor) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly instead of spinning.
    retryTimer.expires_after(std::chrono::milliseconds(100));
    retryTimer.async_wait([this](const error_code& e) {
      if (!e) acceptNext();
    });
    return;
  }
  // At the limit a newcomer is kept only when makeRoom closed an older connection; otherwise its
  // socket is closed at once.
  if (openConnections >= options.maxConnections && !makeRoom()) {
    error_code ignored;
    socket.close(ignored);
  } else {
    std::unique_ptr<Evaluator> evaluator;
    // A factory that throws or returns null leaves the socket unmoved and uncounted; it closes
    // when destroyed at the end of this call.
    try {
      evaluator = factory();
    } catch (...) {
    }
    if (evaluator) {
      ++openConnections;
      auto connection = std::make_shared<Connection>(this, std::move(socket), std::move(evaluator));
      connection->age = byAge.insert(byAge.end(), connection);
      connection->readNext();
    }
  }
  // Accepting goes on after every outcome except an accept error, which hands the restart to the
  // retry timer.
  acceptNext();
}

// Peers that connect and never complete a request would otherwise keep every place, however
// often each is closed, and shut genuine clients out.
bool Server::Impl::makeRoom() {
  // Walks from the oldest, skipping expired or closed entries, connections no longer reading, and
  // those whose evaluator keeps its place; an evaluator that throws keeps it.
  for (auto it = byAge.begin(); it != byAge.end(); ++it) {
    auto c = it->lock();
    if (!c || c->closed || !c->reading) continue;
    bool keeps = true;
    try {
      keeps = c->evaluator->keepsPlace();
    } catch (...) {
    }
    if (keeps) continue;
    // finish erases this entry from byAge, and the immediate return keeps the loop from advancing
    // the erased iterator.
    c->finish();
    return true;
  }
  return false;
}

Server::Server(Options options, EvaluatorFactory factory)
    : impl_(std::make_shared<Impl>(options, std::move(factory))) {}

Server::~Server() {
  // Releasing the work guard and stopping the context make run return, and the thread is joined
  // before impl_ is released.
  impl_->work.reset();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Server::start() { impl_->enqueue(&Impl::startLocked); }

void Server::stop() { impl_->enqueue(&Impl::stopLocked); }

std::uint16_t Server::listeningPort(std::chrono::milliseconds limit) const {
  std::unique_lock g(impl_->mutex);
  // Only steps posted before this call are waited for; on timeout the current port is returned
  // anyway.
  const std::uint64_t target = impl_->requested;
  impl_->changed.wait_for(g, limit, [&] { return impl_->done >= target; });
  return impl_->boundPort;
}

}  // namespace platform::loopback_server
