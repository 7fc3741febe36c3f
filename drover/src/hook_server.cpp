#include "drover/src/hook_server.h"

#include <array>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <limits>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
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

constexpr std::string_view kServerTarget = "vireo_drover::hook_server";
constexpr std::size_t kReadChunk = 8192;
// A longer line ends its connection. This bounds only what one line holds while it is read;
// what lines leave behind is bounded by the session store (a budget per text, a cap on records).
constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
// Buffer bytes per connection left out of the bound across connections.
constexpr std::size_t kUncountedBytes = std::size_t{16} << 10;
// Lines already read are handled together, one snapshot for all, for at most this long.
constexpr auto kBatchTime = std::chrono::milliseconds(2);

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

// Per listener, the connections open now and, least recently active first, those that may be
// closed to make room for a newcomer (every one but those holding a request). Each listener has
// its own budget of buffered bytes, so that loopback peers (any local user) cannot spend the one
// of the owner's bridges.
struct ListenerLoad {
  std::mutex mutex;
  std::list<std::weak_ptr<HookServer::Connection>> idle;
  std::list<std::weak_ptr<HookServer::Connection>> members;  // every open connection
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> buffered{0};
  bool evicting = false;  // accept loop only: logs the first eviction of a run

  std::shared_ptr<HookServer::Connection> takeIdlest();
  // Closes connections holding the most counted bytes until the total is within limit; true
  // when `asking` is among them.
  bool shedLargest(std::size_t limit, const HookServer::Connection* asking);
};

struct HookServer::Listeners {
  explicit Listeners(asio::io_context& io) : unix_acceptor(io), tcp_acceptor(io) {}
  Acceptor unix_acceptor;
  Acceptor tcp_acceptor;
  ListenerLoad unix_load;
  ListenerLoad tcp_load;
};

struct HookServer::Connection {
  Connection(Socket s, ListenerLoad& load, bool over_tcp)
      : socket(std::move(s)), deadline(socket.get_executor()), tcp(over_tcp), load_(load) {
    load_.open.fetch_add(1);
  }
  ~Connection() {
    delist();
    {
      std::lock_guard lock(load_.mutex);
      if (member_) load_.members.erase(membership_);
    }
    load_.buffered.fetch_sub(accounted_.exchange(0));
    load_.open.fetch_sub(1);
  }
  // Counts the connection among those whose buffers the listener's budget covers.
  void join(const std::shared_ptr<Connection>& self) {
    std::lock_guard lock(load_.mutex);
    load_.members.push_back(self);
    membership_ = std::prev(load_.members.end());
    member_ = true;
  }
  // Puts the connection last in the listener's eviction order (most recently active).
  void enlist(const std::shared_ptr<Connection>& self) {
    std::lock_guard lock(load_.mutex);
    if (listed_) load_.idle.erase(slot_);
    load_.idle.push_back(self);
    slot_ = std::prev(load_.idle.end());
    listed_ = true;
  }
  void touch() {
    std::lock_guard lock(load_.mutex);
    if (listed_) load_.idle.splice(load_.idle.end(), load_.idle, slot_);
  }
  // Out of the eviction order for good (the connection ends) or while it holds a request.
  void delist() {
    std::lock_guard lock(load_.mutex);
    if (listed_) load_.idle.erase(slot_);
    listed_ = false;
  }

  Socket socket;
  asio::steady_timer deadline;        // bounds the wait for a line while nothing is held
  std::uint64_t deadline_generation = 0;
  bool deadline_passed = false;
  std::array<char, kReadChunk> chunk{};
  std::string buffer;                 // bytes read; those from `start` on are not yet taken as lines
  std::size_t start = 0;
  bool eof = false;                   // nothing more will be read
  bool close_now = false;             // a held request ended unanswered: end the hook at once
  std::string read_error;
  const Waiter* watching = nullptr;   // the held request whose wait a cancel may interrupt
  const bool tcp;                     // accepted on the loopback port, whose peers are not checked
  bool holding = false;               // a request of this connection is held
  bool evicted = false;               // closed to make room for a newcomer
  std::atomic<bool> shed{false};      // closed to bring the listener's buffered bytes within budget

  std::size_t pending() const { return buffer.size() - start; }
  // Marks bytes up to `end` as taken; the buffer is compacted only once most of it is taken,
  // so many short lines cost no repeated moves.
  void consume(std::size_t end) {
    start = end;
    if (start == buffer.size()) {
      // A buffer that grew for a long line gives its memory back.
      if (buffer.capacity() > 4 * kReadChunk) std::string().swap(buffer);
      else buffer.clear();
      start = 0;
    } else if (start > kReadChunk && start > buffer.size() / 2) {
      buffer.erase(0, start);
      start = 0;
    }
    account(std::numeric_limits<std::size_t>::max());
  }
  // Brings the listener's count up to this buffer's memory beyond a small allowance (so that a
  // bridge's ordinary line is never refused). Past the budget the connections holding the most
  // are closed, whoever they are; false when this one is among them.
  bool account(std::size_t limit) {
    // A connection being closed counts nothing: its buffer goes with it.
    const std::size_t now =
        shed || buffer.capacity() <= kUncountedBytes ? 0 : buffer.capacity() - kUncountedBytes;
    const std::size_t before = accounted_.exchange(now);
    std::size_t total;
    if (now >= before) total = load_.buffered.fetch_add(now - before) + (now - before);
    else total = load_.buffered.fetch_sub(before - now) - (before - now);
    if (total > limit && load_.shedLargest(limit, this)) return false;
    return !shed;
  }

 private:
  ListenerLoad& load_;
  std::atomic<std::size_t> accounted_{0};
  // Guarded by load_.mutex.
  std::list<std::weak_ptr<Connection>>::iterator slot_;
  bool listed_ = false;
  std::list<std::weak_ptr<Connection>>::iterator membership_;
  bool member_ = false;
  friend struct ListenerLoad;
};

bool ListenerLoad::shedLargest(std::size_t limit, const HookServer::Connection* asking) {
  std::vector<std::shared_ptr<HookServer::Connection>> seen;  // released outside the lock
  std::vector<std::shared_ptr<HookServer::Connection>> closing;
  bool self = false;
  {
    std::lock_guard lock(mutex);
    while (buffered.load() > limit) {
      std::shared_ptr<HookServer::Connection> largest;
      std::size_t most = 0;
      for (const auto& m : members) {
        auto c = m.lock();
        if (c && !c->shed && c->accounted_.load() > most) {
          most = c->accounted_.load();
          largest = c;
        }
        seen.push_back(std::move(c));
      }
      if (!largest) break;
      largest->shed = true;
      buffered.fetch_sub(largest->accounted_.exchange(0));
      if (largest.get() == asking) self = true;
      else closing.push_back(std::move(largest));
    }
  }
  for (auto& c : closing) {
    // Its own strand ends it: a read in progress is cancelled, a later one never starts.
    asio::post(c->socket.get_executor(), [c] {
      error_code ignored;
      c->socket.cancel(ignored);
    });
  }
  return self;
}

// The listed connection that has been idle longest and has no bytes waiting to be read, taken
// out of the order; none when every connection holds a request or is being read.
std::shared_ptr<HookServer::Connection> ListenerLoad::takeIdlest() {
  std::lock_guard lock(mutex);
  for (std::size_t looked = 0, n = idle.size(); looked < n; ++looked) {
    auto it = idle.begin();
    auto c = it->lock();
    int waiting = 0;
    // A connection listed here has not closed its socket yet (it delists first).
    if (!c || (::ioctl(c->socket.native_handle(), FIONREAD, &waiting) == 0 && waiting > 0)) {
      idle.splice(idle.end(), idle, it);
      continue;
    }
    idle.erase(it);
    c->listed_ = false;
    return c;
  }
  return nullptr;
}

// Words quoted from a peer's line go into log records cut to this many bytes.
constexpr std::size_t kLogQuoteBytes = 200;

std::string clipForLog(std::string_view text) {
  if (text.size() <= kLogQuoteBytes) return std::string(text);
  std::size_t cut = kLogQuoteBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return std::string(text.substr(0, cut)) + "...";
}

struct HookServerAccess {
  using Server = std::shared_ptr<HookServer>;
  using Conn = std::shared_ptr<HookServer::Connection>;

  enum class LineEnd { line, end, error, too_long, over_budget, timed_out, evicted };

  // Ends the wait of read_line when its time is up; disarmed when the read returns.
  struct Deadline {
    Deadline(const Conn& c, std::chrono::milliseconds limit) : conn(c) {
      const std::uint64_t generation = ++conn->deadline_generation;
      conn->deadline_passed = false;
      conn->deadline.expires_after(limit);
      conn->deadline.async_wait([c = conn, generation](error_code ec) {
        if (ec || c->deadline_generation != generation) return;
        c->deadline_passed = true;
        error_code ignored;
        c->socket.cancel(ignored);
      });
    }
    ~Deadline() {
      ++conn->deadline_generation;
      conn->deadline.cancel();
    }
    Conn conn;
  };

  static awaitable<LineEnd> read_line(HookServer& server, const Conn& conn, std::string& line,
                                      std::chrono::milliseconds limit) {
    HookServer::Connection& c = *conn;
    Deadline deadline(conn, limit);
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
      // A deadline that passed, or an eviction that came, while no read was pending cancelled nothing.
      if (c.evicted) co_return LineEnd::evicted;
      if (c.shed) co_return LineEnd::over_budget;
      if (c.deadline_passed) co_return LineEnd::timed_out;
      error_code ec;
      std::size_t n =
          co_await c.socket.async_read_some(asio::buffer(c.chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (n > 0) c.touch();
      c.buffer.append(c.chunk.data(), n);
      if (!c.account(server.options_.max_buffered_bytes)) co_return LineEnd::over_budget;
      if (ec == asio::error::operation_aborted && c.evicted) co_return LineEnd::evicted;
      if (ec == asio::error::operation_aborted && c.deadline_passed) co_return LineEnd::timed_out;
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

  // The next complete line already read, taken without waiting; false when there is none.
  static bool bufferedLine(HookServer::Connection& c, std::string& line) {
    auto nl = c.buffer.find('\n', c.start);
    if (nl == std::string::npos || nl - c.start > kMaxLineBytes) return false;
    line.assign(c.buffer, c.start, nl + 1 - c.start);
    c.consume(nl + 1);
    return true;
  }

  enum class Step { next, close, wait };

  // Handles one line up to its first wait: checks and parses it, decides the event and makes its
  // store changes. `wait` leaves the rest (a reply, a held request) in payload and decision.
  static Step take(HookServer& server, HookServer::Connection& c, const std::string& line, bool& first, Json& payload,
                   EventDecision& decision) {
    if (!platform::text::isValidUtf8(line)) {
      log::warn(kServerTarget, "hook read error: stream did not contain valid UTF-8");
      return Step::close;
    }
    std::string text = platform::text::trim(line);
    if (text.empty()) return Step::next;
    auto parsed = platform::json::parseOrError(text);
    if (!parsed) {
      log::warn(kServerTarget, "hook JSON parse error: " + clipForLog(parsed.error()));
      return first ? Step::close : Step::next;
    }
    // A peer that does not open with a JSON object is not a bridge (an HTTP request, say).
    if (first && !parsed->is_object()) {
      log::warn(kServerTarget, "hook connection closed: first line is not a JSON object");
      return Step::close;
    }
    first = false;
    payload = std::move(*parsed);
    decision = decide_event(payload);
    if (c.tcp) restrictForTcp(server, decision);
    apply_event(server.store_, payload, decision);
    using Effect = EventDecision::Effect;
    return decision.effect == Effect::allow_question || decision.effect == Effect::hold ? Step::wait : Step::next;
  }

  // Anyone on this machine can reach the loopback port, and drover-bridge never waits for an
  // answer there: such an event is never held, and never ends a session whose request is held.
  static void restrictForTcp(HookServer& server, EventDecision& d) {
    using Effect = EventDecision::Effect;
    if (d.effect == Effect::hold) {
      d.effect = Effect::none;
    } else if (d.effect == Effect::remove) {
      std::lock_guard lock(server.held_->mutex);
      if (server.held_->latestWaiting(d.session_id, std::nullopt)) d.effect = Effect::none;
    }
  }

  static awaitable<void> handle(Server server, Conn c) {
    bool first = true;
    for (;;) {
      std::string line;
      const auto limit = first ? server->options_.first_line_limit : server->options_.idle_limit;
      LineEnd end = co_await read_line(*server, c, line, limit);
      if (end == LineEnd::end || end == LineEnd::evicted) break;
      if (end == LineEnd::timed_out) {
        log::warn(kServerTarget, first ? "hook connection closed: no line within the time limit"
                                 : "hook connection closed: idle past the time limit");
        break;
      }
      if (end == LineEnd::over_budget) {
        log::warn(kServerTarget, "hook connection closed: too many bytes waiting across connections");
        break;
      }
      if (end == LineEnd::error) {
        log::warn(kServerTarget, "hook read error: " + c->read_error);
        break;
      }
      if (end == LineEnd::too_long) {
        log::warn(kServerTarget, "hook read error: line longer than 16 MiB");
        break;
      }
      // This line and the complete ones already read behind it go as one batch of store changes,
      // one snapshot, for a short while at most; a line that waits for a write ends the batch.
      Step step = Step::next;
      Json payload;
      EventDecision decision;
      {
        SessionStore::Batch batch(server->store_);
        const auto until = std::chrono::steady_clock::now() + kBatchTime;
        for (;;) {
          step = take(*server, *c, line, first, payload, decision);
          if (step != Step::next || std::chrono::steady_clock::now() >= until || !bufferedLine(*c, line)) break;
        }
      }
      if (step == Step::close) break;
      if (step == Step::wait) {
        error_code ec = co_await finish(server, c, payload, decision);
        if (ec) {
          log::warn(kServerTarget, "hook process error: " + ec.message());
          break;
        }
        if (c->close_now) break;
      }
    }
    c->delist();
    error_code ignored;
    c->socket.shutdown(asio::socket_base::shutdown_both, ignored);
    c->socket.close(ignored);
  }

  // Built outside the coroutine: g++ 12 rejects a braced JSON literal inside one.
  static Json allowReply() { return Json{{"decision", "allow"}}; }

  // The part of an event that waits: the immediate reply, or the held request.
  static awaitable<error_code> finish(Server server, Conn c, const Json& payload, const EventDecision& d) {
    if (d.effect == EventDecision::Effect::allow_question) {
      error_code ec = co_await write_line(*c, allowReply());
      if (ec) co_return ec;
      {
        SessionStore::Batch batch(server->store_);
        flag_question(server->store_, d.session_id, d.tool_use_id);
      }
      co_return error_code{};
    }
    co_return co_await block(server, c, d, payload);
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

    // A connection that holds a request is never closed to make room for others.
    c->holding = true;
    c->delist();
    SessionStore& store = server->store_;
    {
      SessionStore::Batch batch(store);
      // New sessions from other peers may have pushed this one out of a full table since its
      // event was recorded; once it shows the request it stays.
      if (!store.get(sid)) record_session(store, payload, d);
      std::visit(
          [&](const auto& record) {
            using R = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<R, PendingQuestion>) store.set_pending_question(sid, record);
            else if constexpr (std::is_same_v<R, PendingPermission>) store.set_pending_permission(sid, record);
            else store.set_pending_plan(sid, record);
          },
          w->record);
      store.set_phase(sid, w->waiting_phase);
    }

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
      std::size_t n = 0;
      if (!c->shed)
        n = co_await c->socket.async_read_some(asio::buffer(c->chunk), asio::redirect_error(asio::use_awaitable, ec));
      c->buffer.append(c->chunk.data(), n);
      if (!c->account(server->options_.max_buffered_bytes)) {
        // Too much waiting across connections: this peer's further lines are not wanted.
        c->eof = true;
        c->read_error = "too many bytes waiting across connections";
        w->finish(Outcome::hung_up);
        break;
      }
      if (ec == asio::error::operation_aborted) continue;
      if (ec) {
        c->eof = true;
        if (ec != asio::error::eof) c->read_error = ec.message();
      }
    }
    c->watching = nullptr;
    timer.cancel();
    c->holding = false;
    if (!c->eof) c->enlist(c);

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
    const Outcome outcome = w->outcome();
    if (outcome == Outcome::answered) {
      refreshPending(*server, sid, kind);
      error_code ec = co_await write_line(*c, w->take_value());
      refreshPhase(*server, sid);
      co_return ec;
    }
    if (outcome == Outcome::timed_out || outcome == Outcome::replaced) {
      logTimeout(kind, sid);
      // Closing, with nothing written, ends the hook at once; the agent then asks its user as usual
      // instead of waiting for its own hook time-out.
      c->close_now = true;
    }
    {
      SessionStore::Batch batch(server->store_);
      refreshPending(*server, sid, kind);
      refreshPhase(*server, sid);
    }
    co_return error_code{};
  }

  static void logTimeout(Kind kind, const std::string& sid) {
    static constexpr std::array<std::string_view, 3> kTexts = {
        "question timed out for session ", "permission timed out for session ", "plan approval timed out for session "};
    log::warn(kServerTarget, std::string(kTexts[static_cast<std::size_t>(kind)]) + sid);
  }

  static bool resolve(HookServer& server, Kind kind, std::string_view key, Json value) {
    std::shared_ptr<Waiter> w;
    bool delivered = false;
    {
      std::lock_guard lock(server.held_->mutex);
      auto& map = server.held_->by_key[static_cast<std::size_t>(kind)];
      // Keys are kept fitted to the id budget (the host may pass one it had whole).
      auto it = map.find(fit_id(key));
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
        log::error(kServerTarget, std::string(unixListener ? "unix accept error: " : "tcp accept error: ") + ec.message());
        asio::steady_timer pause(io);
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (unixListener) {
        auto uid = platform::peerUid(socket.native_handle());
        if (!uid || *uid != ::geteuid()) {
          log::warn(kServerTarget, "unix peer refused: another user");
          error_code ignored;
          socket.close(ignored);
          continue;
        }
      }
      HookServer::Listeners& listeners = *server->listeners_;
      ListenerLoad& load = unixListener ? listeners.unix_load : listeners.tcp_load;
      // A newcomer is always served: past the cap, the connection idle longest makes room.
      if (load.open.load() >= server->options_.max_connections) {
        if (auto idlest = load.takeIdlest()) {
          if (!std::exchange(load.evicting, true))
            log::warn(kServerTarget, std::string(unixListener ? "unix" : "tcp") +
                                   " connections at the limit: closing those idle longest");
          auto strand = idlest->socket.get_executor();
          asio::post(strand, [idlest] {
            if (idlest->holding) return;  // it began to hold meanwhile; enlisted again afterwards
            idlest->evicted = true;
            error_code ignored;
            idlest->socket.cancel(ignored);
          });
        }
      } else {
        load.evicting = false;
      }
      auto c = std::make_shared<HookServer::Connection>(std::move(socket), load, !unixListener);
      c->join(c);
      c->enlist(c);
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

// Binds the acceptor at path with the socket file born 0600: it is bound inside a fresh 0700
// folder beside path, given its mode there and renamed into place, so no other user can ever
// connect and no process-wide state (the umask) changes under the host's other threads.
std::expected<void, std::string> bindPrivately(Acceptor& acceptor, const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::string folder = (parent.empty() ? std::filesystem::path(".") : parent).string() + "/.dXXXXXX";
  if (!::mkdtemp(folder.data())) return std::unexpected(sysError("cannot create a folder beside the socket"));
  const std::string temporary = folder + "/s";
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    ::unlink(temporary.c_str());
    ::rmdir(folder.c_str());
    return std::unexpected(std::move(why));
  };
  if (temporary.size() >= sizeof(sockaddr_un::sun_path)) return fail("socket path too long: " + path);
  Protocol::endpoint endpoint{asio::local::stream_protocol::endpoint(temporary)};
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return fail(ec.message());
  if (::chmod(temporary.c_str(), 0600) != 0) return fail(sysError("cannot set socket mode"));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(sysError(("cannot place socket at " + path).c_str()));
  ::rmdir(folder.c_str());
  return {};
}

// Hooks hold one descriptor each while they wait; a desktop program's default soft limit (256)
// is too few, so the soft limit goes up towards the hard one.
void raiseDescriptorLimit() {
  constexpr rlim_t kWanted = 10240;  // macOS's OPEN_MAX: setrlimit refuses more there
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWanted) return;
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(limit.rlim_max, kWanted);
  if (target <= limit.rlim_cur) return;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) log::warn(kServerTarget, sysError("cannot raise the descriptor limit"));
}

}  // namespace

std::expected<void, std::string> HookServer::start() {
  try {
    asio::io_context& io = runtime_.io();
    if (auto cleared = clearSocketPath(io, socket_path_); !cleared) return cleared;

    raiseDescriptorLimit();
    error_code ec;
    Acceptor& ua = listeners_->unix_acceptor;
    if (auto bound = bindPrivately(ua, socket_path_); !bound) return bound;
    struct stat st {};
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
    log::info(kServerTarget, "HookServer listening on unix socket " + socket_path_);
    asio::co_spawn(io, HookServerAccess::accept_loop(self, ta, false), asio::detached);
    log::info(kServerTarget, "HookServer listening on 127.0.0.1:" + std::to_string(bound_port_));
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
