#pragma once
// DevTools commands over WebSocket: one command per connection, page-script
// evaluation, and a long-lived connection for sequences that must reach one page in
// order. Every wait has a deadline; every failure is a ClientError value.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/control/cursor_cdp_types.h"
#include "platform/json.h"

namespace platform::websocket {
class Client;
}

namespace flarepost::CursorCDPJumpClient {

using CdpResult = std::expected<platform::json::Json, ClientError>;

// Sends {"id":1,"method":…,"params":…} on a connection of its own and returns the reply's
// "result" object ({} when it has none). Waits up to `timeout` seconds for the send and
// again for the reply, then closes with code 1000 on every path.
CdpResult cdpCall(const std::string& method, const platform::json::Json& params, const std::string& webSocketURL,
                  double timeout);

// "Runtime.evaluate" of script (awaiting a promise, by value, as a user gesture); the
// value must be a boolean, respectively text, else invalidResponse.
std::expected<bool, ClientError> evaluate(const std::string& script, const std::string& webSocketURL, double timeout);
std::expected<std::string, ClientError> evaluateString(const std::string& script, const std::string& webSocketURL,
                                                       double timeout);
// True only when the evaluation result's "result"."value" is the boolean true.
bool cdpBool(const platform::json::Json& evaluateResult);

// One long-lived connection to a page. Used by one thread at a time; the owner closes it.
class CdpSession {
 public:
  // Starts connecting; the first send or receive waits for the connection.
  explicit CdpSession(const std::string& webSocketURL);
  ~CdpSession();
  CdpSession(const CdpSession&) = delete;
  CdpSession& operator=(const CdpSession&) = delete;

  // Sends the next id's request and waits for its reply; replies to other ids and
  // events that arrive meanwhile are dropped.
  CdpResult send(const std::string& method, const platform::json::Json& params, double timeout);
  void sendFireAndForget(const std::string& method, const platform::json::Json& params);
  // The params of the next event with this method name; none when the time runs out or
  // the connection fails.
  std::optional<platform::json::Json> waitForEvent(const std::string& method, double timeout);
  // One received JSON object. A time-out of zero or less is `timeout` without reading.
  CdpResult receiveObject(double timeout);
  // Close code 1000. Idempotent.
  void close();

 private:
  std::unique_ptr<platform::websocket::Client> socket_;
  std::int64_t nextId_ = 1;
  bool closed_ = false;
};

}  // namespace flarepost::CursorCDPJumpClient
