/*
 * Turns DevTools commands into JSON text frames with integer ids and matches replies by id over a
 * platform WebSocket client. cdpCall opens a fresh connection per command and always uses id 1,
 * while CdpSession keeps one socket and counts ids up from 1, so replies to its successive calls
 * can be told apart. Both wait for the reply until a deadline derived from the caller's timeout in
 * seconds, pass over frames with other ids, and fail with invalidResponse on any frame carrying an
 * "error" object. evaluate and evaluateString wrap Runtime.evaluate and read result.value.
 */
#include "platform/json_full.h"
#include "core/control/cursor_cdp_transport.h"

#include <algorithm>
#include <chrono>

#include "core/control/cursor_cdp_pages.h"
#include "platform/websocket.h"

namespace flarepost::CursorCDPJumpClient {

namespace {

using platform::json::Json;
using platform::websocket::Clock;
using platform::websocket::Failure;

// How long a closing handshake may take before the connection is dropped.
constexpr std::chrono::milliseconds kCloseGrace{1000};
// Lower bound for the close grace, so a tiny or zero timeout still leaves a short window for the
// closing handshake.
constexpr std::chrono::milliseconds kMinCloseGrace{50};

Clock::duration seconds(double s) {
  // Clamping to 0..86400 s keeps the cast in range: seconds(-2) is zero and seconds(1e9) is one
  // day.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::clamp(s, 0.0, 86400.0)));
}

Clock::time_point closeDeadline(double timeout) {
  // The grace follows the caller's timeout but stays between 50 ms and 1 s: a timeout of 0.01
  // gives 50 ms, 0.3 gives 300 ms, and 5 gives 1 s.
  auto grace = std::clamp(std::chrono::duration_cast<Clock::duration>(seconds(timeout)),
                          Clock::duration(kMinCloseGrace), Clock::duration(kCloseGrace));
  return Clock::now() + grace;
}

std::optional<std::string> serialise(std::int64_t id, const std::string& method, const Json& params) {
  try {
    Json request = {{"id", id}, {"method", method}, {"params", params}};
    // Strict error handling throws on invalid UTF-8 in the method or params; the catch turns that
    // into nullopt, which callers report as invalidResponse.
    return request.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ClientError fromFailure(Failure failure) {
  // Only a socket timeout stays a timeout; every other socket failure is reported as
  // endpointUnavailable.
  return failure == Failure::timeout ? ClientError::timeout : ClientError::endpointUnavailable;
}

bool hasErrorObject(const Json& message) {
  auto it = message.find("error");
  return it != message.end() && it->is_object();
}

bool hasId(const Json& message, std::int64_t id) {
  auto it = message.find("id");
  if (it == message.end() || !it->is_number_integer()) return false;
  // Non-negative JSON integers may be stored unsigned, so they are compared as unsigned and only
  // against a non-negative id.
  if (it->is_number_unsigned()) return id >= 0 && it->get<std::uint64_t>() == static_cast<std::uint64_t>(id);
  return it->get<std::int64_t>() == id;
}

Json resultOf(const Json& reply) {
  auto it = reply.find("result");
  // A reply such as {"id":1} with no object "result" yields {} instead of a failure.
  return it != reply.end() && it->is_object() ? *it : Json::object();
}

// The send deadline also bounds the handshake, which the settings cap.
Clock::time_point sendDeadline(double timeout) {
  // The send wait is the smaller of the caller's timeout and the requestTimeLimit from
  // makeCDPSession(): a timeout of 30 s with a 10 s limit gives 10 s.
  auto cap = std::chrono::duration_cast<Clock::duration>(makeCDPSession().requestTimeLimit);
  return Clock::now() + std::min(seconds(timeout), cap);
}

std::optional<Json> objectFrom(const platform::websocket::Frame& frame) {
  auto json = platform::json::parse(frame.data);
  if (!json || !json->is_object()) return std::nullopt;
  return json;
}

CdpResult exchange(platform::websocket::Client& socket, const std::string& method, const Json& params, double timeout) {
  auto request = serialise(1, method, params);
  if (!request) return std::unexpected(ClientError::invalidResponse);
  if (auto sent = socket.sendText(*request, sendDeadline(timeout)); !sent) {
    return std::unexpected(fromFailure(sent.error()));
  }
  // The reply deadline starts only after the send has finished.
  auto deadline = Clock::now() + seconds(timeout);
  while (Clock::now() < deadline) {
    auto frame = socket.receive(deadline);
    if (!frame) return std::unexpected(fromFailure(frame.error()));
    auto message = objectFrom(*frame);
    // Frames that are not JSON objects are skipped here instead of failing the call.
    if (!message) continue;
    // An error object fails the call whatever its id, since only request 1 is pending on this
    // connection.
    if (hasErrorObject(*message)) return std::unexpected(ClientError::invalidResponse);
    // Events and other messages without id 1 are passed over until the deadline.
    if (hasId(*message, 1)) return resultOf(*message);
  }
  return std::unexpected(ClientError::timeout);
}

Json evaluateParams(const std::string& script) {
  // awaitPromise waits for an async script's result, and returnByValue puts it into result.value,
  // where evaluatedValue looks for it.
  return Json{{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}, {"userGesture", true}};
}

const Json* evaluatedValue(const Json& result) {
  auto inner = result.find("result");
  if (inner == result.end() || !inner->is_object()) return nullptr;
  auto value = inner->find("value");
  // The pointer points into result and is valid only while result lives; a reply with no "value"
  // gives nullptr.
  return value == inner->end() ? nullptr : &*value;
}

}  // namespace

CdpResult cdpCall(const std::string& method, const Json& params, const std::string& webSocketURL, double timeout) {
  platform::websocket::Client socket;
  socket.start(webSocketURL);
  auto result = exchange(socket, method, params, timeout);
  // The socket is closed on success and failure alike, after exchange has returned.
  socket.close(closeDeadline(timeout));
  return result;
}

std::expected<bool, ClientError> evaluate(const std::string& script, const std::string& webSocketURL, double timeout) {
  auto result = cdpCall("Runtime.evaluate", evaluateParams(script), webSocketURL, timeout);
  if (!result) return std::unexpected(result.error());
  const Json* value = evaluatedValue(*result);
  // A value of any other type, for example the string "true", is invalidResponse.
  if (!value || !value->is_boolean()) return std::unexpected(ClientError::invalidResponse);
  return value->get<bool>();
}

std::expected<std::string, ClientError> evaluateString(const std::string& script, const std::string& webSocketURL,
                                                       double timeout) {
  auto result = cdpCall("Runtime.evaluate", evaluateParams(script), webSocketURL, timeout);
  if (!result) return std::unexpected(result.error());
  const Json* value = evaluatedValue(*result);
  if (!value || !value->is_string()) return std::unexpected(ClientError::invalidResponse);
  return value->get<std::string>();
}

bool cdpBool(const Json& evaluateResult) {
  // Input that is not an object gives false instead of an error.
  if (!evaluateResult.is_object()) return false;
  const Json* value = evaluatedValue(evaluateResult);
  return value && value->is_boolean() && value->get<bool>();
}

CdpSession::CdpSession(const std::string& webSocketURL) : socket_(std::make_unique<platform::websocket::Client>()) {
  socket_->start(webSocketURL);
}

CdpSession::~CdpSession() = default;

CdpResult CdpSession::send(const std::string& method, const Json& params, double timeout) {
  // Every call consumes an id, even one that then fails to serialise, so ids are never reused on
  // this connection.
  std::int64_t id = nextId_++;
  auto request = serialise(id, method, params);
  if (!request) return std::unexpected(ClientError::invalidResponse);
  if (auto sent = socket_->sendText(*request, sendDeadline(timeout)); !sent) {
    return std::unexpected(fromFailure(sent.error()));
  }
  auto deadline = Clock::now() + seconds(timeout);
  while (true) {
    // The remaining time is recomputed on each pass, so unrelated messages use up the same budget.
    auto left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) break;
    auto message = receiveObject(left);
    // Unlike cdpCall, a receive failure or a frame that is not a JSON object ends the call with
    // that error.
    if (!message) return message;
    // An error object fails the call even when it belongs to another request.
    if (hasErrorObject(*message)) return std::unexpected(ClientError::invalidResponse);
    if (hasId(*message, id)) return resultOf(*message);
  }
  return std::unexpected(ClientError::timeout);
}

void CdpSession::sendFireAndForget(const std::string& method, const Json& params) {
  std::int64_t id = nextId_++;
  // A request that fails to serialise is dropped without any signal, and no reply is awaited; a
  // reply that arrives later matches no awaited id and is skipped by send.
  if (auto request = serialise(id, method, params)) socket_->sendTextDetached(*request);
}

std::optional<Json> CdpSession::waitForEvent(const std::string& method, double timeout) {
  auto deadline = Clock::now() + seconds(timeout);
  while (true) {
    auto left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    auto message = receiveObject(left);
    if (!message) return std::nullopt;
    auto name = message->find("method");
    // Messages with other methods, replies included, are discarded while waiting.
    if (name != message->end() && name->is_string() && name->get_ref<const std::string&>() == method) {
      auto params = message->find("params");
      if (params != message->end() && params->is_object()) return *params;
      // A matching event without object params ends the wait with none instead of waiting for the
      // next one.
      return std::nullopt;
    }
  }
}

CdpResult CdpSession::receiveObject(double timeout) {
  // Written as !(timeout > 0) so that NaN also counts as no time left.
  if (!(timeout > 0)) return std::unexpected(ClientError::timeout);
  auto frame = socket_->receive(Clock::now() + seconds(timeout));
  if (!frame) return std::unexpected(fromFailure(frame.error()));
  auto message = objectFrom(*frame);
  if (!message) return std::unexpected(ClientError::invalidResponse);
  return *message;
}

void CdpSession::close() {
  if (closed_) return;
  // closed_ is set before closing so a repeated call returns at once; the defaulted destructor
  // never calls close.
  closed_ = true;
  socket_->close(Clock::now() + kCloseGrace);
}

}  // namespace flarepost::CursorCDPJumpClient
