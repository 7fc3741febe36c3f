/*
 * Performs one blocking HTTP/1.1 GET against a loopback peer by driving a private io_context on
 * the calling thread. get parses the URL and keeps only loopback endpoints. It then chains
 * connect, write and read as nested async handlers that share local flags. The caller's loop runs
 * the context until the last handler sets done or the deadline passes, and the socket is closed
 * before returning either way.
 */
#include "platform/loopback_http.h"

#include <vector>

#include "platform/asio.h"
#include "platform/loopback_url.h"

namespace platform::loopback_http {

using namespace platform::net;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<Response> get(std::string_view text, std::chrono::steady_clock::time_point deadline) {
  auto parsed = url::parse(text);
  if (!parsed || parsed->scheme != "http") return std::nullopt;
  auto port = url::effectivePort(*parsed);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& address : url::loopbackAddresses(parsed->host)) {
    error_code ec;
    auto a = asio::ip::make_address(address, ec);
    if (!ec && port) endpoints.emplace_back(a, static_cast<unsigned short>(*port));
  }
  if (endpoints.empty()) return std::nullopt;
  // The Host header puts the brackets of an IPv6 literal back and carries the port only when the
  // URL wrote one, so host ::1 with port 9222 gives "[::1]:9222".
  std::string host = parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
  if (parsed->port) host += ":" + std::to_string(*parsed->port);

  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::empty_body> request{http::verb::get, parsed->target, 11};
  request.set(http::field::host, host);
  request.set(http::field::user_agent, "harrow");
  request.set(http::field::cache_control, "no-cache");
  request.set(http::field::connection, "close");
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  bool done = false;
  bool ok = false;

  stream.async_connect(endpoints, [&](error_code ec, const tcp::endpoint&) {
    if (ec) {
      done = true;
      return;
    }
    http::async_write(stream, request, [&](error_code wec, std::size_t) {
      if (wec) {
        done = true;
        return;
      }
      http::async_read(stream, buffer, response, [&](error_code rec, std::size_t) {
        done = true;
        ok = !rec;
      });
    });
  });
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ioc.restart();
    // When the context has stopped with no handler left and done still false, nothing more can
    // complete, so the loop ends before the deadline.
    if (ioc.run_one_until(deadline) == 0 && ioc.stopped() && !done) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  // Operations still pending finish with errors after the close; this gives their handlers, which
  // reference locals of this frame, up to 200 ms to run before the stream and context are
  // destroyed.
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(200));
  if (!done || !ok) return std::nullopt;
  return Response{static_cast<int>(response.result_int()), std::move(response.body())};
}

}  // namespace platform::loopback_http
