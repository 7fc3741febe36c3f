#pragma once
// The hub's in-memory table of agent sessions and its JSON snapshot.
//
// Every mutator may run on any thread. After each one (or each Batch of them) the store hands
// the whole table, rendered as compact JSON, to the sessions callback. Deliveries never
// overlap (but for clear_ask_user_question's deliver_here), arrive in the order they were
// built, and the last one delivered is built after the last change: changes made while a
// delivery runs coalesce into the next one. A mutator delivers on its own thread when no delivery runs; otherwise
// it returns at once and the delivering thread follows up with its change. No store
// lock is held while the callback runs. The callback must not block: the hub's
// workers run it, and a callback that waits for another thread stalls their events.
//
// Any local user can feed the table through the loopback port, so it is bounded: every text
// a record keeps is cut to a byte budget (below), and past max_sessions records a new one
// pushes out the least recently changed record that shows no held request.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace vireo_drover {

using Json = platform::json::Json;

enum class SessionPhase { ready, idle, processing, waiting_approval, waiting_input, compacting, done, error, interrupted };

// Byte budgets of the texts a session keeps, generous for what real agents send. A longer
// text is cut at a UTF-8 boundary and ends in "…" (platform::text::cutBytes); a list keeps
// its first kListEntries.
inline constexpr std::size_t kIdBytes = 512;          // ids, names, terminal identity words
inline constexpr std::size_t kPathBytes = 4096;       // cwd, project, transcript, tty, tmux socket
inline constexpr std::size_t kTextBytes = 8192;       // question, header, description, options, plan title
inline constexpr std::size_t kPlanBytes = 1 << 20;    // plan content and the plan tool's input
inline constexpr std::size_t kListEntries = 64;       // options and their descriptions
inline constexpr std::size_t kMaxSessions = 256;       // records a hub's table keeps

// An id that keys a record or a held request, within kIdBytes: itself when it fits, else a
// readable start and a digest of the whole, so that long ids which start alike keep apart.
std::string fit_id(std::string_view id);

// The snapshot's text of a phase ("waiting_approval" ...).
std::string_view phase_text(SessionPhase phase);
// An agent's status word as a phase; exact byte comparison ("idle" gives ready).
std::optional<SessionPhase> phase_from_status(std::string_view status);

struct PendingQuestion {
  std::string question;
  std::vector<std::string> options;
  std::vector<std::string> descriptions;
  std::optional<std::string> header;
  bool multi_select = false;
  bool operator==(const PendingQuestion&) const = default;
  // Cuts every text and list to its budget.
  void fit();
  // Appends the compact JSON object (keys in byte order, absent values left out).
  void append_json(std::string& out) const;
};

struct PendingPermission {
  std::string tool_name;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> description;
  bool operator==(const PendingPermission&) const = default;
  void fit();
  // Appends the compact JSON object (keys in byte order, absent values left out).
  void append_json(std::string& out) const;
};

struct PendingPlan {
  std::string title;
  std::string content;
  std::optional<std::string> tool_input_json;
  bool operator==(const PendingPlan&) const = default;
  // A tool input past its budget is left out: cut, it would no longer be JSON.
  void fit();
  // Appends the compact JSON object (keys in byte order, absent values left out).
  void append_json(std::string& out) const;
};

struct SessionState {
  std::string id;
  std::string agent_type;
  std::string project;
  std::string cwd;
  SessionPhase phase = SessionPhase::ready;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> tty;
  std::optional<std::string> term_program;
  std::optional<std::string> term_bundle_id;
  std::optional<std::string> terminal_app;
  std::optional<std::string> iterm_session_id;
  std::optional<std::string> kitty_window_id;
  std::optional<std::string> wezterm_pane;
  std::optional<std::string> tmux_pane;
  std::optional<std::string> tmux_env;
  std::optional<std::string> cmux_surface_id;
  std::optional<std::string> cmux_workspace_id;
  std::optional<PendingQuestion> pending_question;
  std::optional<PendingPermission> pending_permission;
  std::optional<PendingPlan> pending_plan;
  std::optional<std::string> transcript_path;
  bool ask_user_question_pending = false;
  std::optional<std::string> ask_user_question_tool_use_id;
  std::int64_t updated_at_ms = 0;

  bool operator==(const SessionState&) const = default;
  // Cuts every text of the record, its pending records included, to its budget.
  void fit();
  // A request is held for the session: it shows a pending question, permission or plan.
  bool shows_held_request() const { return pending_question || pending_permission || pending_plan; }
  static SessionState make(std::string_view id, std::string_view agent, std::string_view project, std::string_view cwd,
                           std::int64_t now_ms);
  // Appends the compact JSON object as the snapshot writes it.
  void append_json(std::string& out) const;
};

// The system clock in whole milliseconds since 1970 (0 before 1970).
std::int64_t now_ms();

// Receives its own copy of each snapshot text.
using SessionsCallback = std::function<void(const std::string& snapshot)>;

// Threads that may carry deliveries for others (the hub's workers): a host thread whose own
// change has been delivered hands any further deliveries to them through `post`.
struct DeliveryRunner {
  std::function<void(std::function<void()>)> post;
  std::function<bool()> on_runner;
};

// A shared handle: copies see the same table and callback.
class SessionStore {
 public:
  using Clock = std::function<std::int64_t()>;

  // While a Batch lives, changes that its thread makes to the store are delivered once, when it
  // ends, with all of them in one snapshot. It must end on the thread that made it, so its scope
  // may not hold a co_await; its owner keeps it short (the last change waits for its end).
  class Batch {
   public:
    explicit Batch(const SessionStore& store);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    const SessionStore& store_;
    Batch* outer_;
    bool pending_ = false;
    friend class SessionStore;
  };

  SessionStore();
  // max_sessions: records kept (more only while every other one shows a held request).
  explicit SessionStore(Clock clock, std::size_t max_sessions = kMaxSessions);

  // Replaces the callback; an empty function removes it.
  void set_callback(SessionsCallback callback);
  void set_delivery_runner(DeliveryRunner runner);

  // Session ids are fitted (fit_id) here and in every look-up, so a long id finds its record.
  // True when the record is new. Past max_sessions, the least recently changed record
  // that shows no held request (never the new one) goes.
  bool get_or_create(std::string_view id, std::string_view agent, std::string_view project, std::string_view cwd);
  // Copies terminal identity, process id and transcript path from a hook payload.
  void update(std::string_view id, const Json& payload);
  void set_phase(std::string_view id, SessionPhase phase);
  void set_pending_question(std::string_view id, std::optional<PendingQuestion> question);
  void set_pending_permission(std::string_view id, std::optional<PendingPermission> permission);
  void set_pending_plan(std::string_view id, std::optional<PendingPlan> plan);
  void mark_stopped(std::string_view id);
  void set_ask_user_question(std::string_view id, std::optional<std::string> tool_use_id);
  // deliver_here: the callback also runs on this thread before the call returns while another
  // thread delivers; that thread then follows with a snapshot built after this change.
  void clear_ask_user_question(std::string_view id, bool deliver_here = false);
  void remove(std::string_view id);
  // Runs `change` on the record under its lock, then stamps and emits like the setters
  // (nothing runs for an unknown id, the change step still does).
  void modify(std::string_view id, const std::function<void(SessionState&)>& change);

  std::string snapshot_json() const;
  std::optional<SessionState> get(std::string_view id) const;
  std::size_t size() const;

 private:
  struct Table;
  struct Emitter;
  void emit(bool deliver_here = false) const;
  static void deliver(const std::shared_ptr<Table>& table, const std::shared_ptr<Emitter>& emitter,
                      std::unique_lock<std::mutex>& lock, std::optional<std::uint64_t> own_ticket);

  std::shared_ptr<Table> table_;
  std::shared_ptr<Emitter> emitter_;
};

}  // namespace vireo_drover
