/*
 * Implements the C interface's operations over one State (runtime, session store, hook server)
 * that start builds once and publishes through an atomic pointer. Every other method loads that
 * pointer with acquire order, so it sees either null, meaning not started, or a fully built state.
 * Start holds a mutex, picks the default endpoint, wires the store's callback and delivery runner
 * to the runtime, then creates and starts the server. The resolve calls check the key, parse the
 * decision text and hand both to the server.
 */
#include "drover/src/hub.h"

#include <unistd.h>

#include "drover/src/log.h"
#include "drover/src/runtime.h"
#include "platform/text.h"
#include "platform/json_full.h"

namespace vireo_drover {

namespace {
constexpr std::string_view kHubTarget = "vireo_drover::ffi";
}

Json parse_value(std::optional<std::string_view> text) {
  if (!text || !platform::text::isValidUtf8(*text)) return nullptr;
  auto parsed = platform::json::parse(*text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// Members in this order so that the server goes before the runtime whose sockets it holds.
struct Hub::State {
  std::unique_ptr<Runtime> runtime;
  SessionStore store;
  std::shared_ptr<HookServer> server;
};

Hub::Hub(HubConfig config) : config_(std::move(config)) {}

Hub::~Hub() { delete state_.load(std::memory_order_acquire); }

Hub& Hub::shared() {
  // Never deleted, so ~Hub, which would tear down the runtime and the server, does not run at
  // process exit.
  static Hub* hub = new Hub();
  return *hub;
}

StartResult Hub::start(std::optional<std::string_view> socket_path, std::uint16_t port, SessionsCallback callback) {
  std::lock_guard lock(start_mutex_);
  // Checked under start_mutex_, so two concurrent first calls cannot both build a state: the
  // second sees the pointer the first published.
  if (started()) return StartResult::started;

  std::string path = socket_path && !socket_path->empty() && platform::text::isValidUtf8(*socket_path)
                         ? std::string(*socket_path)
                         : config_.default_socket_path;
  // Port 0 from the host means config_.default_port; any other value, say 4100, is used as it is.
  std::uint16_t effectivePort = port != 0 ? port : config_.default_port;

  auto runtime = Runtime::create(Runtime::kWorkers);
  if (!runtime) {
    log::error(kHubTarget, "failed to build async runtime: " + runtime.error());
    return StartResult::runtime_failed;
  }
  // The server receives a copy of this store; copies share one table and emitter, so events the
  // server records reach the callback set here.
  auto state = std::make_unique<State>(State{std::move(*runtime), SessionStore(config_.clock), nullptr});
  state->store.set_callback(std::move(callback));
  Runtime* rt = state->runtime.get();
  // post queues delivery work on the runtime's workers; on_worker tells the store whether it
  // already runs on one, in which case it keeps delivering itself instead of handing off.
  state->store.set_delivery_runner(
      {[rt](std::function<void()> task) { asio::post(rt->io(), std::move(task)); }, [rt] { return rt->on_worker(); }});
  state->server = HookServer::create(*state->runtime, state->store, path, effectivePort, config_.server);
  // On failure the unique_ptr frees the partial state, server first and then runtime, and state_
  // stays null, so a later start may try again.
  if (auto ok = state->server->start(); !ok) {
    log::error(kHubTarget, "failed to start hook server: " + ok.error());
    return StartResult::server_failed;
  }
  // The release store pairs with the acquire loads, so readers see every member set above.
  state_.store(state.release(), std::memory_order_release);
  return StartResult::started;
}

template <class F>
ResolveResult Hub::resolve(std::optional<std::string_view> key, std::optional<std::string_view> json_text, F&& f) {
  State* state = state_.load(std::memory_order_acquire);
  if (!state) return ResolveResult::not_started;
  if (!key || !platform::text::isValidUtf8(*key)) return ResolveResult::bad_key;
  // An absent or malformed decision text still goes to the server as JSON null; only the key
  // decides whether something waiting receives it.
  bool delivered = f(*state->server, *key, parse_value(json_text));
  return delivered ? ResolveResult::delivered : ResolveResult::nobody_waiting;
}

ResolveResult Hub::resolve_question(std::optional<std::string_view> key, std::optional<std::string_view> json_text) {
  return resolve(key, json_text, [](HookServer& s, std::string_view k, Json v) { return s.resolve_question(k, std::move(v)); });
}

ResolveResult Hub::resolve_permission(std::optional<std::string_view> key, std::optional<std::string_view> json_text) {
  return resolve(key, json_text,
                 [](HookServer& s, std::string_view k, Json v) { return s.resolve_permission(k, std::move(v)); });
}

ResolveResult Hub::resolve_plan(std::optional<std::string_view> key, std::optional<std::string_view> json_text) {
  return resolve(key, json_text, [](HookServer& s, std::string_view k, Json v) { return s.resolve_plan(k, std::move(v)); });
}

ClearResult Hub::clear_ask_user_question(std::optional<std::string_view> session_id) {
  State* state = state_.load(std::memory_order_acquire);
  if (!state) return ClearResult::not_started;
  if (!session_id || !platform::text::isValidUtf8(*session_id)) return ClearResult::bad_id;
  state->store.clear_ask_user_question(*session_id, /*deliver_here=*/true);
  return ClearResult::done;
}

std::string Hub::snapshot_sessions() const {
  State* state = state_.load(std::memory_order_acquire);
  // Before the start, the same shape the store produces, with an empty list.
  return state ? state->store.snapshot_json() : std::string("{\"sessions\":[]}");
}

std::optional<std::string> Hub::socket_path() const {
  State* state = state_.load(std::memory_order_acquire);
  if (!state) return std::nullopt;
  return state->server->socket_path();
}

std::optional<std::uint16_t> Hub::tcp_port() const {
  State* state = state_.load(std::memory_order_acquire);
  if (!state) return std::nullopt;
  return state->server->bound_port();
}

}  // namespace vireo_drover
