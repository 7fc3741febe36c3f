#pragma once
// The hub's operations as the C interface offers them: one start per hub (no stop),
// snapshots, answers to held requests and clearing a session's question flag.
// Result codes are the C interface's numbers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "drover/src/hook_endpoint.h"
#include "drover/src/hook_server.h"
#include "drover/src/session_store.h"

namespace vireo_drover {

enum class StartResult : int { started = 0, runtime_failed = -1, server_failed = -2 };
enum class ResolveResult : int { delivered = 0, not_started = -1, bad_key = -2, nobody_waiting = -3 };
enum class ClearResult : int { done = 0, not_started = -1, bad_id = -2 };

// A decision text as a JSON value: absent, not UTF-8 or not exactly one JSON value gives null.
Json parse_value(std::optional<std::string_view> text);

struct HubConfig {
  std::string default_socket_path = default_hook_socket_path();
  std::uint16_t default_port = kDefaultHookPort;
  HookServerOptions server;
  SessionStore::Clock clock;  // empty: the system clock
};

class Hub {
 public:
  explicit Hub(HubConfig config = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The process-wide hub behind the C interface; never destroyed.
  static Hub& shared();

  // socket_path: absent, empty or not UTF-8 gives the default; port 0 gives the default.
  // The callback runs on hub workers (and on host threads, below) and must not block.
  // Once started, later calls return `started` and change nothing.
  StartResult start(std::optional<std::string_view> socket_path, std::uint16_t port, SessionsCallback callback);
  bool started() const { return state_.load(std::memory_order_acquire) != nullptr; }

  // Keys are compared exactly; an absent key stands for a null pointer. Safe from any
  // thread, the sessions callback included: these never wait for a held request.
  ResolveResult resolve_question(std::optional<std::string_view> key, std::optional<std::string_view> json_text);
  ResolveResult resolve_permission(std::optional<std::string_view> key, std::optional<std::string_view> json_text);
  ResolveResult resolve_plan(std::optional<std::string_view> key, std::optional<std::string_view> json_text);
  // Runs the store change and the callback on the calling thread before it returns, also while
  // another thread delivers (that one then delivers once more); never waits for that delivery.
  // From inside the callback, the change is delivered right after the callback returns.
  ClearResult clear_ask_user_question(std::optional<std::string_view> session_id);
  // {"sessions":[]} before the start.
  std::string snapshot_sessions() const;

  // The endpoint in use once started.
  std::optional<std::string> socket_path() const;
  std::optional<std::uint16_t> tcp_port() const;

 private:
  struct State;
  template <class F>
  ResolveResult resolve(std::optional<std::string_view> key, std::optional<std::string_view> json_text, F&& f);

  HubConfig config_;
  std::mutex start_mutex_;
  std::atomic<State*> state_{nullptr};
};

}  // namespace vireo_drover
