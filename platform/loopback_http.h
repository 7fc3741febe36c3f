#pragma once
// A synchronous HTTP/1.1 GET for loopback peers (DevTools endpoints), bounded by a deadline.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::loopback_http {

struct Response {
  int status = 0;
  std::string body;
};

// GETs an http:// URL whose host is a loopback address or "localhost". Nullopt when the
// URL is not such a URL, the connection fails, or no whole response arrived by the deadline.
// Sends no cookies and reads no cache; the connection is closed before returning.
std::optional<Response> get(std::string_view url, std::chrono::steady_clock::time_point deadline);

}  // namespace platform::loopback_http
