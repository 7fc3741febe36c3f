#include "drover/src/session_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "platform/text.h"
#include "platform/text_budget.h"
#include "platform/json_full.h"

namespace vireo_drover {

namespace {

constexpr std::array<std::string_view, 9> kPhaseTexts = {
    "ready", "idle", "processing", "waiting_approval", "waiting_input", "compacting", "done", "error", "interrupted"};

// The first of `keys` holding a text that is not blank, trimmed.
std::optional<std::string> firstText(const Json& payload, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) continue;
    std::string trimmed = platform::text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

}  // namespace

std::string fit_id(std::string_view id) {
  if (id.size() <= kIdBytes) return std::string(id);
  // The table lives in this process only, and any peer may name any id outright: two FNV-1a
  // runs keep honest long ids apart without a hash library in drover-bridge.
  auto fnv = [id](std::uint64_t h) {
    for (unsigned char c : id) h = (h ^ c) * 0x100000001b3ULL;
    return h;
  };
  char digest[33];
  std::snprintf(digest, sizeof digest, "%016llx%016llx", static_cast<unsigned long long>(fnv(0xcbf29ce484222325ULL)),
                static_cast<unsigned long long>(fnv(0x84222325cbf29ce4ULL)));
  return platform::text::keyWithDigest(id, std::string_view(digest, 32), kIdBytes);
}

namespace {

void fitText(std::string& text, std::size_t budget) {
  if (text.size() > budget) text = platform::text::cutBytes(text, budget);
}

void fitText(std::optional<std::string>& text, std::size_t budget) {
  if (text) fitText(*text, budget);
}

void fitList(std::vector<std::string>& list) {
  if (list.size() > kListEntries) list.resize(kListEntries);
  for (auto& entry : list) fitText(entry, kTextBytes);
}

}  // namespace

void PendingQuestion::fit() {
  fitText(question, kTextBytes);
  fitList(options);
  fitList(descriptions);
  fitText(header, kTextBytes);
}

void PendingPermission::fit() {
  fitText(tool_name, kIdBytes);
  if (tool_use_id && tool_use_id->size() > kIdBytes) tool_use_id = fit_id(*tool_use_id);
  fitText(description, kTextBytes);
}

void PendingPlan::fit() {
  fitText(title, kTextBytes);
  fitText(content, kPlanBytes);
  if (tool_input_json && tool_input_json->size() > kPlanBytes) tool_input_json.reset();
}

void SessionState::fit() {
  if (id.size() > kIdBytes) id = fit_id(id);
  fitText(agent_type, kIdBytes);
  fitText(project, kPathBytes);
  fitText(cwd, kPathBytes);
  fitText(tty, kPathBytes);
  fitText(term_program, kIdBytes);
  fitText(term_bundle_id, kIdBytes);
  fitText(terminal_app, kIdBytes);
  fitText(iterm_session_id, kIdBytes);
  fitText(kitty_window_id, kIdBytes);
  fitText(wezterm_pane, kIdBytes);
  fitText(tmux_pane, kIdBytes);
  fitText(tmux_env, kPathBytes);
  fitText(cmux_surface_id, kIdBytes);
  fitText(cmux_workspace_id, kIdBytes);
  if (pending_question) pending_question->fit();
  if (pending_permission) pending_permission->fit();
  if (pending_plan) pending_plan->fit();
  fitText(transcript_path, kPathBytes);
  if (ask_user_question_tool_use_id && ask_user_question_tool_use_id->size() > kIdBytes)
    ask_user_question_tool_use_id = fit_id(*ask_user_question_tool_use_id);
}

std::string_view phase_text(SessionPhase phase) { return kPhaseTexts[static_cast<std::size_t>(phase)]; }

std::optional<SessionPhase> phase_from_status(std::string_view s) {
  if (s == "ready" || s == "idle") return SessionPhase::ready;
  if (s == "starting" || s == "processing" || s == "running_tool") return SessionPhase::processing;
  if (s == "waiting_for_approval") return SessionPhase::waiting_approval;
  if (s == "waiting_for_input") return SessionPhase::waiting_input;
  if (s == "compacting") return SessionPhase::compacting;
  if (s == "done" || s == "stop") return SessionPhase::done;
  if (s == "error") return SessionPhase::error;
  return std::nullopt;
}

namespace {

// JSON string escapes: only what JSON requires; everything else, UTF-8 included, as it is.
void appendString(std::string& out, std::string_view text) {
  std::string repaired;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      if (!platform::text::isValidUtf8(text)) {
        repaired = platform::text::sanitizeUtf8(text);
        text = repaired;
      }
      break;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// Writes members in the order given, which callers keep in ascending byte order of the keys.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_ += k;
    out_ += "\":";
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    appendString(out_, v);
  }
  void optText(std::string_view k, const std::optional<std::string>& v) {
    if (v) text(k, std::string_view(*v));
  }
  void flag(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  void number(std::string_view k, std::int64_t v) {
    key(k);
    out_ += std::to_string(v);
  }
  void texts(std::string_view k, const std::vector<std::string>& v) {
    key(k);
    out_.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out_.push_back(',');
      appendString(out_, v[i]);
    }
    out_.push_back(']');
  }
  template <class R>
  void record(std::string_view k, const std::optional<R>& v) {
    if (!v) return;
    key(k);
    v->append_json(out_);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void PendingQuestion::append_json(std::string& out) const {
  ObjectWriter w(out);
  w.texts("descriptions", descriptions);
  w.optText("header", header);
  w.flag("multiSelect", multi_select);
  w.texts("options", options);
  w.text("question", question);
}

void PendingPermission::append_json(std::string& out) const {
  ObjectWriter w(out);
  w.optText("description", description);
  w.text("toolName", tool_name);
  w.optText("toolUseId", tool_use_id);
}

void PendingPlan::append_json(std::string& out) const {
  ObjectWriter w(out);
  w.text("content", content);
  w.text("title", title);
  w.optText("toolInputJson", tool_input_json);
}

SessionState SessionState::make(std::string_view id, std::string_view agent, std::string_view project,
                                std::string_view cwd, std::int64_t now) {
  SessionState s;
  s.id = fit_id(id);
  s.agent_type = platform::text::cutBytes(agent, kIdBytes);
  s.project = platform::text::cutBytes(project, kPathBytes);
  s.cwd = platform::text::cutBytes(cwd, kPathBytes);
  s.updated_at_ms = now;
  return s;
}

void SessionState::append_json(std::string& out) const {
  ObjectWriter w(out);
  w.text("agentType", agent_type);
  w.flag("askUserQuestionPending", ask_user_question_pending);
  w.optText("askUserQuestionToolUseId", ask_user_question_tool_use_id);
  w.optText("cmuxSurfaceId", cmux_surface_id);
  w.optText("cmuxWorkspaceId", cmux_workspace_id);
  w.text("cwd", cwd);
  w.text("id", id);
  w.optText("itermSessionId", iterm_session_id);
  w.optText("kittyWindowId", kitty_window_id);
  w.record("pendingPermission", pending_permission);
  w.record("pendingPlan", pending_plan);
  w.record("pendingQuestion", pending_question);
  w.text("phase", phase_text(phase));
  if (pid) w.number("pid", *pid);
  w.text("project", project);
  w.optText("termBundleId", term_bundle_id);
  w.optText("termProgram", term_program);
  w.optText("terminalApp", terminal_app);
  w.optText("tmuxEnv", tmux_env);
  w.optText("tmuxPane", tmux_pane);
  w.optText("transcriptPath", transcript_path);
  w.optText("tty", tty);
  w.number("updatedAtMs", updated_at_ms);
  w.optText("weztermPane", wezterm_pane);
}

std::int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

// Sharded so that events of different sessions rarely wait on each other. Each record keeps
// its own JSON text, rendered when it changes, and each shard the joined texts of its records,
// rebuilt only after a change: a snapshot copies text instead of rendering every record, so
// its cost follows the bytes it writes.
struct SessionStore::Table {
  static constexpr std::size_t kShards = 16;
  struct Entry {
    SessionState state;
    std::uint64_t changed = 0;  // order of the last change across the table: eviction's age
    std::string json;
    void render() {
      json.clear();
      state.append_json(json);
    }
  };
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, Entry> records;
    // Changed by writers under the exclusive lock, and by snapshots under the shared lock and
    // text_mutex together.
    mutable std::mutex text_mutex;
    mutable std::string text;
    mutable bool stale = false;

    const std::string& joined() const {
      if (stale) {
        text.clear();
        for (const auto& [_, e] : records) {
          if (!text.empty()) text.push_back(',');
          text += e.json;
        }
        stale = false;
      }
      return text;
    }
  };
  std::array<Shard, kShards> shards;
  std::size_t salt;
  Clock clock;
  const std::size_t maxSessions;
  std::atomic<std::size_t> count{0};       // records across shards, changed under a shard's lock
  std::atomic<std::uint64_t> changes{0};
  std::mutex evictMutex;                   // one eviction pass at a time
  mutable std::atomic<std::size_t> sizeHint{0};

  Table(Clock c, std::size_t max) : salt(std::random_device{}()), clock(std::move(c)), maxSessions(max) {}

  // Ids are kept fitted to their budget, so a look-up fits its id alike.
  static std::string key(std::string_view id) { return fit_id(id); }

  Shard& shardFor(std::string_view key) {
    return shards[(std::hash<std::string_view>{}(key) ^ salt) % kShards];
  }
  const Shard& shardFor(std::string_view key) const { return const_cast<Table*>(this)->shardFor(key); }

  // Runs change on an existing record and stamps it; nothing for an unknown id.
  template <class F>
  void change(std::string_view id, F&& f) {
    const std::string k = key(id);
    Shard& shard = shardFor(k);
    std::unique_lock lock(shard.mutex);
    auto it = shard.records.find(k);
    if (it == shard.records.end()) return;
    SessionState& state = it->second.state;
    f(state);
    state.fit();
    state.updated_at_ms = clock();
    it->second.changed = ++changes;
    it->second.render();
    shard.stale = true;
  }

  // Inserts a record for key unless one exists; true when it is new.
  bool insert(const std::string& k, std::string_view agent, std::string_view project, std::string_view cwd) {
    Shard& shard = shardFor(k);
    std::unique_lock lock(shard.mutex);
    if (shard.records.contains(k)) return false;
    Entry entry{SessionState::make(k, agent, project, cwd, clock()), ++changes, {}};
    entry.render();
    shard.records.emplace(k, std::move(entry));
    ++count;
    shard.stale = true;
    return true;
  }

  bool erase(const std::string& k) {
    Shard& shard = shardFor(k);
    std::unique_lock lock(shard.mutex);
    if (shard.records.erase(k) == 0) return false;
    --count;
    shard.stale = true;
    return true;
  }

  // Past the bound, removes the records changed least recently among those that show no held
  // request, never `keep`. Records that show one may keep the table above its bound: the
  // hub holds requests only for the owner's bridges, whose connections are capped.
  void evict(const std::string& keep) {
    if (count.load() <= maxSessions) return;
    std::lock_guard pass(evictMutex);
    while (count.load() > maxSessions) {
      Shard* oldestShard = nullptr;
      std::string oldest;
      std::uint64_t oldestChange = 0;
      for (Shard& shard : shards) {
        std::shared_lock lock(shard.mutex);
        for (const auto& [k, e] : shard.records) {
          if (e.state.shows_held_request() || k == keep) continue;
          if (oldestShard && e.changed >= oldestChange) continue;
          oldestShard = &shard;
          oldest = k;
          oldestChange = e.changed;
        }
      }
      if (!oldestShard) return;
      std::unique_lock lock(oldestShard->mutex);
      auto it = oldestShard->records.find(oldest);
      // Changed since the look: look again.
      if (it == oldestShard->records.end() || it->second.changed != oldestChange) continue;
      oldestShard->records.erase(it);
      --count;
      oldestShard->stale = true;
    }
  }

  std::string snapshot() const {
    // One allocation of about the last size: growing step by step costs page faults that
    // dominate large tables.
    std::string out;
    out.reserve(sizeHint.load(std::memory_order_relaxed) * 9 / 8 + 64);
    out += "{\"sessions\":[";
    bool first = true;
    for (const Shard& shard : shards) {
      std::shared_lock lock(shard.mutex);
      std::lock_guard textLock(shard.text_mutex);
      const std::string& text = shard.joined();
      if (text.empty()) continue;
      if (!first) out.push_back(',');
      first = false;
      out += text;
    }
    out += "]}";
    sizeHint.store(out.size(), std::memory_order_relaxed);
    return out;
  }
};

struct SessionStore::Emitter {
  std::mutex mutex;
  std::shared_ptr<const SessionsCallback> callback;
  DeliveryRunner runner;
  std::uint64_t requested = 0;
  std::uint64_t delivered = 0;
  bool emitting = false;
  std::thread::id deliverer;  // while emitting
};

SessionStore::SessionStore() : SessionStore(Clock(now_ms)) {}

SessionStore::SessionStore(Clock clock, std::size_t max_sessions)
    : table_(std::make_shared<Table>(clock ? std::move(clock) : Clock(now_ms), max_sessions)),
      emitter_(std::make_shared<Emitter>()) {}

void SessionStore::set_callback(SessionsCallback callback) {
  auto next = callback ? std::make_shared<const SessionsCallback>(std::move(callback)) : nullptr;
  std::lock_guard lock(emitter_->mutex);
  emitter_->callback = std::move(next);
}

namespace {
thread_local SessionStore::Batch* tBatch = nullptr;
}

SessionStore::Batch::Batch(const SessionStore& store) : store_(store), outer_(tBatch) { tBatch = this; }

SessionStore::Batch::~Batch() {
  tBatch = outer_;
  if (pending_) store_.emit();
}

void SessionStore::emit(bool deliver_here) const {
  if (!deliver_here) {
    for (Batch* b = tBatch; b; b = b->outer_) {
      if (b->store_.emitter_ == emitter_) {
        b->pending_ = true;
        return;
      }
    }
  }
  Emitter& e = *emitter_;
  std::unique_lock lock(e.mutex);
  if (!e.callback) return;
  const std::uint64_t ticket = ++e.requested;
  // The running delivery loop picks this change up, so every thread goes on at once: a host
  // thread that waited here could deadlock against a callback that waits for that thread.
  if (e.emitting) {
    // Inside the callback itself the running loop delivers right after it returns.
    if (!deliver_here || e.deliverer == std::this_thread::get_id()) return;
    // Alongside the running delivery, which delivers again afterwards: the last snapshot the
    // host sees is still current.
    auto callback = e.callback;
    lock.unlock();
    std::string text = table_->snapshot();
    try {
      (*callback)(text);
    } catch (...) {
    }
    return;
  }
  const bool onRunner = e.runner.on_runner && e.runner.on_runner();
  e.emitting = true;
  deliver(table_, emitter_, lock, onRunner ? std::nullopt : std::optional(ticket));
}

void SessionStore::deliver(const std::shared_ptr<Table>& table, const std::shared_ptr<Emitter>& emitter,
                           std::unique_lock<std::mutex>& lock, std::optional<std::uint64_t> own_ticket) {
  Emitter& e = *emitter;
  while (e.delivered < e.requested) {
    if (own_ticket && e.delivered >= *own_ticket && e.runner.post) {
      // A host thread that has seen its own change delivered leaves the rest to the runner,
      // so that a steady stream of hub events cannot keep it here.
      auto post = e.runner.post;
      // Until the runner takes over nobody is inside the callback: this thread's next
      // deliver-here change must run its callback, not wait for a delivery of its own.
      e.deliverer = std::thread::id();
      lock.unlock();
      post([table, emitter] {
        std::unique_lock inner(emitter->mutex);
        deliver(table, emitter, inner, std::nullopt);
      });
      return;
    }
    const std::uint64_t target = e.requested;
    auto callback = e.callback;
    e.deliverer = std::this_thread::get_id();
    lock.unlock();
    if (callback) {
      // Built after `target` was read, so it holds every change counted in it.
      std::string text = table->snapshot();
      try {
        (*callback)(text);
      } catch (...) {
        // The host's failure must not escape into a hub worker.
      }
    }
    lock.lock();
    e.delivered = target;
  }
  e.emitting = false;
  e.deliverer = std::thread::id();
}

void SessionStore::set_delivery_runner(DeliveryRunner runner) {
  std::lock_guard lock(emitter_->mutex);
  emitter_->runner = std::move(runner);
}

bool SessionStore::get_or_create(std::string_view id, std::string_view agent, std::string_view project,
                                 std::string_view cwd) {
  const std::string key = Table::key(id);
  const bool created = table_->insert(key, agent, project, cwd);
  if (created) table_->evict(key);
  emit();
  return created;
}

void SessionStore::update(std::string_view id, const Json& payload) {
  table_->change(id, [&](SessionState& s) {
    if (!payload.is_object()) return;
    if (auto it = payload.find("pid"); it != payload.end() && it->is_number_integer()) {
      if (it->is_number_unsigned()) {
        s.pid = static_cast<std::uint32_t>(it->get<std::uint64_t>());
      } else if (auto v = it->get<std::int64_t>(); v >= 0) {
        s.pid = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
      }
    }
    auto take = [&](std::optional<std::string>& field, std::initializer_list<const char*> keys) {
      if (auto v = firstText(payload, keys)) field = std::move(*v);
    };
    take(s.tty, {"tty", "tty_path"});
    take(s.term_program, {"term_program", "TERM_PROGRAM"});
    take(s.term_bundle_id, {"term_bundle_id"});
    take(s.terminal_app, {"terminal_app"});
    take(s.iterm_session_id, {"iterm_session_id", "ITERM_SESSION_ID"});
    take(s.kitty_window_id, {"kitty_window_id", "KITTY_WINDOW_ID"});
    take(s.wezterm_pane, {"wezterm_pane", "WEZTERM_PANE"});
    take(s.tmux_pane, {"tmux_pane"});
    take(s.tmux_env, {"tmux_env", "TMUX"});
    take(s.cmux_surface_id, {"cmux_surface_id", "CMUX_SURFACE_ID"});
    take(s.cmux_workspace_id, {"cmux_workspace_id", "CMUX_WORKSPACE_ID"});
    take(s.transcript_path, {"transcript_path", "transcriptPath"});
  });
  emit();
}

void SessionStore::set_phase(std::string_view id, SessionPhase phase) {
  table_->change(id, [&](SessionState& s) { s.phase = phase; });
  emit();
}

void SessionStore::set_pending_question(std::string_view id, std::optional<PendingQuestion> question) {
  table_->change(id, [&](SessionState& s) { s.pending_question = std::move(question); });
  emit();
}

void SessionStore::set_pending_permission(std::string_view id, std::optional<PendingPermission> permission) {
  table_->change(id, [&](SessionState& s) { s.pending_permission = std::move(permission); });
  emit();
}

void SessionStore::set_pending_plan(std::string_view id, std::optional<PendingPlan> plan) {
  table_->change(id, [&](SessionState& s) { s.pending_plan = std::move(plan); });
  emit();
}

void SessionStore::mark_stopped(std::string_view id) { set_phase(id, SessionPhase::ready); }

void SessionStore::set_ask_user_question(std::string_view id, std::optional<std::string> tool_use_id) {
  table_->change(id, [&](SessionState& s) {
    s.ask_user_question_pending = true;
    s.ask_user_question_tool_use_id = std::move(tool_use_id);
  });
  emit();
}

void SessionStore::clear_ask_user_question(std::string_view id, bool deliver_here) {
  table_->change(id, [&](SessionState& s) {
    s.ask_user_question_pending = false;
    s.ask_user_question_tool_use_id.reset();
    if (s.phase == SessionPhase::waiting_input) s.phase = SessionPhase::processing;
  });
  emit(deliver_here);
}

void SessionStore::remove(std::string_view id) {
  table_->erase(Table::key(id));
  emit();
}

void SessionStore::modify(std::string_view id, const std::function<void(SessionState&)>& change) {
  table_->change(id, change);
  emit();
}

std::string SessionStore::snapshot_json() const { return table_->snapshot(); }

std::optional<SessionState> SessionStore::get(std::string_view id) const {
  const std::string key = Table::key(id);
  const Table::Shard& shard = table_->shardFor(key);
  std::shared_lock lock(shard.mutex);
  auto it = shard.records.find(key);
  if (it == shard.records.end()) return std::nullopt;
  return it->second.state;
}

std::size_t SessionStore::size() const { return table_->count.load(); }

}  // namespace vireo_drover
