#include "drover/src/hook_server.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <variant>
#include <vector>

#include "drover/src/asio.h"
#include "drover/src/log.h"
#include "drover/src/runtime.h"
#include "platform/text.h"
#include "platform/unix_socket.h"
#include "platform/json_full.h"

namespace vireo_drover {

namespace {

constexpr std::string_view kTarget = "vireo_drover::hook_server";
constexpr std::size_t kReadChunk = 8192;
// A longer line ends its connection, so that one peer cannot grow our memory without bound.
constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

using Protocol = asio::generic::stream_protocol;
using Socket = Protocol::socket;
using Acceptor = asio::basic_socket_acceptor<Protocol>;
template <class T>
using awaitable = asio::awaitable<T>;

using Kind = HeldKind;

enum class Outcome { waiting, answered, replaced, timed_out, hung_up };

}  // namespace

// One held request: its key, the record it shows, and how its wait ended.
struct Waiter {
  Kind kind = Kind::question;
  std::uint64_t generation = 0;
  std::string key;
  std::string session_id;
  std::variant<PendingQuestion, PendingPermission, PendingPlan> record;
  SessionPhase waiting_phase = SessionPhase::waiting_input;
  std::function<void()> wake;  // interrupts the wait on the request's own connection

  // The first ending wins; false when the wait had already ended.
  bool finish(Outcome how, Json answer = nullptr) {
    std::lock_guard lock(mutex_);
    if (outcome_ != Outcome::waiting) return false;
    outcome_ = how;
    value_ = std::move(answer);
    return true;
  }
  Outcome outcome() const {
    std::lock_guard lock(mutex_);
    return outcome_;
  }
  Json take_value() {
    std::lock_guard lock(mutex_);
    return std::move(value_);
  }

 private:
  mutable std::mutex mutex_;
  Outcome outcome_ = Outcome::waiting;
  Json value_;
};

// The three key maps and, per session, the requests that wait in it (oldest first).
// The mutex is held only for one insertion, removal or look-up, never across a wait
// and never while calling the store (the store may call back into it, not the reverse).
struct HookServer::Held {
  std::mutex mutex;
  std::array<std::unordered_map<std::string, std::shared_ptr<Waiter>>, 3> by_key;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Waiter>>> by_session;
  std::uint64_t next_generation = 1;

  // The latest request of the session that still waits, of one kind or of any.
  std::shared_ptr<Waiter> latestWaiting(const std::string& session_id, std::optional<Kind> kind) {
    auto it = by_session.find(session_id);
    if (it == by_session.end()) return nullptr;
    for (auto w = it->second.rbegin(); w != it->second.rend(); ++w) {
      if ((!kind || (*w)->kind == *kind) && (*w)->outcome() == Outcome::waiting) return *w;
    }
    return nullptr;
  }
};

struct HookServer::Listeners {
  explicit Listeners(asio::io_context& io) : unix_acceptor(io), tcp_acceptor(io) {}
  Acceptor unix_acceptor;
  Acceptor tcp_acceptor;
};

struct HookServer::Connection {
  explicit Connection(Socket s) : socket(std::move(s)) {}
  Socket socket;
  std::array<char, kReadChunk> chunk{};
  std::string buffer;                 // bytes read; those from `start` on are not yet taken as lines
  std::size_t start = 0;
  bool eof = false;                   // nothing more will be read
  std::string read_error;
  const Waiter* watching = nullptr;   // the held request whose wait a cancel may interrupt

  std::size_t pending() const { return buffer.size() - start; }
  // Marks bytes up to `end` as taken; the buffer is compacted only once most of it is taken,
  // so many short lines cost no repeated moves.
  void consume(std::size_t end) {
    start = end;
    if (start == buffer.size()) {
      buffer.clear();
      start = 0;
    } else if (start > kReadChunk && start > buffer.size() / 2) {
      buffer.erase(0, start);
      start = 0;
    }
  }
};

struct HookServerAccess {
  using Server = std::shared_ptr<HookServer>;
  using Conn = std::shared_ptr<HookServer::Connection>;

  enum class LineEnd { line, end, error, too_long };

  static awaitable<LineEnd> read_line(HookServer::Connection& c, std::string& line) {
    std::size_t scanned = c.start;
    for (;;) {
      auto nl = c.buffer.find('\n', scanned);
      if (nl != std::string::npos) {
        if (nl - c.start > kMaxLineBytes) co_return LineEnd::too_long;
        line.assign(c.buffer, c.start, nl + 1 - c.start);
        c.consume(nl + 1);
        co_return LineEnd::line;
      }
      scanned = c.buffer.size();
      if (c.pending() > kMaxLineBytes) co_return LineEnd::too_long;
      if (c.eof) {
        if (!c.read_error.empty()) co_return LineEnd::error;
        if (c.pending() == 0) co_return LineEnd::end;
        line.assign(c.buffer, c.start);
        c.consume(c.buffer.size());
        co_return LineEnd::line;
      }
      error_code ec;
      std::size_t n =
          co_await c.socket.async_read_some(asio::buffer(c.chunk), asio::redirect_error(asio::use_awaitable, ec));
      c.buffer.append(c.chunk.data(), n);
      if (ec) {
        c.eof = true;
        if (ec != asio::error::eof) c.read_error = ec.message();
      }
    }
  }

  static awaitable<error_code> write_line(HookServer::Connection& c, const Json& value) {
    std::string text = platform::json::compact(value);
    text.push_back('\n');
    error_code ec;
    co_await asio::async_write(c.socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  static awaitable<void> handle(Server server, Conn c) {
    bool first = true;
    for (;;) {
      std::string line;
      LineEnd end = co_await read_line(*c, line);
      if (end == LineEnd::end) break;
      if (end == LineEnd::error) {
        log::warn(kTarget, "hook read error: " + c->read_error);
        break;
      }
      if (end == LineEnd::too_long) {
        log::warn(kTarget, "hook read error: line longer than 16 MiB");
        break;
      }
      if (!platform::text::isValidUtf8(line)) {
        log::warn(kTarget, "hook read error: stream did not contain valid UTF-8");
        break;
      }
      std::string text = platform::text::trim(line);
      if (text.empty()) continue;
      auto parsed = platform::json::parseOrError(text);
      if (!parsed) {
        log::warn(kTarget, "hook JSON parse error: " + parsed.error());
        if (first) break;
        continue;
      }
      // A peer that does not open with a JSON object is not a bridge (an HTTP request, say).
      if (first && !parsed->is_object()) {
        log::warn(kTarget, "hook connection closed: first line is not a JSON object");
        break;
      }
      first = false;
      error_code ec = co_await process(server, c, *parsed);
      if (ec) {
        log::warn(kTarget, "hook process error: " + ec.message());
        break;
      }
    }
    error_code ignored;
    c->socket.shutdown(asio::socket_base::shutdown_both, ignored);
    c->socket.close(ignored);
  }

  // Built outside the coroutine: g++ 12 rejects a braced JSON literal inside one.
  static Json allowReply() { return Json{{"decision", "allow"}}; }

  static awaitable<error_code> process(Server server, Conn c, const Json& payload) {
    const EventDecision d = decide_event(payload);
    apply_event(server->store_, payload, d);
    if (d.effect == EventDecision::Effect::allow_question) {
      error_code ec = co_await write_line(*c, allowReply());
      if (ec) co_return ec;
      flag_question(server->store_, d.session_id, d.tool_use_id);
    } else if (d.effect == EventDecision::Effect::hold) {
      co_return co_await block(server, c, d, payload);
    }
    co_return error_code{};
  }

  static std::shared_ptr<Waiter> makeWaiter(const EventDecision& d, const Json& payload) {
    auto w = std::make_shared<Waiter>();
    w->kind = d.kind;
    w->session_id = d.session_id;
    w->key = held_key(d.kind, d);
    switch (d.kind) {
      case Kind::question:
        w->record = extract_pending_question(payload);
        w->waiting_phase = SessionPhase::waiting_input;
        break;
      case Kind::permission:
        w->record = extract_pending_permission(payload);
        w->waiting_phase = SessionPhase::waiting_approval;
        break;
      case Kind::plan:
        w->record = extract_pending_plan(payload);
        w->waiting_phase = SessionPhase::waiting_approval;
        break;
    }
    return w;
  }

  // Shows the latest request of this kind that still waits in the session, or none.
  static void refreshPending(HookServer& server, const std::string& sid, Kind kind) {
    server.store_.modify(sid, [&](SessionState& s) {
      std::shared_ptr<Waiter> shown;
      {
        std::lock_guard lock(server.held_->mutex);
        shown = server.held_->latestWaiting(sid, kind);
      }
      switch (kind) {
        case Kind::question:
          s.pending_question = shown ? std::optional(std::get<PendingQuestion>(shown->record)) : std::nullopt;
          break;
        case Kind::permission:
          s.pending_permission = shown ? std::optional(std::get<PendingPermission>(shown->record)) : std::nullopt;
          break;
        case Kind::plan:
          s.pending_plan = shown ? std::optional(std::get<PendingPlan>(shown->record)) : std::nullopt;
          break;
      }
    });
  }

  // Back to processing, unless another request still waits in the session.
  static void refreshPhase(HookServer& server, const std::string& sid) {
    server.store_.modify(sid, [&](SessionState& s) {
      std::shared_ptr<Waiter> still;
      {
        std::lock_guard lock(server.held_->mutex);
        still = server.held_->latestWaiting(sid, std::nullopt);
      }
      s.phase = still ? still->waiting_phase : SessionPhase::processing;
    });
  }

  static awaitable<error_code> block(Server server, Conn c, const EventDecision& d, const Json& payload) {
    const Kind kind = d.kind;
    const std::string& sid = d.session_id;
    auto w = makeWaiter(d, payload);
    auto strand = c->socket.get_executor();
    const Waiter* self = w.get();
    w->wake = [c, strand, self] {
      asio::post(strand, [c, self] {
        if (c->watching != self) return;
        error_code ignored;
        c->socket.cancel(ignored);
      });
    };

    // The entry goes in before the session shows the request, so that an answer given
    // as soon as the host sees it finds someone waiting.
    std::shared_ptr<Waiter> replaced;
    {
      HookServer::Held& held = *server->held_;
      std::lock_guard lock(held.mutex);
      w->generation = held.next_generation++;
      auto& slot = held.by_key[static_cast<std::size_t>(kind)][w->key];
      replaced = std::exchange(slot, w);
      held.by_session[sid].push_back(w);
    }
    if (replaced && replaced->finish(Outcome::replaced)) replaced->wake();

    SessionStore& store = server->store_;
    std::visit(
        [&](const auto& record) {
          using R = std::decay_t<decltype(record)>;
          if constexpr (std::is_same_v<R, PendingQuestion>) store.set_pending_question(sid, record);
          else if constexpr (std::is_same_v<R, PendingPermission>) store.set_pending_permission(sid, record);
          else store.set_pending_plan(sid, record);
        },
        w->record);
    store.set_phase(sid, w->waiting_phase);

    // Wait for an answer, a newer request under the key, the limit, or the bridge going away.
    // The read that watches for a hang-up keeps whatever the bridge sends meanwhile.
    asio::steady_timer timer(strand);
    timer.expires_after(server->options_.hold_limit);
    timer.async_wait([c, w](error_code ec) {
      if (ec || !w->finish(Outcome::timed_out)) return;
      if (c->watching != w.get()) return;
      error_code ignored;
      c->socket.cancel(ignored);
    });
    c->watching = self;
    while (w->outcome() == Outcome::waiting) {
      if (c->eof || c->pending() > kMaxLineBytes) {
        w->finish(Outcome::hung_up);
        break;
      }
      error_code ec;
      std::size_t n =
          co_await c->socket.async_read_some(asio::buffer(c->chunk), asio::redirect_error(asio::use_awaitable, ec));
      c->buffer.append(c->chunk.data(), n);
      if (ec == asio::error::operation_aborted) continue;
      if (ec) {
        c->eof = true;
        if (ec != asio::error::eof) c->read_error = ec.message();
      }
    }
    c->watching = nullptr;
    timer.cancel();

    {
      HookServer::Held& held = *server->held_;
      std::lock_guard lock(held.mutex);
      auto& map = held.by_key[static_cast<std::size_t>(kind)];
      if (auto it = map.find(w->key); it != map.end() && it->second->generation == w->generation) map.erase(it);
      if (auto it = held.by_session.find(sid); it != held.by_session.end()) {
        std::erase(it->second, w);
        if (it->second.empty()) held.by_session.erase(it);
      }
    }
    refreshPending(*server, sid, kind);

    const Outcome outcome = w->outcome();
    if (outcome == Outcome::answered) {
      error_code ec = co_await write_line(*c, w->take_value());
      refreshPhase(*server, sid);
      co_return ec;
    }
    if (outcome == Outcome::timed_out || outcome == Outcome::replaced) logTimeout(kind, sid);
    refreshPhase(*server, sid);
    co_return error_code{};
  }

  static void logTimeout(Kind kind, const std::string& sid) {
    static constexpr std::array<std::string_view, 3> kTexts = {
        "question timed out for session ", "permission timed out for session ", "plan approval timed out for session "};
    log::warn(kTarget, std::string(kTexts[static_cast<std::size_t>(kind)]) + sid);
  }

  static bool resolve(HookServer& server, Kind kind, std::string_view key, Json value) {
    std::shared_ptr<Waiter> w;
    bool delivered = false;
    {
      std::lock_guard lock(server.held_->mutex);
      auto& map = server.held_->by_key[static_cast<std::size_t>(kind)];
      auto it = map.find(std::string(key));
      if (it == map.end()) return false;
      w = std::move(it->second);
      map.erase(it);
      delivered = w->finish(Outcome::answered, std::move(value));
    }
    if (delivered) w->wake();
    return delivered;
  }

  static awaitable<void> accept_loop(Server server, Acceptor& acceptor, bool unixListener) {
    auto& io = server->runtime_.io();
    for (;;) {
      error_code ec;
      Socket socket =
          co_await acceptor.async_accept(asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        log::error(kTarget, std::string(unixListener ? "unix accept error: " : "tcp accept error: ") + ec.message());
        asio::steady_timer pause(io);
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (unixListener) {
        auto uid = platform::peerUid(socket.native_handle());
        if (!uid || *uid != ::geteuid()) {
          log::warn(kTarget, "unix peer refused: another user");
          error_code ignored;
          socket.close(ignored);
          continue;
        }
      }
      auto c = std::make_shared<HookServer::Connection>(std::move(socket));
      auto executor = c->socket.get_executor();
      asio::co_spawn(executor, handle(server, std::move(c)), asio::detached);
    }
  }
};

HookServer::HookServer(Runtime& runtime, SessionStore store, std::string socket_path, std::uint16_t port,
                       HookServerOptions options)
    : runtime_(runtime),
      store_(std::move(store)),
      socket_path_(std::move(socket_path)),
      port_(port),
      options_(options),
      listeners_(std::make_unique<Listeners>(runtime.io())),
      held_(std::make_unique<Held>()) {}

HookServer::~HookServer() = default;

std::shared_ptr<HookServer> HookServer::create(Runtime& runtime, SessionStore store, std::string socket_path,
                                               std::uint16_t port, HookServerOptions options) {
  return std::shared_ptr<HookServer>(new HookServer(runtime, std::move(store), std::move(socket_path), port, options));
}

namespace {

std::string sysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Removes a leftover socket of ours at path; anything else there stops the start.
std::expected<void, std::string> clearSocketPath(asio::io_context& io, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(sysError(("cannot inspect " + path).c_str()));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected("refusing to replace " + path + ": not a socket owned by this user");
  asio::local::stream_protocol::socket probe(io);
  error_code ec;
  probe.connect(asio::local::stream_protocol::endpoint(path), ec);
  if (!ec) return std::unexpected("Unix socket already in use: " + path);
  ::unlink(path.c_str());
  return {};
}

}  // namespace

std::expected<void, std::string> HookServer::start() {
  try {
    asio::io_context& io = runtime_.io();
    if (auto cleared = clearSocketPath(io, socket_path_); !cleared) return cleared;

    error_code ec;
    Acceptor& ua = listeners_->unix_acceptor;
    Protocol::endpoint unixEndpoint{asio::local::stream_protocol::endpoint(socket_path_)};
    ua.open(unixEndpoint.protocol(), ec);
    if (ec) return std::unexpected(ec.message());
    {
      // The file is born 0600: no moment in which another user could connect.
      const mode_t old = ::umask(0177);
      ua.bind(unixEndpoint, ec);
      ::umask(old);
    }
    if (ec) return std::unexpected(ec.message());
    struct stat st {};
    if (::chmod(socket_path_.c_str(), 0600) != 0) return std::unexpected(sysError("cannot set socket mode"));
    if (::lstat(socket_path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != 0600)
      return std::unexpected("cannot set socket mode: " + socket_path_);
    ua.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());

    Acceptor& ta = listeners_->tcp_acceptor;
    Protocol::endpoint tcpEndpoint{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_)};
    ta.open(tcpEndpoint.protocol(), ec);
    if (ec) return std::unexpected(ec.message());
    ta.set_option(asio::socket_base::reuse_address(true), ec);
    ta.bind(tcpEndpoint, ec);
    if (ec) return std::unexpected(ec.message());
    ta.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    Protocol::endpoint local = ta.local_endpoint(ec);
    if (ec) return std::unexpected(ec.message());
    sockaddr_in sin{};
    std::memcpy(&sin, local.data(), std::min<std::size_t>(sizeof(sin), local.size()));
    bound_port_ = ntohs(sin.sin_port);

    auto self = shared_from_this();
    asio::co_spawn(io, HookServerAccess::accept_loop(self, ua, true), asio::detached);
    log::info(kTarget, "HookServer listening on unix socket " + socket_path_);
    asio::co_spawn(io, HookServerAccess::accept_loop(self, ta, false), asio::detached);
    log::info(kTarget, "HookServer listening on 127.0.0.1:" + std::to_string(bound_port_));
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool HookServer::resolve_question(std::string_view key, Json value) {
  return HookServerAccess::resolve(*this, Kind::question, key, std::move(value));
}
bool HookServer::resolve_permission(std::string_view key, Json value) {
  return HookServerAccess::resolve(*this, Kind::permission, key, std::move(value));
}
bool HookServer::resolve_plan(std::string_view key, Json value) {
  return HookServerAccess::resolve(*this, Kind::plan, key, std::move(value));
}

}  // namespace vireo_drover
