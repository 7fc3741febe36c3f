#pragma once
// A recording HTTP(S) server on 127.0.0.1 at an ephemeral port for tests.
// Replies come from a script (in order), then from a handler or the default
// reply. Every request is recorded whole. Runs on its own thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;  // as received
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;   // target before "?"
  std::string query() const;  // target after "?", empty without one
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  HeaderList headers;
  bool hang = false;  // never answer (the connection is dropped when the server stops)

  static ScriptedReply json(int status, std::string body) {
    return ScriptedReply{status, std::move(body), {{"Content-Type", "application/json"}}, false};
  }
};

// A self-signed certificate for 127.0.0.1 and localhost and its key, as PEM texts.
struct TlsIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
  static TlsIdentity selfSigned();
};

class HttpServer {
 public:
  // Plain HTTP, or HTTPS with the given identity.
  explicit HttpServer(std::optional<TlsIdentity> tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (or "https://").
  std::string baseUrl() const;

  // Queues one reply; queued replies answer requests in order.
  void enqueue(ScriptedReply reply);
  // Answers requests once the queue is empty (default: 404 with an empty body).
  void setDefaultReply(ScriptedReply reply);
  void setHandler(std::function<ScriptedReply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
