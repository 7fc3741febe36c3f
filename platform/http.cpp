/*
 * Sends one HTTP request through libcurl's easy interface. It rejects header names, values or
 * methods that could inject lines, and allows only http and https, with no redirects and with peer
 * and host verification. Loopback addresses bypass any proxy. Body and headers are gathered by
 * callbacks into a Response, and transport failures become a TransportError that flags timeouts.
 * isAllowedEndpoint admits https anywhere and plain http only to loopback; percentEncode escapes
 * every byte outside the unreserved set.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace platform::http {

namespace {

// The case folding covers ASCII letters only; other bytes must match exactly.
bool asciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void globalInit() {
  static std::once_flag once;
  // call_once runs the global setup exactly once, even when several threads send at the same
  // moment.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A line break or NUL inside a header would let the value add headers of its own.
bool safeHeaderPart(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // Returning the full count tells curl every byte was taken; any other count aborts the transfer.
  return size * count;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * count);
  // A new status line (after 100 Continue, say) starts a new header block.
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // "Content-Type: text/plain\r\n" gives ("Content-Type", "text/plain"); the blank line that
    // ends the block has no colon and is skipped.
    headers->emplace_back(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
  }
  return size * count;
}

TransportError failure(CURLcode code, const char* detail) {
  // curl's error buffer is more specific, and is used when it holds text; otherwise the generic
  // text for the code is used.
  std::string text = (detail && *detail) ? std::string(detail) : std::string(curl_easy_strerror(code));
  return TransportError{std::move(text), code == CURLE_OPERATION_TIMEDOUT};
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (asciiIEquals(k, name)) return v;
  }
  return std::nullopt;
}

std::expected<Response, TransportError> send(const Request& request) {
  globalInit();
  for (const auto& [name, value] : request.headers) {
    // A colon in a name would move where the receiver splits the name from the value.
    if (name.empty() || name.find(':') != std::string::npos || !safeHeaderPart(name) || !safeHeaderPart(value)) {
      return std::unexpected(TransportError{"invalid request header", false});
    }
  }
  if (request.method.empty() || !safeHeaderPart(request.method) || request.method.find(' ') != std::string::npos) {
    return std::unexpected(TransportError{"invalid request method", false});
  }
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(TransportError{"could not start a transfer", false});
  CURL* c = curl.get();

  Response response;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  // Zero means no timeout to curl, so a zero or negative timeout becomes 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count() > 0 ? request.timeout.count() : 1));
  if (request.caFile) curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile->c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);

  // A GET with a body falls to the custom-request branch, so the body is still sent.
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // The size is set explicitly so a body holding NUL bytes is sent whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  }

  curl_slist* raw = nullptr;
  auto append = [&](const std::string& line) -> bool {
    // On failure raw still points to the list built so far, so the unique_ptr below frees it.
    curl_slist* next = curl_slist_append(raw, line.c_str());
    if (!next) return false;
    raw = next;
    return true;
  };
  bool ok = true;
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (asciiIEquals(name, "Content-Type")) hasContentType = true;
    // "Name;" is curl's way to send a header whose value is empty.
    ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  // curl would otherwise add a form content type and an Expect header of its own.
  if (request.body && !hasContentType) ok = ok && append("Content-Type:");
  ok = ok && append("Expect:");
  std::unique_ptr<curl_slist, ListDeleter> list(raw);
  if (!ok) return std::unexpected(TransportError{"out of memory", false});
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) return std::unexpected(failure(code, errorText));
  // The status is read only after a completed transfer; a 404 or 500 is a Response, not a
  // TransportError, and with redirects off a 3xx comes back as is.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

bool isAllowedEndpoint(std::string_view url) {
  if (url.empty() || url.find('\0') != std::string_view::npos) return false;
  // curl's parser forgives "https:/host" and "https:///host"; an endpoint is written out in full.
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep + 3 >= url.size() || url[sep + 3] == '/') return false;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return false;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return false;
  if (asciiIEquals(*scheme, "https")) return true;
  if (!asciiIEquals(*scheme, "http")) return false;
  // curl reports an IPv6 host with its brackets, hence "[::1]".
  return *host == "127.0.0.1" || *host == "[::1]" || asciiIEquals(*host, "localhost");
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    // The unreserved characters of RFC 3986 pass through unchanged: "a b/c" gives "a%20b%2Fc".
    bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                      ch == '.' || ch == '_' || ch == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xF]);
    }
  }
  return out;
}

}  // namespace platform::http
