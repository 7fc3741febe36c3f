#include "core/control/codex_app_server_runtime.h"

#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "core/control/codex_cli.h"
#include "core/detection/codex_user_input_transcript.h"
#include "platform/descriptors.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "platform/text.h"

namespace flarepost {

using platform::json::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMaxModelPages = 8;
// Replies kept for waits to come; older ones are dropped first.
constexpr std::size_t kMaxQueuedReplies = 64;
// Requests of the server's kept unanswered at once.
constexpr std::size_t kMaxServerRequests = 256;
// Threads whose running turn is kept track of at once.
constexpr std::size_t kMaxRunningTurns = 256;
// A line longer than this is dropped unread, so a runaway child cannot grow our memory.
constexpr std::size_t kMaxLine = 16u << 20;
// The server's request that asks the user a tool call's questions.
constexpr std::string_view kUserInputRequest = "item/tool/requestUserInput";

std::optional<std::string> nonEmptyText(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> nestedId(const Json& result, const char* key) {
  auto it = result.find(key);
  if (it == result.end()) return std::nullopt;
  return nonEmptyText(*it, "id");
}

Json appServerTextInput(const std::string& text) { return Json::array({Json{{"type", "text"}, {"text", text}}}); }

CodexAppServerRuntime::RPCError alreadyAnswered(const std::string& callId) {
  return CodexAppServerRuntime::RPCError::noLongerWaiting("question no longer waiting: call " + callId + " already answered");
}

}  // namespace

// The child, and a reader thread that drains its output while no caller waits, so that
// notifications written between requests never fill the pipe and stall the child. A
// waiting caller reads the output itself: no hand-over between threads on the way back.
// Replies the reader thread meets (messages with an integer "id" and no "method") wait in
// a bounded queue. The server's own requests (a question the model asks, an approval)
// are kept per thread until the server marks them resolved or the turn ends; everything
// else is dropped.
struct CodexAppServerRuntime::Connection {
  struct ServerRequest {
    Json id;  // a number or a text
    std::string method;
    std::string itemId;
    bool replied = false;  // our reply is written; the server has not reported it resolved
  };

  platform::process::Child child;
  int wake[2] = {-1, -1};
  std::thread reader;

  std::mutex mutex;
  std::condition_variable readerMayRead;  // no caller holds the output (or closing)
  std::condition_variable readerIdle;     // the reader thread put the output down
  bool callerHolds = false;
  bool readerBusy = false;
  bool closing = false;
  std::deque<std::pair<std::int64_t, Json>> replies;
  std::map<std::string, std::vector<ServerRequest>> serverRequests;  // by thread id
  std::size_t serverRequestCount = 0;
  std::set<std::string> runningTurns;  // threads with a turn this child runs
  bool ended = false;

  // The output's bytes, owned by whoever holds it: the reader thread while readerBusy,
  // a caller while callerHolds.
  std::string buffer;
  std::size_t start = 0;    // where the next line begins
  std::size_t scanned = 0;  // no line feed before this
  bool skipping = false;    // inside a line that was too long

  explicit Connection(platform::process::Child c) : child(std::move(c)) {
    if (!platform::descriptors::openPipe(wake)) wake[0] = wake[1] = -1;
    reader = std::thread([this] { readLoop(); });
  }

  ~Connection() {
    {
      std::lock_guard g(mutex);
      closing = true;
      readerMayRead.notify_all();
    }
    child.closeInput();
    if (wake[1] >= 0) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(wake[1], &b, 1);
    }
    child.terminate();
    reader.join();
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  // The next whole line in the buffer; its view lasts until the next read.
  std::optional<std::string_view> nextLine() {
    for (auto nl = buffer.find('\n', scanned); nl != std::string::npos; nl = buffer.find('\n', scanned)) {
      std::string_view line(buffer.data() + start, nl - start);
      start = scanned = nl + 1;
      const bool tooLong = skipping || line.size() > kMaxLine;
      skipping = false;
      if (!tooLong) return line;
    }
    scanned = buffer.size();
    return std::nullopt;
  }

  // More output into the buffer, once every whole line in it has been taken.
  platform::process::Child::ReadStatus readMore(std::chrono::milliseconds limit) {
    buffer.erase(0, start);
    scanned -= start;
    start = 0;
    if (buffer.size() > kMaxLine) {
      buffer.clear();
      scanned = 0;
      skipping = true;
    }
    return child.read(buffer, limit);
  }

  // The line as a JSON object when it may matter to us: a reply, a request of the
  // server's, or a notification that ends one. Streamed deltas are not parsed.
  static std::optional<Json> parseWanted(std::string_view line) {
    if (!codex_app_server::mayBeReply(line) && line.find("serverRequest") == std::string_view::npos) return std::nullopt;
    auto j = platform::json::parse(line);
    if (!j || !j->is_object()) return std::nullopt;
    return j;
  }

  // The id of a reply to one of our requests.
  static std::optional<std::int64_t> replyId(const Json& j) {
    if (j.contains("method")) return std::nullopt;
    auto id = j.find("id");
    if (id == j.end() || !id->is_number_integer()) return std::nullopt;
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return id->get<std::int64_t>();
  }

  static std::string paramText(const Json& j, const char* key) {
    auto params = j.find("params");
    if (params == j.end() || !params->is_object()) return {};
    auto it = params->find(key);
    return it != params->end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  // Keeps track of the server's requests; false for anything else.
  bool noteServerMessage(const Json& j) {
    auto method = j.find("method");
    if (method == j.end() || !method->is_string()) return false;
    const std::string thread = paramText(j, "threadId");
    const auto& name = method->get_ref<const std::string&>();
    std::lock_guard g(mutex);
    if (auto id = j.find("id"); id != j.end() && (id->is_string() || id->is_number_integer())) {
      if (serverRequestCount >= kMaxServerRequests) return true;  // a runaway child; the oldest stay answerable
      serverRequests[thread].push_back({*id, name, paramText(j, "itemId"), false});
      ++serverRequestCount;
    } else if (name == "serverRequest/resolved") {
      auto params = j.find("params");
      if (params == j.end() || !params->is_object() || !params->contains("requestId")) return true;
      const Json& id = (*params)["requestId"];
      if (auto it = serverRequests.find(thread); it != serverRequests.end()) {
        std::erase_if(it->second, [&](const ServerRequest& r) { return r.id == id; });
        recount();
      }
    } else if (name == "turn/started") {
      if (runningTurns.size() < kMaxRunningTurns) runningTurns.insert(thread);
    } else if (name == "turn/completed") {
      // Whatever the turn asked can no longer be answered.
      serverRequests.erase(thread);
      recount();
      runningTurns.erase(thread);
    }
    return true;
  }

  // Where the thread's questions stand for the tool call `callId`.
  struct Asked {
    std::optional<Json> requestId;  // the server's request for the call
    bool replied = false;           // our reply to it is written, not yet confirmed
    bool otherQuestion = false;     // the thread waits on another call
    bool turnRunning = false;       // a turn of this child's runs in the thread
  };
  Asked asked(const std::string& thread, const std::string& callId) {
    Asked out;
    std::lock_guard g(mutex);
    out.turnRunning = runningTurns.contains(thread);
    auto it = serverRequests.find(thread);
    if (it == serverRequests.end()) return out;
    for (const auto& r : it->second) {
      if (r.method != kUserInputRequest) continue;
      if (r.itemId == callId) {
        out.requestId = r.id;
        out.replied = r.replied;
      } else {
        out.otherQuestion = true;
      }
    }
    return out;
  }

  void recount() {
    serverRequestCount = 0;
    for (auto it = serverRequests.begin(); it != serverRequests.end();) {
      if (it->second.empty()) {
        it = serverRequests.erase(it);
      } else {
        serverRequestCount += it->second.size();
        ++it;
      }
    }
  }

  void readLoop() {
    using platform::process::Child;
    for (;;) {
      {
        std::unique_lock g(mutex);
        readerMayRead.wait(g, [&] { return !callerHolds || closing; });
        if (closing || ended) return;
      }
      // Lines a caller left behind its reply come first.
      queueLines();
      auto status = child.awaitOutput(std::chrono::hours(1), wake[0]);
      if (status == Child::ReadStatus::timeout) continue;
      if (status == Child::ReadStatus::woken) return;
      {
        std::lock_guard g(mutex);
        if (callerHolds || closing) continue;  // the caller reads it
        readerBusy = true;
      }
      if (status == Child::ReadStatus::data) status = readMore(std::chrono::milliseconds(0));
      if (status == Child::ReadStatus::data || status == Child::ReadStatus::timeout) queueLines();
      std::lock_guard g(mutex);
      readerBusy = false;
      if (status == Child::ReadStatus::end) ended = true;
      readerIdle.notify_all();
    }
  }

  // Called by the reader thread; takes the output for the scan when nobody holds it.
  void queueLines() {
    {
      std::lock_guard g(mutex);
      if (callerHolds || closing) return;
      readerBusy = true;
    }
    while (auto line = nextLine()) {
      auto j = parseWanted(*line);
      if (!j || noteServerMessage(*j)) continue;
      auto id = replyId(*j);
      if (!id) continue;
      std::lock_guard g(mutex);
      replies.emplace_back(*id, std::move(*j));
      if (replies.size() > kMaxQueuedReplies) replies.pop_front();
    }
    std::lock_guard g(mutex);
    readerBusy = false;
    readerIdle.notify_all();
  }

  // The output belongs to the caller from here until release(); the reader thread waits.
  bool hold(Clock::time_point deadline) {
    std::unique_lock g(mutex);
    callerHolds = true;
    return readerIdle.wait_until(g, deadline, [&] { return !readerBusy; });
  }

  void release() {
    std::lock_guard g(mutex);
    callerHolds = false;
    readerMayRead.notify_all();
  }

  // Read by the holding caller: the output's messages go to `take` until it returns true
  // (then true) or the deadline passes or the output ends (false). What is there already
  // is taken even when the deadline has passed. The server's requests are kept on the way.
  template <class Take>
  bool pump(Clock::time_point deadline, Take take) {
    for (bool last = false;;) {
      while (auto line = nextLine()) {
        auto j = parseWanted(*line);
        if (!j) continue;
        noteServerMessage(*j);
        if (take(*j)) return true;
      }
      if (last) return false;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        left = std::chrono::milliseconds(0);
        last = true;
      }
      const auto status = readMore(left);
      if (status == platform::process::Child::ReadStatus::end) {
        std::lock_guard g(mutex);
        ended = true;
        return false;
      }
      if (status != platform::process::Child::ReadStatus::data) return false;
    }
  }

  // The reply with `id`, read by the holding caller; replies ahead of it are dropped,
  // those behind it stay.
  std::optional<Json> waitReply(std::int64_t id, Clock::time_point deadline) {
    {
      std::lock_guard g(mutex);
      while (!replies.empty()) {
        auto [got, reply] = std::move(replies.front());
        replies.pop_front();
        if (got == id) return std::move(reply);
      }
      if (ended) return std::nullopt;
    }
    std::optional<Json> reply;
    pump(deadline, [&](Json& j) {
      if (replyId(j) != id) return false;
      reply = std::move(j);
      return true;
    });
    return reply;
  }

  bool send(const Json& message, Clock::time_point deadline) {
    return child.write(codex_app_server::line(message), deadline);
  }
};

namespace {

// The caller holds the connection's output for one request and its reply.
class OutputHold {
 public:
  OutputHold(CodexAppServerRuntime::Connection& c, Clock::time_point deadline) : c_(c), held(c.hold(deadline)) {}
  ~OutputHold() { c_.release(); }
  OutputHold(const OutputHold&) = delete;
  OutputHold& operator=(const OutputHold&) = delete;

 private:
  CodexAppServerRuntime::Connection& c_;

 public:
  const bool held;  // false: the reader thread did not put the output down in time
};

}  // namespace

std::string CodexAppServerRuntime::RPCError::message() const {
  return kind == Kind::cliNotFound ? std::string("Mac 上未找到 Codex CLI") : text;
}

CodexAppServerRuntime& CodexAppServerRuntime::shared() {
  static CodexAppServerRuntime* instance = new CodexAppServerRuntime();
  return *instance;
}

CodexAppServerRuntime::CodexAppServerRuntime() : CodexAppServerRuntime(Timeouts{}) {}

CodexAppServerRuntime::CodexAppServerRuntime(Timeouts timeouts) : timeouts_(timeouts) {}

CodexAppServerRuntime::~CodexAppServerRuntime() { stop(); }

void CodexAppServerRuntime::tearDownLocked() {
  connection_.reset();
  lastTurnId_.clear();
  heldThreads_.clear();
  answeredCalls_.clear();
}

std::optional<CodexAppServerRuntime::RPCError> CodexAppServerRuntime::ensureConnectedLocked() {
  if (connection_ && connection_->child.running()) return std::nullopt;
  tearDownLocked();
  auto binary = CodexCLI::binaryPath();
  if (!binary) return RPCError::cliNotFound();
  auto child = CodexCLI::launchAppServer(*binary);
  if (!child) return RPCError::failed("启动 app-server 失败：" + child.error());
  connection_ = std::make_unique<Connection>(std::move(*child));
  nextId_ = 1;

  const auto deadline = Clock::now() + timeouts_.handshake;
  bool written = false;
  std::optional<Json> reply;
  {
    OutputHold hold(*connection_, deadline);
    written = connection_->send(codex_app_server::initializeRequest(), deadline);
    if (written && hold.held) reply = connection_->waitReply(1, deadline);
  }
  if (!written) {
    tearDownLocked();
    return RPCError::failed("initialize 写入失败");
  }
  if (!reply) {
    tearDownLocked();
    return RPCError::failed("initialize 超时");
  }
  if (reply->contains("error")) {
    tearDownLocked();
    return RPCError::failed("initialize 被拒绝");
  }
  nextId_ = 2;
  if (!connection_->send(codex_app_server::initializedNotification(), Clock::now() + timeouts_.handshake)) {
    tearDownLocked();
    return RPCError::failed("initialized 写入失败");
  }
  return std::nullopt;
}

CodexAppServerRuntime::Result<Json> CodexAppServerRuntime::call(const std::string& method, Json params,
                                                                 HeldThread holds, bool* refused) {
  std::lock_guard g(lock_);
  return callLocked(method, std::move(params), holds, refused);
}

CodexAppServerRuntime::Result<Json> CodexAppServerRuntime::callLocked(const std::string& method, Json params,
                                                                       HeldThread holds, bool* refused) {
  if (auto error = ensureConnectedLocked()) return std::unexpected(*error);
  const Json sentParams = holds ? params : Json();
  const std::int64_t id = nextId_++;
  const auto deadline = Clock::now() + timeouts_.reply;
  std::optional<Json> reply;
  {
    OutputHold hold(*connection_, deadline);
    if (!connection_->send(codex_app_server::request(id, method, std::move(params)), deadline))
      return std::unexpected(RPCError::failed(method + " 写入失败"));
    if (hold.held) reply = connection_->waitReply(id, deadline);
  }
  if (!reply) return std::unexpected(RPCError::failed(method + " 超时"));
  if (auto error = reply->find("error"); error != reply->end() && error->is_object()) {
    if (refused) *refused = true;
    std::string message;
    if (auto m = error->find("message"); m != error->end() && m->is_string())
      message = platform::text::trim(m->get_ref<const std::string&>());
    return std::unexpected(RPCError::failed(message.empty() ? method + " 被拒绝" : message));
  }
  auto result = reply->find("result");
  Json value = result != reply->end() && result->is_object() ? std::move(*result) : Json::object();
  if (holds) {
    if (auto thread = holds(sentParams, value)) heldThreads_.insert(*thread);
  }
  return value;
}

std::optional<CodexAppServerRuntime::RPCError> CodexAppServerRuntime::unanswerable(const Json& readResult,
                                                                                 const std::string& callId) {
  using CallState = CodexUserInputTranscript::CallState;
  std::optional<std::string> path;
  if (auto thread = readResult.find("thread"); thread != readResult.end()) path = nonEmptyText(*thread, "path");
  const RPCError unavailable = RPCError::failed("thread history unavailable");
  if (!path) return unavailable;
  switch (CodexUserInputTranscript::callState(path, callId)) {
    case CallState::awaitingOutput: return std::nullopt;
    case CallState::answered: return RPCError::noLongerWaiting("question no longer waiting: call " + callId + " already has an output");
    case CallState::unreadable: return unavailable;
    case CallState::absent: break;
  }
  return RPCError::noLongerWaiting("question no longer waiting: no call " + callId + " in the thread");
}

std::optional<CodexAppServerRuntime::RPCError> CodexAppServerRuntime::whyNotWaitingLocked(const std::string& thread,
                                                                                        const std::string& callId) {
  if (answeredCalls_.contains({thread, callId})) return alreadyAnswered(callId);
  auto read = callLocked("thread/read", Json{{"threadId", thread}}, nullptr);
  if (!read) return read.error();
  return unanswerable(*read, callId);
}

std::optional<CodexAppServerRuntime::Result<void>> CodexAppServerRuntime::injectOutputIfHeld(const std::string& thread,
                                                                                           const std::string& callId,
                                                                                           const Json& items) {
  std::lock_guard g(lock_);
  if (!connection_ || !connection_->child.running() || !heldThreads_.contains(thread)) return std::nullopt;
  if (auto why = whyNotWaitingLocked(thread, callId)) return std::unexpected(std::move(*why));
  auto result = callLocked("thread/inject_items", Json{{"threadId", thread}, {"items", items}}, nullptr);
  if (!result) return std::unexpected(result.error());
  answeredCalls_.insert({thread, callId});
  return Result<void>{};
}

std::optional<CodexAppServerRuntime::Result<void>> CodexAppServerRuntime::answerUserInput(const std::string& thread,
                                                                                        const std::string& callId,
                                                                                        const Json& response) {
  const std::string method(kUserInputRequest);
  std::lock_guard g(lock_);
  if (!connection_ || !connection_->child.running()) return std::nullopt;
  Connection& c = *connection_;
  const auto deadline = Clock::now() + timeouts_.reply;
  Connection::Asked asked;
  {
    OutputHold hold(c, deadline);
    if (!hold.held) return std::unexpected(RPCError::failed(method + " 超时"));
    // Whatever the child has written by now counts: the question may have just come.
    c.pump(Clock::now(), [](const Json&) { return false; });
    asked = c.asked(thread, callId);
  }
  if (!asked.requestId) {
    if (!asked.turnRunning && !asked.otherQuestion) return std::nullopt;
    // Our turn writes the call to its history a moment before the server asks us, and an
    // output injected meanwhile never reaches the model: only a call that waits in the
    // history is waited for.
    if (auto why = whyNotWaitingLocked(thread, callId)) return std::unexpected(std::move(*why));
  }
  OutputHold hold(c, deadline);
  if (!hold.held) return std::unexpected(RPCError::failed(method + " 超时"));
  if (!asked.requestId) {
    auto settled = [&] {
      asked = c.asked(thread, callId);
      return asked.requestId || !asked.turnRunning;
    };
    if (!settled()) c.pump(deadline, [&](const Json&) { return settled(); });
    if (!asked.requestId && !asked.turnRunning)
      return std::unexpected(RPCError::noLongerWaiting("question no longer waiting: the turn ended"));
    if (!asked.requestId) return std::unexpected(RPCError::failed("answer not sent: the question did not reach us in time"));
  }
  if (asked.replied) return std::unexpected(RPCError::sentNotConfirmed("answer sent, not confirmed"));
  if (answeredCalls_.contains({thread, callId})) return std::unexpected(alreadyAnswered(callId));
  const Json requestId = *asked.requestId;
  if (!c.send(Json{{"id", requestId}, {"result", response}}, deadline))
    return std::unexpected(RPCError::failed(method + " 写入失败"));
  answeredCalls_.insert({thread, callId});
  {
    std::lock_guard cg(c.mutex);
    if (auto it = c.serverRequests.find(thread); it != c.serverRequests.end())
      for (auto& r : it->second)
        if (r.id == requestId) r.replied = true;
  }
  const bool resolved = c.pump(deadline, [&](const Json& j) {
    if (j.value("method", Json()) != "serverRequest/resolved") return false;
    const Json params = j.value("params", Json::object());
    return params.is_object() && params.value("threadId", Json()) == thread && params.value("requestId", Json()) == requestId;
  });
  // A stalled server may still take the reply: a second one must not follow it.
  if (!resolved) return std::unexpected(RPCError::sentNotConfirmed("answer sent, not confirmed"));
  return Result<void>{};
}

std::optional<std::string> CodexAppServerRuntime::threadId(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  if (auto id = nestedId(result, "thread")) return id;
  if (auto id = nonEmptyText(result, "id")) return id;
  return nonEmptyText(result, "threadId");
}

std::optional<std::string> CodexAppServerRuntime::turnId(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  if (auto id = nestedId(result, "turn")) return id;
  if (auto id = nonEmptyText(result, "turnId")) return id;
  return nonEmptyText(result, "id");
}

CodexAppServerRuntime::Result<std::string> CodexAppServerRuntime::startThread(const std::optional<std::string>& cwd) {
  Json params = Json::object();
  if (cwd && !cwd->empty()) params["cwd"] = *cwd;
  auto result = call("thread/start", std::move(params), [](const Json&, const Json& r) { return threadId(r); });
  if (!result) return std::unexpected(result.error());
  if (auto id = threadId(*result)) return *id;
  return std::unexpected(RPCError::failed("thread/start 未返回 thread id"));
}

CodexAppServerRuntime::Result<void> CodexAppServerRuntime::resumeThread(const std::string& thread) {
  auto result = call("thread/resume", Json{{"threadId", thread}},
                     [](const Json& p, const Json&) { return std::optional<std::string>(p["threadId"].get<std::string>()); });
  if (!result) return std::unexpected(result.error());
  return {};
}

CodexAppServerRuntime::Result<std::string> CodexAppServerRuntime::forkThread(const std::string& thread) {
  auto result = call("thread/fork", Json{{"threadId", thread}}, [](const Json&, const Json& r) { return threadId(r); });
  if (!result) return std::unexpected(result.error());
  if (auto id = threadId(*result)) return *id;
  return std::unexpected(RPCError::failed("thread/fork 未返回 thread id"));
}

CodexAppServerRuntime::Result<std::vector<WireCodexModel>> CodexAppServerRuntime::listModels() {
  std::vector<WireCodexModel> models;
  std::optional<std::string> cursor;
  for (int page = 0; page < kMaxModelPages; ++page) {
    Json params{{"limit", 100}};
    if (cursor) params["cursor"] = *cursor;
    auto result = call("model/list", std::move(params));
    if (!result) {
      if (!models.empty()) return models;
      return std::unexpected(result.error());
    }
    if (auto data = result->find("data"); data != result->end() && data->is_array()) {
      for (const Json& entry : *data) {
        if (!entry.is_object()) continue;
        auto id = nonEmptyText(entry, "id");
        if (!id) continue;
        if (auto hidden = entry.find("hidden"); hidden != entry.end() && hidden->is_boolean() && hidden->get<bool>())
          continue;
        std::string displayName = nonEmptyText(entry, "displayName").value_or(*id);
        std::vector<std::string> efforts;
        if (auto list = entry.find("supportedReasoningEfforts"); list != entry.end() && list->is_array()) {
          for (const Json& effort : *list) {
            if (!effort.is_object()) continue;
            if (auto e = nonEmptyText(effort, "reasoningEffort")) efforts.push_back(*e);
          }
        }
        bool isDefault = false;
        if (auto d = entry.find("isDefault"); d != entry.end() && d->is_boolean()) isDefault = d->get<bool>();
        models.emplace_back(*id, std::move(displayName), isDefault, std::move(efforts));
      }
    }
    cursor = nonEmptyText(*result, "nextCursor");
    if (!cursor) break;
  }
  return models;
}

std::optional<std::string> CodexAppServerRuntime::rememberedTurn(const std::string& thread) {
  std::lock_guard g(lock_);
  auto it = lastTurnId_.find(thread);
  if (it == lastTurnId_.end()) return std::nullopt;
  return it->second;
}

void CodexAppServerRuntime::rememberTurn(const std::string& thread, const std::string& turn) {
  std::lock_guard g(lock_);
  lastTurnId_[thread] = turn;
}

CodexAppServerRuntime::Result<std::string> CodexAppServerRuntime::startTurn(
    const std::string& thread, const std::string& text, const std::optional<std::string>& clientMessageId,
    const std::optional<std::string>& model, const std::optional<std::string>& reasoningEffort) {
  Json params{{"threadId", thread}, {"input", appServerTextInput(text)}};
  if (clientMessageId && !clientMessageId->empty()) params["clientUserMessageId"] = *clientMessageId;
  if (model && !model->empty()) params["model"] = *model;
  if (reasoningEffort && !reasoningEffort->empty()) params["effort"] = *reasoningEffort;
  auto result = call("turn/start", std::move(params));
  if (!result) return std::unexpected(result.error());
  auto turn = turnId(*result);
  if (!turn) return std::unexpected(RPCError::failed("turn/start 未返回 turn id"));
  rememberTurn(thread, *turn);
  return *turn;
}

CodexAppServerRuntime::Result<std::optional<std::string>> CodexAppServerRuntime::runningTurn(const std::string& thread) {
  bool refused = false;
  auto result = call("thread/turns/list",
                     Json{{"threadId", thread}, {"limit", 1}, {"sortDirection", "desc"}, {"itemsView", "notLoaded"}},
                     nullptr, &refused);
  if (!result && refused) return std::nullopt;
  if (!result) return std::unexpected(result.error());
  auto data = result->find("data");
  if (data == result->end() || !data->is_array() || data->empty()) return std::nullopt;
  const Json& newest = data->front();
  if (!newest.is_object() || newest.value("status", Json()) != "inProgress") return std::nullopt;
  return nonEmptyText(newest, "id");
}

CodexAppServerRuntime::Result<std::string> CodexAppServerRuntime::steerTurn(const std::string& thread,
                                                                            const std::string& text) {
  auto known = rememberedTurn(thread);
  if (!known) {
    // The server refuses a steer that names no turn, so one started elsewhere is looked up.
    auto running = runningTurn(thread);
    if (!running) return std::unexpected(running.error());
    if (!*running) {
      // Only the writer's own child sees its turn running; ours lists it as interrupted.
      if (auto writer = otherWriter(thread)) return std::unexpected(std::move(*writer));
      return std::unexpected(RPCError::failed("no active turn to steer"));
    }
    known = std::move(*running);
  }
  Json params{{"threadId", thread}, {"input", appServerTextInput(text)}, {"expectedTurnId", *known}};
  auto result = call("turn/steer", std::move(params));
  if (!result) return std::unexpected(result.error());
  auto turn = turnId(*result);
  if (!turn) turn = std::move(known);
  rememberTurn(thread, *turn);
  return *turn;
}

std::optional<CodexAppServerRuntime::RPCError> CodexAppServerRuntime::otherWriter(const std::string& thread) {
  {
    std::lock_guard g(lock_);
    if (heldThreads_.contains(thread)) return std::nullopt;
  }
  auto binary = CodexCLI::binaryPath();
  if (!binary) return std::nullopt;
  auto probe = codex_app_server::launchResumed(*binary, thread, timeouts_.handshake, timeouts_.reply);
  if (!probe) {
    if (probe.error().otherWriter) return RPCError::otherWriter(probe.error().text);
    return std::nullopt;
  }
  // Nobody else writes it; the probe lets go of the thread on its way out.
  probe->closeInput();
  if (!probe->wait(timeouts_.reply, true)) probe->terminate();
  return std::nullopt;
}

CodexAppServerRuntime::Result<void> CodexAppServerRuntime::interruptTurn(const std::string& thread,
                                                                        const std::optional<std::string>& turnId) {
  const auto turn = turnId ? turnId : rememberedTurn(thread);
  if (!turn || turn->empty()) return std::unexpected(RPCError::failed("没有可中断的 Codex turn"));
  auto result = call("turn/interrupt", Json{{"threadId", thread}, {"turnId", *turn}});
  if (!result) return std::unexpected(result.error());
  return {};
}

void CodexAppServerRuntime::stop() {
  std::lock_guard g(lock_);
  tearDownLocked();
}

}  // namespace flarepost
