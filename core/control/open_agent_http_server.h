#pragma once
// A loopback HTTP/1.1 server through which other local programs (browser pages
// included) ask the host to open an agents chat for a workspace with a first prompt.
// It checks a bearer token, reads one JSON request per connection, hands it to the
// host's handler and writes one JSON reply. The evaluation of the bytes received on
// a connection is kept apart from the socket work.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace platform::loopback_server {
class Server;
}

namespace flarepost {

class OpenAgentHTTPServer {
 public:
  struct Request {
    std::string workspacePath;                   // trimmed, never empty
    std::string prompt;                          // trimmed, never empty
    std::optional<std::string> clientRequestId;  // trimmed; absent when missing or blank
    bool forceNew = false;
    bool operator==(const Request&) const = default;
  };

  struct Success {
    std::string composerId;
    std::string workspacePath;
    bool reused = false;
    bool operator==(const Success&) const = default;
  };

  struct HandlerError {
    enum class Kind { badRequest, unavailable, failed, workspaceNotInRecents };
    Kind kind = Kind::failed;
    std::string message;  // empty for workspaceNotInRecents

    static HandlerError badRequest(std::string m) { return {Kind::badRequest, std::move(m)}; }
    static HandlerError unavailable(std::string m) { return {Kind::unavailable, std::move(m)}; }
    static HandlerError failed(std::string m) { return {Kind::failed, std::move(m)}; }
    static HandlerError workspaceNotInRecents() { return {Kind::workspaceNotInRecents, {}}; }
    bool operator==(const HandlerError&) const = default;
  };

  using HandlerResult = std::expected<Success, HandlerError>;
  // Called on the server's thread, never twice at once.
  using Handler = std::function<HandlerResult(const Request&)>;
  using Headers = std::map<std::string, std::string>;

  // Bytes a connection may hold without a complete request before it gets 413.
  static constexpr std::size_t kMaxIncompleteRequest = 262144;
  static constexpr std::size_t kMaxRead = 65536;

  struct Limits {
    std::chrono::milliseconds idleTimeout{10000};  // a connection silent this long is closed
    // Open at once. Past it a newcomer takes the place of the connection open longest that has
    // not sent a whole request head with the token; when every one has, the newcomer is closed.
    std::size_t maxConnections = 32;
    std::chrono::milliseconds requestTimeout{10000};  // from its first byte, a request's whole time
  };

  // Stores the token trimmed; no listener until start.
  OpenAgentHTTPServer(std::string_view token, std::uint16_t port, Handler handler);
  OpenAgentHTTPServer(std::string_view token, std::uint16_t port, Handler handler, Limits limits);
  ~OpenAgentHTTPServer();
  OpenAgentHTTPServer(const OpenAgentHTTPServer&) = delete;
  OpenAgentHTTPServer& operator=(const OpenAgentHTTPServer&) = delete;

  const std::string& token() const { return token_; }
  std::uint16_t port() const { return port_; }

  // Return at once; the listener (127.0.0.1 only) is created or dropped on the server's
  // thread. A port that cannot be bound leaves the interface silently unreachable.
  void start();
  void stop();
  // The port listened on once pending starts and stops took effect (waiting up to
  // `limit`); 0 when not listening.
  std::uint16_t listeningPort(std::chrono::milliseconds limit) const;

  // The complete response for the bytes received so far on one connection, or nullopt
  // while the request is incomplete. Calls the handler at most once, only when it answers.
  static std::optional<std::string> respondIfComplete(std::string_view raw, std::string_view expectedToken,
                                                      const Handler& handler);

  // One connection's bytes, evaluated as they come: the header end and the content
  // length are kept between reads, so each read costs work in proportion to its size.
  // respond() gives what respondIfComplete gives for all bytes appended so far.
  class RequestBuffer {
   public:
    void append(std::string_view bytes);
    std::optional<std::string> respond(std::string_view expectedToken, const Handler& handler);
    std::size_t size() const { return bytes_.size(); }
    // True once the whole request head has come and carries the expected bearer token.
    bool headCarriesToken(std::string_view expectedToken);

   private:
    void scanUtf8();
    void scanSeparators();
    void parseHead(std::size_t headEnd);

    std::string bytes_;
    std::size_t utf8Checked_ = 0;  // bytes_[0, utf8Checked_) are whole, valid sequences
    bool utf8Invalid_ = false;
    std::size_t crlfScanned_ = 0;  // separator searches resume here
    std::size_t lflfScanned_ = 0;
    std::optional<std::size_t> crlf_;  // offset of the first CR LF CR LF
    std::optional<std::size_t> lflf_;  // offset of the first LF LF
    std::optional<std::size_t> parsedHeadEnd_;
    std::string method_;
    std::string path_;
    Headers headers_;
    std::int64_t contentLength_ = 0;
  };

  static std::string httpJSON(int status, const platform::json::Json& body);
  static std::string httpRaw(int status, const Headers& headers, std::string_view body);
  // Header lines to lower-case names and trimmed values; a later one replaces an earlier one.
  static Headers parseHeaders(const std::vector<std::string>& lines);
  static bool authorize(const Headers& headers, std::string_view expectedToken);
  // Absent or null: false; a boolean itself; a number unless zero; "true", "1" or "yes"
  // (trimmed, any case); anything else false.
  static bool parseBool(const platform::json::Json* value);

 private:
  std::string token_;
  std::uint16_t port_;
  Handler handler_;
  std::unique_ptr<platform::loopback_server::Server> server_;
};

}  // namespace flarepost
