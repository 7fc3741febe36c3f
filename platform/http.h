#pragma once
// One HTTP(S) exchange over libcurl. TLS peers are always verified; redirects
// are not followed; no User-Agent is sent unless the caller gives one.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent as given; absent sends none
  std::chrono::milliseconds timeout{60000};
  // Extra trust anchors (PEM file) in place of the system's, for loopback test servers.
  std::optional<std::filesystem::path> caFile;
};

struct Response {
  long status = 0;
  Headers headers;  // as received, names in their original case
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A failed exchange. The text names what failed (connection, TLS, time-out, a
// malformed request) and never holds request headers or bodies.
struct TransportError {
  std::string message;
  bool timedOut = false;
  bool operator==(const TransportError&) const = default;
};

// Blocking; safe to call from several threads at once.
std::expected<Response, TransportError> send(const Request& request);

// True for "https://" with a host, or "http://" to 127.0.0.1, ::1 or localhost.
bool isAllowedEndpoint(std::string_view url);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~),
// so the result is one path segment or one query value.
std::string percentEncode(std::string_view text);

}  // namespace platform::http
