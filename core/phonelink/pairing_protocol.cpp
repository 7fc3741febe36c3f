/*
 * Builds and reads the pairing link, and converts the pairing request and response records to and
 * from JSON. buildQrUrl writes the fixed scheme and host, then all eight query items in one order,
 * percent-encoding each name and value with appendEncoded. parseQrUrl checks the link's
 * characters, scheme, authority and every escape, requires scheme "vireo" and host "pair", splits
 * the query on "&", decodes each item with percentDecode and picks fields by the first item of
 * each name. The helpers in the unnamed namespace keep no state.
 */
#include "core/phonelink/pairing_protocol.h"
#include "platform/json_full.h"

#include <array>
#include <vector>

namespace flarepost {

namespace json = platform::json;

namespace {

// Plain ASCII tests that do not depend on the locale; no byte of a multibyte UTF-8 character
// matches any of them.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Characters a query item may carry unescaped. "&" separates items and "="
// ends a name, so neither stands unescaped where it would change the split;
// "+" stays as it is, so Base64 keeps its "+", "/" and "=" readable.
bool allowedInQueryItem(char c, bool isValue) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case ':': case '@': case '/': case '?':
      return true;
    // In a name "=" would end the name early, so it is escaped there; in a value the split has
    // already happened at the first "=", so a Base64 key such as "ab==" is written as is.
    case '=':
      return isValue;
    default:
      return false;
  }
}

// Writes any byte that is not allowed as "%" and two upper-case hex digits, so a space becomes
// "%20" and "&" becomes "%26"; each byte of a multibyte character is escaped on its own.
void appendEncoded(std::string& out, std::string_view s, bool isValue) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    if (allowedInQueryItem(c, isValue)) {
      out.push_back(c);
    } else {
      // The cast to unsigned char keeps bytes above 127 from going negative, so both nibble
      // indices stay in 0..15.
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
}

// Accepts either case of hex letter; callers treat -1 as a bad escape.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that may stand in a URL at all (RFC 3986), "%" escapes checked separately.
bool allowedInUrl(char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

// Decodes each "%XY" into one byte and copies every other character; "+" stays "+" and does not
// become a space.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both i+1 and i+2 must lie inside s: for "%4", of size 2 with i = 0, 2 >= 2 rejects it.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
    i += 2;
  }
  return out;
}

struct QueryItem {
  std::string name;
  std::optional<std::string> value;
};

// Decimal 0...65535 with an optional "+", or "-" before zeros only.
std::optional<std::uint16_t> parsePort(std::string_view s) {
  // The range is checked after every digit, so v stays below 655360 and fits in 32 bits; "+80" and
  // "0080" give 80, "-0" gives 0, while "-1", "65536" and "+" give nullopt.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (negative && v != 0) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

// --- records ---

PairingProtocol::PairRequest PairingProtocol::PairRequest::fromJson(const json::Json& j) {
  // All three fields are read with req, while PairResponse reads only "ok" that way and every
  // other field with opt.
  PairRequest r;
  r.code = json::req<std::string>(j, "code");
  r.phoneName = json::req<std::string>(j, "phoneName");
  r.phonePort = json::req<std::uint16_t>(j, "phonePort");
  return r;
}

json::Json PairingProtocol::PairRequest::toJson() const {
  json::Json j = json::Json::object();
  json::put(j, "code", code);
  json::put(j, "phoneName", phoneName);
  json::put(j, "phonePort", phonePort);
  return j;
}

PairingProtocol::PairResponse PairingProtocol::PairResponse::fromJson(const json::Json& j) {
  PairResponse r;
  r.ok = json::req<bool>(j, "ok");
  r.pcName = json::opt<std::string>(j, "pcName");
  r.error = json::opt<std::string>(j, "error");
  r.macId = json::opt<std::string>(j, "macId");
  r.e2eRootKey = json::opt<std::string>(j, "e2eRootKey");
  r.relayURL = json::opt<std::string>(j, "relayURL");
  r.relayToken = json::opt<std::string>(j, "relayToken");
  return r;
}

json::Json PairingProtocol::PairResponse::toJson() const {
  json::Json j = json::Json::object();
  json::put(j, "ok", ok);
  json::put(j, "pcName", pcName);
  json::put(j, "error", error);
  json::put(j, "macId", macId);
  json::put(j, "e2eRootKey", e2eRootKey);
  json::put(j, "relayURL", relayURL);
  json::put(j, "relayToken", relayToken);
  return j;
}

// --- link ---

std::string PairingProtocol::buildQrUrl(std::string_view host, std::uint16_t port, std::string_view code,
                                        std::string_view name, const std::optional<std::string>& macId,
                                        const std::optional<std::string>& e2eRootKey,
                                        const std::optional<std::string>& relayURL,
                                        const std::optional<std::string>& relayToken) {
  // items holds views into the arguments and into portText, so the port's text is kept in a local
  // that lives until out is built.
  const std::string portText = std::to_string(port);
  const std::array<std::pair<std::string_view, std::optional<std::string_view>>, 8> items{{
      {"host", host},
      {"port", portText},
      {"code", code},
      {"name", name},
      {"mac_id", macId ? std::optional<std::string_view>(*macId) : std::nullopt},
      {"e2e", e2eRootKey ? std::optional<std::string_view>(*e2eRootKey) : std::nullopt},
      {"relay", relayURL ? std::optional<std::string_view>(*relayURL) : std::nullopt},
      {"relay_token", relayToken ? std::optional<std::string_view>(*relayToken) : std::nullopt},
  }};
  std::string out;
  out.append(urlScheme).append("://").append(urlHost).push_back('?');
  bool first = true;
  for (const auto& [key, value] : items) {
    if (!first) out.push_back('&');
    first = false;
    appendEncoded(out, key, false);
    // An absent value writes the bare name; an empty string writes "name=", which parseQrUrl reads
    // back as an empty value, not as absent.
    if (value) {
      out.push_back('=');
      appendEncoded(out, *value, true);
    }
  }
  return out;
}

std::optional<PairingProtocol::PairUrlContents> PairingProtocol::parseQrUrl(std::string_view link) {
  // A space, a quote or a raw non-ASCII byte anywhere rejects the whole link before any splitting.
  for (char c : link)
    if (!allowedInUrl(c)) return std::nullopt;

  // scheme ":"
  std::size_t colon = link.find(':');
  // The scheme runs to the first ":" in the link, must be non-empty and must start with a letter;
  // the case-sensitive comparison with urlScheme comes later.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(link[0])) return std::nullopt;
  std::string_view scheme = link.substr(0, colon);
  for (char c : scheme)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = link.substr(colon + 1);

  // Drop the fragment first: "?" or "&" after "#" belong to it.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    if (rest.find('#', hash + 1) != std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  // The query begins at the first "?" before the fragment; any later "?" stays inside the query.
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  // "//" authority, then an optional path
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // rest no longer holds the query, so the authority ends at the first "/" or at the end; userinfo
  // up to the last "@" is dropped, so "//u@pair:1" leaves host "pair".
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // Text after the first ":" is the port: it may be empty but must be all digits, and its value is
  // not used.
  if (std::size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    for (char d : authority.substr(c + 1))
      if (!isDigit(d)) return std::nullopt;
  }
  // Escapes are checked over the whole link, fragment included, although only query items are
  // decoded.
  for (std::size_t i = 0; i < link.size(); ++i) {
    if (link[i] == '%' && (i + 2 >= link.size() || hexValue(link[i + 1]) < 0 || hexValue(link[i + 2]) < 0))
      return std::nullopt;
  }

  if (scheme != urlScheme || host != urlHost) return std::nullopt;
  if (!query || query->empty()) return std::nullopt;

  std::vector<QueryItem> items;
  std::size_t start = 0;
  // start passes size only after the last item, so a trailing "&" yields one more item with an
  // empty name and no value: "a=1&" gives "a" and "".
  while (start <= query->size()) {
    std::size_t end = query->find('&', start);
    if (end == std::string_view::npos) end = query->size();
    std::string_view raw = query->substr(start, end - start);
    QueryItem item;
    // Only the first "=" splits, so "e2e=ab==" reads as "ab=="; names are compared after decoding,
    // so an escaped name matches its plain form.
    std::size_t eq = raw.find('=');
    auto name = percentDecode(raw.substr(0, eq));
    if (!name) return std::nullopt;
    item.name = std::move(*name);
    if (eq != std::string_view::npos) {
      auto value = percentDecode(raw.substr(eq + 1));
      if (!value) return std::nullopt;
      item.value = std::move(*value);
    }
    items.push_back(std::move(item));
    start = end + 1;
  }

  // The first item of a name decides, even when it has no value.
  auto field = [&items](std::string_view name) -> std::optional<std::string> {
    for (const auto& item : items)
      if (item.name == name) return item.value;
    return std::nullopt;
  };

  auto hostValue = field("host");
  auto portValue = field("port");
  auto codeValue = field("code");
  // By the first-item rule "code&code=7" counts as having no code, and the link is refused.
  if (!hostValue || !portValue || !codeValue) return std::nullopt;
  auto port = parsePort(*portValue);
  if (!port) return std::nullopt;

  PairUrlContents out;
  // host is checked only for being present, so "host=" gives an empty host.
  out.host = std::move(*hostValue);
  out.port = *port;
  out.code = std::move(*codeValue);
  // A bare "name" item also becomes "Mac", but "name=" keeps an empty name; the four optional
  // fields stay nullopt when absent or bare.
  out.name = field("name").value_or("Mac");
  out.macId = field("mac_id");
  out.e2eRootKey = field("e2e");
  out.relayURL = field("relay");
  out.relayToken = field("relay_token");
  return out;
}

}  // namespace flarepost
