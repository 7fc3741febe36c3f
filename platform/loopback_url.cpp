/*
 * Splits URL text into scheme, host, port and request target by plain string scanning. It then
 * answers the two questions the loopback clients ask of a URL: which port to dial and which
 * addresses count as loopback. parse drops userinfo and the fragment, and effectivePort and
 * loopbackAddresses work on what it returns.
 */
#include "platform/loopback_url.h"

#include <cctype>
#include <arpa/inet.h>
#include <charconv>
#include <cstring>

namespace platform::url {

std::optional<Url> parse(std::string_view text) {
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Url url;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // A space, control character or DEL anywhere in the text rejects all of it, not only the part it
  // sits in.
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    // Without brackets the last ':' separates the port, so "localhost:9222" gives host localhost
    // and port 9222.
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  url.host = std::string(host);
  if (!port.empty()) {
    int value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars must consume every character, so "80x" and "+80" fail; "-1" parses but fails the
    // range check.
    if (ec != std::errc() || p != port.data() + port.size() || value < 0 || value > 65535) return std::nullopt;
    url.port = value;
  }
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  url.target = tail.empty() ? "/" : std::string(tail);
  if (url.target.front() == '?') url.target.insert(url.target.begin(), '/');
  return url;
}

std::optional<int> effectivePort(const Url& url) {
  if (url.port) return url.port;
  if (url.scheme == "http" || url.scheme == "ws") return 80;
  if (url.scheme == "https" || url.scheme == "wss") return 443;
  return std::nullopt;
}

std::vector<std::string> loopbackAddresses(std::string_view host) {
  if (host == "localhost") return {"127.0.0.1", "::1"};
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return {h};
    return {};
  }
  in6_addr v6{};
  // An IPv6 literal counts only when it equals ::1 exactly.
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0) return {h};
  return {};
}

}  // namespace platform::url
