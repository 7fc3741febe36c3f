#pragma once
// The parts of an http:// or ws:// URL that the loopback clients need.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::url {

struct Url {
  std::string scheme;        // lower-cased
  std::string host;          // as written; brackets of an IPv6 literal removed
  std::optional<int> port;   // only when written
  std::string target;        // path and query, "/" when empty
  bool operator==(const Url&) const = default;
};

// Parses "scheme://[user@]host[:port][/path][?query][#fragment]". Nullopt for text that
// is not such a URL (no scheme, an empty host, a port that is not 0 to 65535, spaces).
std::optional<Url> parse(std::string_view text);
// The port written in the URL, else the scheme's default (80 for http and ws, 443 for https and wss).
std::optional<int> effectivePort(const Url& url);
// The addresses a loopback client may connect to for host: "localhost" gives 127.0.0.1
// and ::1, a loopback IP literal gives itself, anything else gives none.
std::vector<std::string> loopbackAddresses(std::string_view host);

}  // namespace platform::url
