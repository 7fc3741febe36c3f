/*
 * Talks to the desktop app over a Unix socket in the user's home directory to start, steer or
 * interrupt turns on a thread. Each call validates the socket's ownership and permissions,
 * connects with send and receive time-outs, checks the peer's uid, and sends an initialize request
 * that yields a client id. Messages are length-prefixed JSON frames, and a response is found by
 * its requestId among at most 128 frames. Start and steer first discover which client owns the
 * thread. When none does, they open the thread's link once so the app can claim it, then retry
 * after a longer discovery.
 */
#include "core/control/codex_desktop_ipc.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "platform/unix_socket.h"

namespace flarepost {

namespace {

using platform::json::Json;
using Clock = std::chrono::steady_clock;

// Cap on a frame body in both directions (2^28 bytes); a header announcing more is rejected before
// any body is read.
constexpr std::uint32_t kMaxFrameBytes = 268'435'456;
// A response wait gives up after this many unrelated frames, even before its deadline.
constexpr int kMaxFramesPerResponse = 128;
// The address field of the desktop's platform holds 104 bytes, the terminating zero included.
constexpr std::size_t kMaxSocketPathBytes = 103;
// Floor for the receive time-out; smaller, negative or NaN limits are raised to it by
// receiveTimeoutFor.
constexpr double kMinReceiveTimeout = 0.05;
// Seconds the app gets to find the thread's owner; the longer second limit is used only after the
// thread's link was opened.
constexpr double kDiscoveryLimit = 1.2;
constexpr double kDiscoveryLimitAfterClaim = 6.0;
// `open` only hands the link to the desktop; it must not hold the call up for long.
constexpr std::chrono::seconds kClaimLimit{10};

constexpr std::string_view kPrefix = "Codex Desktop IPC：";

// Framing and I/O failures; description gives each one its message text.
enum class IPCError { invalidFrame, writeFailed, readFailed, responseMissing, timedOut };

std::string description(IPCError e) {
  switch (e) {
    case IPCError::invalidFrame: return "协议帧无效";
    case IPCError::writeFailed: return "写入失败";
    case IPCError::readFailed: return "读取失败";
    case IPCError::responseMissing: return "未收到匹配回执";
    case IPCError::timedOut: return "等待回执超时";
  }
  return "读取失败";
}

// A failed exchange: the description that follows the prefix (a framing error's, or the JSON parser's).
struct ExchangeError {
  std::string description;
};
template <typename T>
using Exchanged = std::expected<T, ExchangeError>;

std::unexpected<ExchangeError> failed(IPCError e) { return std::unexpected(ExchangeError{description(e)}); }

bool isBlank(const std::optional<std::string>& s) { return !s || platform::text::trim(*s).empty(); }

// Values below the floor or NaN give 0.05 s. Values above 1e8 s are capped, so the later
// microsecond conversion stays within int64.
double receiveTimeoutFor(double limit) {
  if (!(limit >= kMinReceiveTimeout)) return kMinReceiveTimeout;  // NaN included
  return std::min(limit, 1e8);
}

// Seconds to milliseconds, truncated toward zero; non-positive and NaN give 0.
std::int64_t milliseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  // The 9e15 cap keeps the cast within int64: 1.5 s gives 1500, 0.0009 s gives 0.
  return static_cast<std::int64_t>(std::min(seconds * 1000.0, 9e15));
}

timeval toTimeval(double seconds) {
  // For example, 2.5 s gives 2500000 us and so {2, 500000}; 0.05 s gives {0, 50000}.
  auto us = static_cast<std::int64_t>(seconds * 1e6);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "wait for ever"
  return tv;
}

void setReceiveTimeout(int fd, double seconds) {
  timeval tv = toTimeval(seconds);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Bounds a connect to a full backlog and every write by the same limit as a read.
void setSendTimeout(int fd, double seconds) {
  timeval tv = toTimeval(seconds);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// lstat rejects a symbolic link in place of the socket. The socket must be owned by the effective
// user, inside a directory owned by that user with no group or other write bit (022). A bare file
// name checks the current directory.
bool validateSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (parent.empty()) parent = ".";
  struct stat dir {};
  if (::lstat(parent.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != ::geteuid()) return false;
  return (dir.st_mode & 022) == 0;
}

// Owns one descriptor and closes it on destruction. A move leaves the source at -1, so only one
// owner closes it; move assignment is deleted, so a Socket is never replaced in place.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool connectUnix(int fd, const std::string& path) {
  // Paths over 103 bytes are refused rather than truncated. The copy adds no terminator, because
  // the zeroed address already ends in one.
  if (path.size() > kMaxSocketPathBytes) return false;
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // connect is retried only after EINTR; any other failure returns false.
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    if (errno != EINTR) return false;
  }
  // The path was checked before connecting; the peer itself must be ours too, or a
  // socket swapped in between would receive the user's prompts.
  auto uid = platform::peerUid(fd);
  return uid && *uid == ::geteuid();
}

// Builds a 4-byte little-endian length followed by the compact body: the 2-byte body "{}" gets
// header bytes 02 00 00 00.
Exchanged<std::string> encodeFrame(const Json& object) {
  std::string body = platform::json::compact(object);
  // An empty body is refused, just as the reader refuses a zero length.
  if (body.empty() || body.size() > kMaxFrameBytes) return failed(IPCError::invalidFrame);
  auto n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  frame += body;
  return frame;
}

Exchanged<void> writeFrame(const Json& object, int fd) {
  auto frame = encodeFrame(object);
  if (!frame) return std::unexpected(frame.error());
  std::string_view rest = *frame;
  // Partial sends advance the view and EINTR retries; zero or any other error fails. Each send is
  // bounded by the socket's send time-out.
  while (!rest.empty()) {
    ssize_t n = platform::descriptors::sendNoSignal(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(IPCError::writeFailed);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// One response wait: each read waits at most the receive time-out, and all reads of the
// wait together end at `deadline`, so a peer trickling unrelated frames cannot stretch it.
struct Reader {
  int fd;
  double receiveTimeout;
  Clock::time_point deadline;

  // Before each recv it resets the receive time-out to the smaller of the per-read limit and the
  // time left, so the last read cannot overshoot the deadline. A time-out maps to timedOut; a
  // closed peer (recv of 0) or other error maps to readFailed.
  Exchanged<std::string> readExactly(std::size_t count) {
    std::string out;
    // The reservation is capped at 64 KiB, so a large announced length allocates only as bytes
    // actually arrive.
    out.reserve(std::min<std::size_t>(count, 1 << 16));
    char buf[65536];
    while (out.size() < count) {
      double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0) return failed(IPCError::timedOut);
      setReceiveTimeout(fd, std::min(receiveTimeout, left));
      std::size_t want = std::min(sizeof(buf), count - out.size());
      ssize_t n = ::recv(fd, buf, want, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return failed(IPCError::timedOut);
      return failed(IPCError::readFailed);
    }
    return out;
  }

  Exchanged<Json> readFrame() {
    auto head = readExactly(4);
    if (!head) return std::unexpected(head.error());
    std::uint32_t length = 0;
    // Folds from the last header byte down to decode little-endian: bytes 02 00 00 00 give 2.
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>((*head)[static_cast<std::size_t>(i)]);
    if (length == 0 || length > kMaxFrameBytes) return failed(IPCError::invalidFrame);
    auto body = readExactly(length);
    if (!body) return std::unexpected(body.error());
    // A body that is not JSON fails with the parser's own message, which exchangeFailure places
    // after the prefix.
    auto parsed = platform::json::parseOrError(*body);
    if (!parsed) return std::unexpected(ExchangeError{parsed.error()});
    if (!parsed->is_object()) return failed(IPCError::invalidFrame);
    return std::move(*parsed);
  }

  // A frame whose type is not "response", or whose requestId differs, is dropped and counts toward
  // the limit.
  Exchanged<Json> readResponse(const std::string& requestId) {
    for (int i = 0; i < kMaxFramesPerResponse; ++i) {
      auto frame = readFrame();
      if (!frame) return frame;
      if (platform::json::getString(*frame, "type") == "response" &&
          platform::json::getString(*frame, "requestId") == requestId)
        return frame;
    }
    return failed(IPCError::responseMissing);
  }
};

struct Connection {
  Socket socket;
  double receiveTimeout;
  std::string clientId;

  // A fresh deadline, one receive time-out after the write, is set for each exchange, so every
  // exchange on a connection gets the full time.
  Exchanged<Json> exchange(const Json& request) {
    if (auto written = writeFrame(request, socket.fd()); !written) return std::unexpected(written.error());
    Reader reader{socket.fd(), receiveTimeout,
                  Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(receiveTimeout))};
    return reader.readResponse(platform::json::getString(request, "requestId").value_or(""));
  }
};

Json request(const std::string& requestId, const std::string& sourceClientId, int version, std::string_view method,
             Json params) {
  return Json{{"type", "request"},   {"requestId", requestId}, {"sourceClientId", sourceClientId},
              {"version", version}, {"method", method},       {"params", std::move(params)}};
}

// Sent before any client id is known, with a fixed source id and version 0; later requests use
// version 1 and the id this returns.
Json initializeRequest(const std::string& requestId) {
  return request(requestId, "initializing-client", 0, "initialize", Json{{"clientType", "CODEX_UNKNOWN"}});
}

// Two known error codes get fixed texts, any other non-empty code is shown after the app's name,
// and a missing or empty one gives `fallback`.
std::string responseError(const Json& response, std::string_view fallback) {
  auto error = platform::json::getString(response, "error");
  if (!error || error->empty()) return std::string(fallback);
  if (*error == "no-client-found") return "Codex Desktop 没有持有该任务";
  if (*error == "request-timeout") return "Codex Desktop 接收消息超时";
  return "Codex Desktop：" + *error;
}

bool succeeded(const Json& response) { return platform::json::getString(response, "resultType") == "success"; }

CodexDesktopIPC::SubmitResult exchangeFailure(const ExchangeError& e) {
  return CodexDesktopIPC::SubmitResult::unavailable(std::string(kPrefix) + e.description);
}

// One clamped time-out bounds the connect, each write and each read. The handshake must succeed
// and return a non-empty clientId, which every later request carries as its source.
std::expected<Connection, CodexDesktopIPC::SubmitResult> connectAndIntroduce(const std::string& socketPath,
                                                                              double timeout) {
  using R = CodexDesktopIPC::SubmitResult;
  if (!validateSocket(socketPath)) return std::unexpected(R::unavailable("Codex Desktop IPC 不可用"));
  int fd = platform::descriptors::openSocket(AF_UNIX, SOCK_STREAM);
  if (fd < 0) return std::unexpected(R::unavailable("Codex Desktop IPC 创建连接失败"));
  Connection conn{Socket(fd), receiveTimeoutFor(timeout), {}};
  setReceiveTimeout(fd, conn.receiveTimeout);
  setSendTimeout(fd, conn.receiveTimeout);
  if (!connectUnix(fd, socketPath)) return std::unexpected(R::unavailable("Codex Desktop IPC 连接失败"));

  auto requestId = platform::random::uuid();
  // A failed uuid is reported as a write failure, since nothing could be sent.
  if (!requestId) return std::unexpected(exchangeFailure(ExchangeError{description(IPCError::writeFailed)}));
  auto response = conn.exchange(initializeRequest(*requestId));
  if (!response) return std::unexpected(exchangeFailure(response.error()));
  const Json* result = platform::json::getObject(*response, "result");
  std::optional<std::string> clientId = result ? platform::json::getString(*result, "clientId") : std::nullopt;
  if (!succeeded(*response) || !clientId || clientId->empty())
    return std::unexpected(R::unavailable(responseError(*response, "Codex Desktop IPC 初始化失败")));
  conn.clientId = *clientId;
  return conn;
}

// `limit` goes to the app in whole milliseconds, at least 1: 1.2 s becomes 1200. The owner id is
// read from the top level first, then from result. A failure or an empty id gives nullopt, and the
// request is then sent without a target.
std::optional<std::string> discoverDesktopOwner(const std::string& threadId, Connection& conn, double limit) {
  auto requestId = platform::random::uuid();
  if (!requestId) return std::nullopt;
  Json req = request(*requestId, conn.clientId, 1, "thread-owner-discovery",
                     Json{{"hostId", "local"}, {"conversationId", threadId}});
  req["timeoutMs"] = std::max<std::int64_t>(1, milliseconds(limit));
  auto response = conn.exchange(req);
  if (!response || !succeeded(*response)) return std::nullopt;
  auto owner = platform::json::getString(*response, "handledByClientId");
  if (owner && !owner->empty()) return owner;
  if (const Json* result = platform::json::getObject(*response, "result")) {
    owner = platform::json::getString(*result, "handledByClientId");
    if (owner && !owner->empty()) return owner;
  }
  return std::nullopt;
}

// Thread ids come from the phone; only plain ones may reach the desktop's link handler.
bool isPlainThreadId(std::string_view id) {
  if (id.empty()) return false;
  // Only ASCII letters, digits, '-' and '_' pass, and an empty id is refused.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Runs synchronously, so a caller can spend up to kClaimLimit here before retrying.
void claimDesktopOwner(const std::string& threadId) {
  if (!isPlainThreadId(threadId)) return;
  platform::process::Options options;
  options.timeout = kClaimLimit;
  // A missing `open` (there is none off macOS) or a failed one leaves the retry to find no owner.
  (void)platform::process::run({platform::tools::path("open"), CodexDesktopIPC::threadDeepLink(threadId)}, options);
}

// The app is told a time-out one second shorter than the local wait: 5 s gives 4000 ms, and
// anything at or below 1 s gives the floor of 1 ms.
std::int64_t followerTimeoutMs(double timeout) { return std::max<std::int64_t>(1, milliseconds(timeout) - 1000); }

using ParamsFn = std::function<Json()>;

// params is called once per attempt, so each request gets a freshly built body. Any failure other
// than "no-client-found" is final. Only that code triggers the claim and one second attempt, so
// the app receives at most two requests per call.
CodexDesktopIPC::SubmitResult submitToDesktopOwner(const std::string& threadId, const std::string& socketPath,
                                                   double timeout, std::string_view method,
                                                   std::string_view rejectedFallback, const ParamsFn& params) {
  using R = CodexDesktopIPC::SubmitResult;
  auto conn = connectAndIntroduce(socketPath, timeout);
  if (!conn) return conn.error();

  auto attempt = [&](const std::optional<std::string>& owner) -> Exchanged<Json> {
    auto requestId = platform::random::uuid();
    if (!requestId) return failed(IPCError::writeFailed);
    Json req = request(*requestId, conn->clientId, 1, method, params());
    req["timeoutMs"] = followerTimeoutMs(timeout);
    // Without a discovered owner the request carries no target.
    if (owner) req["targetClientId"] = *owner;
    return conn->exchange(req);
  };

  auto response = attempt(discoverDesktopOwner(threadId, *conn, kDiscoveryLimit));
  if (!response) return exchangeFailure(response.error());
  if (succeeded(*response)) return R::submitted();
  if (platform::json::getString(*response, "error") != "no-client-found")
    return R::unavailable(responseError(*response, rejectedFallback));

  claimDesktopOwner(threadId);
  response = attempt(discoverDesktopOwner(threadId, *conn, kDiscoveryLimitAfterClaim));
  if (!response) return exchangeFailure(response.error());
  if (succeeded(*response)) return R::submitted();
  return R::unavailable(responseError(*response, rejectedFallback));
}

// A single attempt with no discovery or claim; its params name the thread directly.
CodexDesktopIPC::SubmitResult callFollower(const std::string& socketPath, double timeout, std::string_view method,
                                           std::string_view rejectedFallback, const Json& params) {
  using R = CodexDesktopIPC::SubmitResult;
  auto conn = connectAndIntroduce(socketPath, timeout);
  if (!conn) return conn.error();
  auto requestId = platform::random::uuid();
  if (!requestId) return exchangeFailure(ExchangeError{description(IPCError::writeFailed)});
  Json req = request(*requestId, conn->clientId, 1, method, params);
  req["timeoutMs"] = followerTimeoutMs(timeout);
  auto response = conn->exchange(req);
  if (!response) return exchangeFailure(response.error());
  if (succeeded(*response)) return R::submitted();
  return R::unavailable(responseError(*response, rejectedFallback));
}

// The input as a single text element.
Json desktopTextInput(const std::string& text) { return Json::array({Json{{"type", "text"}, {"text", text}}}); }

}  // namespace

std::string CodexDesktopIPC::defaultSocketPath() {
  return (platform::files::homeDir() / ".codex" / "ipc" / "ipc.sock").string();
}

// Checks only the socket file and its directory, not whether anything is listening.
bool CodexDesktopIPC::isAvailable(const std::string& socketPath) { return validateSocket(socketPath); }

// The id is appended as is; claimDesktopOwner checks it with isPlainThreadId before opening this
// link.
std::string CodexDesktopIPC::threadDeepLink(std::string_view threadId) {
  return "codex://threads/" + std::string(threadId);
}

CodexDesktopIPC::SubmitResult CodexDesktopIPC::submitPrompt(const std::string& threadId, const std::string& text,
                                                            const std::string& clientMessageId,
                                                            const std::optional<std::string>& cwd,
                                                            const std::optional<std::string>& model,
                                                            const std::optional<std::string>& reasoningEffort,
                                                            double timeout) {
  // A cwd or model that is missing or only whitespace is left out of the turn. reasoningEffort is
  // dropped only when missing or empty, so whitespace passes through.
  auto params = [&] {
    Json turn{{"clientUserMessageId", clientMessageId}, {"input", desktopTextInput(text)}};
    if (!isBlank(cwd)) turn["cwd"] = *cwd;
    if (!isBlank(model)) turn["model"] = *model;
    if (reasoningEffort && !reasoningEffort->empty()) turn["effort"] = *reasoningEffort;
    return Json{{"conversationId", threadId},
                {"turnStartParams", std::move(turn)},
                {"mcpAppModelContextAttachments", Json::array()}};
  };
  return submitToDesktopOwner(threadId, defaultSocketPath(), timeout, "thread-follower-start-turn",
                              "Codex Desktop 拒绝了消息", params);
}

CodexDesktopIPC::SubmitResult CodexDesktopIPC::steerTurn(const std::string& threadId, const std::string& text,
                                                         const std::string& clientMessageId,
                                                         const std::optional<std::string>& /*cwd*/, double timeout) {
  auto params = [&] {
    return Json{{"conversationId", threadId},
                {"clientUserMessageId", clientMessageId},
                {"input", desktopTextInput(text)},
                {"attachments", Json::array()}};
  };
  return submitToDesktopOwner(threadId, defaultSocketPath(), timeout, "thread-follower-steer-turn",
                              "Codex Desktop 拒绝了追加输入", params);
}

// Interrupt neither discovers an owner nor claims the thread; the request names the thread and the
// local host.
CodexDesktopIPC::SubmitResult CodexDesktopIPC::interruptTurn(const std::string& threadId, double timeout) {
  return callFollower(defaultSocketPath(), timeout, "thread-follower-interrupt-turn", "Codex Desktop 拒绝了中断",
                      Json{{"conversationId", threadId}, {"hostId", "local"}});
}

// Matches both the text responseError produces for "no-client-found" and the raw code, so either
// form of message is recognised.
bool CodexDesktopIPC::isMissingOwner(std::string_view message) {
  return message.find("没有持有") != std::string_view::npos ||
         message.find("no-client-found") != std::string_view::npos;
}

CodexRemotePromptRoute CodexRemotePromptRoute::select(bool canInterrupt, const std::optional<std::string>& model,
                                                      const std::optional<std::string>& reasoningEffort) {
  // Steering is chosen only when the turn can be interrupted and neither model nor effort is set
  // (blank counts as unset). Only submitPrompt carries a model and effort, so any override needs a
  // new turn.
  return canInterrupt && isBlank(model) && isBlank(reasoningEffort) ? steerTurn : startTurn;
}

}  // namespace flarepost
