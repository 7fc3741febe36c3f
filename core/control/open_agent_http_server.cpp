/*
 * Turns the bytes one connection sends into one HTTP reply. ConnectionEvaluator feeds each read
 * into a RequestBuffer, which tracks UTF-8 validity and the header separator incrementally. Once
 * the head and the declared body have both arrived, respond parses the head, routes by method and
 * path, and checks the bearer token. For the open-agent POST it then decodes the JSON body and
 * calls the host handler. Replies are built by httpJSON or httpRaw with wildcard CORS headers, and
 * JSON replies ask for the connection to close.
 */
#include "core/control/open_agent_http_server.h"

#include <charconv>
#include <vector>

#include "platform/crypto.h"
#include "platform/json_full.h"
#include "platform/loopback_server.h"
#include "platform/text.h"

namespace flarepost {

using platform::json::Json;
namespace text = platform::text;

namespace {

// This is the only route that reaches the handler; health is answered here without it.
constexpr std::string_view kPath = "/v1/open-agent";

// Any status not listed gets "OK", so a new status code needs its own case here to carry the right
// phrase.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "OK";
  }
}

// The wildcard origin lets browser pages call in; authorization rests on the bearer token, not on
// the origin. These headers go on every reply, including the OPTIONS answer.
OpenAgentHTTPServer::Headers corsHeaders() {
  return {{"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
          {"Access-Control-Allow-Headers", "Authorization, Content-Type"}};
}

// Error bodies share one shape: ok is false and error holds a short code, with a message only in
// the overload that takes one.
Json failure(std::string_view error) { return Json{{"ok", false}, {"error", error}}; }

Json failure(std::string_view error, std::string_view message) {
  return Json{{"ok", false}, {"error", error}, {"message", message}};
}

// Lines of the header block, split at every line break Unicode knows; empty lines dropped.
std::vector<std::string> splitLines(std::string_view block) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // cut keeps the piece before a break and moves start past the break's bytes. A zero-length
  // piece, such as the one between the CR and LF of "\r\n", is dropped, so a CRLF ending acts as a
  // single break.
  auto cut = [&](std::size_t end, std::size_t breakLength) {
    if (end > start) lines.emplace_back(block.substr(start, end - start));
    start = end + breakLength;
  };
  for (std::size_t i = 0; i < block.size();) {
    const auto c = static_cast<unsigned char>(block[i]);
    std::size_t len = 0;
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      len = 1;
    } else if (c == 0xC2 && i + 1 < block.size() && static_cast<unsigned char>(block[i + 1]) == 0x85) {
      len = 2;  // U+0085
    } else if (c == 0xE2 && i + 2 < block.size() && static_cast<unsigned char>(block[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(block[i + 2]) == 0xA8 || static_cast<unsigned char>(block[i + 2]) == 0xA9)) {
      len = 3;  // U+2028, U+2029
    }
    if (len > 0) {
      cut(i, len);
      i += len;
    } else {
      ++i;
    }
  }
  // Flushes the text after the last break; "A\r\nB" gives the lines "A" and "B".
  cut(block.size(), 0);
  return lines;
}

// A decimal integer with an optional sign; nullopt for anything else, overflow included.
std::optional<std::int64_t> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  // The digit check above already rejects spaces and a second sign, where from_chars would stop
  // early. ec catches values beyond the uint64 range.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // The negative range is one larger: "-9223372036854775808" gives INT64_MIN, which negating a
    // positive int64 could not produce.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// A run of spaces counts as one separator, and leading or trailing spaces add no empty pieces:
// "GET  /x " splits into "GET" and "/x". Tabs are not separators.
std::vector<std::string_view> splitAtSpaces(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) pieces.push_back(line.substr(start, i - start));
  }
  return pieces;
}

// A missing or non-string value reads as empty, which callers treat as absent.
std::string trimmedString(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return text::trim(it->get_ref<const std::string&>());
}

std::string openAgent(std::string_view bodyBytes, const OpenAgentHTTPServer::Handler& handler) {
  using HTTP = OpenAgentHTTPServer;
  // The body must be a JSON object; anything else, a valid JSON array included, gets 400
  // invalid_json before any field is read.
  auto parsed = platform::json::parse(bodyBytes);
  if (!parsed || !parsed->is_object()) return HTTP::httpJSON(400, failure("invalid_json"));
  const Json& body = *parsed;

  HTTP::Request request;
  request.workspacePath = trimmedString(body, "workspacePath");
  // prompt wins whenever it is a string, even a blank one; text is read only when prompt is
  // missing or not a string. So {"prompt":" ","text":"hi"} fails with missing_fields.
  if (auto it = body.find("prompt"); it != body.end() && it->is_string()) {
    request.prompt = text::trim(it->get_ref<const std::string&>());
  } else {
    request.prompt = trimmedString(body, "text");
  }
  if (std::string id = trimmedString(body, "clientRequestId"); !id.empty()) request.clientRequestId = std::move(id);
  auto force = body.find("forceNew");
  // forceNew goes through parseBool, so true, 1 and "yes" all set it.
  request.forceNew = HTTP::parseBool(force == body.end() ? nullptr : &*force);

  if (request.workspacePath.empty() || request.prompt.empty())
    return HTTP::httpJSON(400, failure("missing_fields", "workspacePath and prompt are required"));

  // Starts as failed, so a missing handler and a handler that throws both end in 500 with "handler
  // failed".
  HTTP::HandlerResult result = std::unexpected(HTTP::HandlerError::failed("handler failed"));
  if (handler) {
    try {
      result = handler(request);
    } catch (...) {
      // The host's failure must not take the server thread with it.
    }
  }
  if (result) {
    Json reply{{"ok", true},
               {"composerId", result->composerId},
               {"workspacePath", result->workspacePath},
               {"reused", result->reused}};
    // clientRequestId is echoed only when the request carried a non-blank one.
    if (request.clientRequestId) reply["clientRequestId"] = *request.clientRequestId;
    return HTTP::httpJSON(200, reply);
  }
  const auto& error = result.error();
  switch (error.kind) {
    case HTTP::HandlerError::Kind::badRequest: return HTTP::httpJSON(400, failure("bad_request", error.message));
    case HTTP::HandlerError::Kind::unavailable: return HTTP::httpJSON(503, failure("unavailable", error.message));
    case HTTP::HandlerError::Kind::failed: return HTTP::httpJSON(500, failure("failed", error.message));
    // This kind gets a fixed message, since its HandlerError carries none.
    case HTTP::HandlerError::Kind::workspaceNotInRecents:
      return HTTP::httpJSON(422, failure("workspace_not_in_recents",
                                         "workspacePath must already appear under Cursor Agents Recents"));
  }
  // Reached only for a kind value outside the listed enumerators; it is answered as a plain
  // failure.
  return HTTP::httpJSON(500, failure("failed", error.message));
}

// One evaluator exists per connection, made by the server's factory. It holds references to the
// owning server's token_ and handler_, so it must not outlive that OpenAgentHTTPServer.
class ConnectionEvaluator final : public platform::loopback_server::Evaluator {
 public:
  ConnectionEvaluator(const std::string& token, const OpenAgentHTTPServer::Handler& handler)
      : token_(token), handler_(handler) {}

  platform::loopback_server::Step received(std::string_view bytes) override {
    using platform::loopback_server::Step;
    buffer_.append(bytes);
    // Answering comes before the size check: a buffer already past kMaxIncompleteRequest still
    // gets its real reply when it holds a whole request. 413 is sent only for bytes that are still
    // incomplete.
    if (auto response = buffer_.respond(token_, handler_)) return Step::replyWith(std::move(*response));
    if (buffer_.size() > OpenAgentHTTPServer::kMaxIncompleteRequest)
      return Step::replyWith(OpenAgentHTTPServer::httpJSON(413, failure("payload_too_large")));
    // Once true it stays true. Until then each read retries, and the head is reparsed only when
    // its end offset changed.
    if (!keepsPlace_) keepsPlace_ = buffer_.headCarriesToken(token_);
    return Step::readMore();
  }
  // Without the token a head proves nothing: anyone could send one to hold a place.
  bool keepsPlace() const override { return keepsPlace_; }

 private:
  bool keepsPlace_ = false;
  const std::string& token_;
  const OpenAgentHTTPServer::Handler& handler_;
  OpenAgentHTTPServer::RequestBuffer buffer_;
};

}  // namespace

// --- RequestBuffer ---

void OpenAgentHTTPServer::RequestBuffer::append(std::string_view bytes) {
  bytes_.append(bytes);
  scanUtf8();
  scanSeparators();
}

void OpenAgentHTTPServer::RequestBuffer::scanUtf8() {
  // An invalid byte is final, because later bytes cannot repair it. respond then never answers,
  // which leaves the connection to the size limit or the timeouts.
  if (utf8Invalid_) return;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data());
  const std::size_t n = bytes_.size();
  std::size_t i = utf8Checked_;
  while (i < n) {
    const unsigned b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    // lo and hi bound only the second byte and are reset to 80–BF after it. The narrowed bounds
    // reject overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
    unsigned lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong two-byte forms, so they fall to the invalid branch along
    // with 80–C1 and F5–FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      utf8Invalid_ = true;
      return;
    }
    for (std::size_t k = 1; k <= need; ++k) {
      // utf8Checked_ stops at the lead byte, so the next scan rereads this sequence from its start
      // once more bytes have arrived.
      if (i + k >= n) {  // a sequence cut by the end of what has come so far
        utf8Checked_ = i;
        return;
      }
      const unsigned b = p[i + k];
      if (b < lo || b > hi) {
        utf8Invalid_ = true;
        return;
      }
      lo = 0x80;
      hi = 0xBF;
    }
    i += need + 1;
  }
  utf8Checked_ = i;
}

void OpenAgentHTTPServer::RequestBuffer::scanSeparators() {
  const std::string_view all(bytes_);
  if (!crlf_) {
    auto at = all.find("\r\n\r\n", crlfScanned_);
    if (at != std::string_view::npos) crlf_ = at;
    else crlfScanned_ = all.size() >= 3 ? all.size() - 3 : 0;
  }
  // LF LF is sought only while no CRLF separator is known. respond uses the CRLF offset whenever
  // one exists, even if an LF LF was found earlier.
  if (!crlf_ && !lflf_) {
    auto at = all.find("\n\n", lflfScanned_);
    if (at != std::string_view::npos) lflf_ = at;
    else lflfScanned_ = all.empty() ? 0 : all.size() - 1;
  }
}

void OpenAgentHTTPServer::RequestBuffer::parseHead(std::size_t headEnd) {
  // Recording the offset lets respond and headCarriesToken parse a given head only once.
  parsedHeadEnd_ = headEnd;
  std::vector<std::string> lines = splitLines(std::string_view(bytes_).substr(0, headEnd));
  std::string requestLine;
  if (!lines.empty()) {
    // The first non-empty line is the request line; the remaining lines are headers.
    requestLine = std::move(lines.front());
    lines.erase(lines.begin());
  }
  const auto pieces = splitAtSpaces(requestLine);
  // The method is upper-cased, so "get" routes like "GET". The path is compared exactly, so
  // "/health?x" does not match.
  method_ = pieces.empty() ? std::string() : text::upper(pieces[0]);
  path_ = pieces.size() > 1 ? std::string(pieces[1]) : std::string();
  headers_ = parseHeaders(lines);
  auto it = headers_.find("content-length");
  // A missing or unparseable length counts as 0, so such a request is answered without waiting for
  // a body. A negative length is kept for respond to reject.
  contentLength_ = it == headers_.end() ? 0 : parseInteger(it->second).value_or(0);
}

bool OpenAgentHTTPServer::RequestBuffer::headCarriesToken(std::string_view expectedToken) {
  // Either separator can end the head; CRLF wins when both are known, as in respond.
  const std::optional<std::size_t> headEnd = crlf_ ? crlf_ : lflf_;
  // The head must lie wholly inside validated UTF-8 before its headers are read.
  if (utf8Invalid_ || !headEnd || utf8Checked_ < *headEnd) return false;
  if (parsedHeadEnd_ != *headEnd) parseHead(*headEnd);
  return authorize(headers_, expectedToken);
}

std::optional<std::string> OpenAgentHTTPServer::RequestBuffer::respond(std::string_view expectedToken,
                                                                       const Handler& handler) {
  // Any unchecked byte, even a sequence cut off after the head, means wait: the reply is built
  // only from fully validated bytes.
  if (utf8Invalid_ || utf8Checked_ < bytes_.size()) return std::nullopt;
  std::size_t headEnd, separator;
  if (crlf_) {
    headEnd = *crlf_;
    separator = 4;
  } else if (lflf_) {
    headEnd = *lflf_;
    separator = 2;
  } else {
    return std::nullopt;
  }
  if (parsedHeadEnd_ != headEnd) parseHead(headEnd);

  if (contentLength_ < 0) return httpJSON(400, failure("bad_request", "content-length must not be negative"));
  const std::size_t bodyStart = headEnd + separator;
  // bodyStart never passes the end of the buffer, because the separator lies wholly inside it.
  const std::size_t available = bytes_.size() - bodyStart;
  // Bytes beyond the declared length are ignored; a length of 5 with 8 body bytes is answered from
  // the first 5.
  if (static_cast<std::uint64_t>(contentLength_) > available) return std::nullopt;
  const std::string_view body = std::string_view(bytes_).substr(bodyStart, static_cast<std::size_t>(contentLength_));

  // The preflight is answered for any path and without the token, since browsers send it without
  // credentials.
  if (method_ == "OPTIONS") {
    Headers headers = corsHeaders();
    headers["Content-Length"] = "0";
    return httpRaw(204, headers, {});
  }
  // Both spellings of the health path are accepted, and both require the token.
  if (method_ == "GET" && (path_ == "/v1/health" || path_ == "/health")) {
    if (!authorize(headers_, expectedToken)) return httpJSON(401, failure("unauthorized"));
    return httpJSON(200, Json{{"ok", true}, {"service", "sable-open-agent"}});
  }
  if (method_ == "POST" && path_ == kPath) {
    if (!authorize(headers_, expectedToken)) return httpJSON(401, failure("unauthorized"));
    return openAgent(body, handler);
  }
  // Anything else, a GET to the open-agent path included, gets 404.
  return httpJSON(404, failure("not_found"));
}

// --- static helpers ---

std::optional<std::string> OpenAgentHTTPServer::respondIfComplete(std::string_view raw, std::string_view expectedToken,
                                                                  const Handler& handler) {
  // A fresh buffer is used each call, so the whole input is scanned again, unlike the evaluator's
  // incremental use.
  RequestBuffer buffer;
  buffer.append(raw);
  return buffer.respond(expectedToken, handler);
}

std::string OpenAgentHTTPServer::httpJSON(int status, const Json& body) {
  // A non-object body is replaced by {"ok":false}, so every JSON reply is an object.
  std::string data = platform::json::compact(body.is_object() ? body : Json{{"ok", false}});
  Headers headers = corsHeaders();
  headers["Content-Type"] = "application/json; charset=utf-8";
  // Content-Length counts the bytes of the compact text, which is exactly what gets sent.
  headers["Content-Length"] = std::to_string(data.size());
  headers["Connection"] = "close";
  return httpRaw(status, headers, data);
}

std::string OpenAgentHTTPServer::httpRaw(int status, const Headers& headers, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reasonPhrase(status);
  out += "\r\n";
  // Headers are written in the map's key order, not in the order they were set.
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

OpenAgentHTTPServer::Headers OpenAgentHTTPServer::parseHeaders(const std::vector<std::string>& lines) {
  Headers headers;
  for (const std::string& line : lines) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    headers[text::lower(text::trim(std::string_view(line).substr(0, colon)))] =
        text::trim(std::string_view(line).substr(colon + 1));
  }
  return headers;
}

bool OpenAgentHTTPServer::authorize(const Headers& headers, std::string_view expectedToken) {
  const std::string expected = text::trim(expectedToken);
  // A blank configured token refuses every request, so an empty value can never match.
  if (expected.empty()) return false;
  auto it = headers.find("authorization");
  if (it == headers.end()) return false;
  const std::string& value = it->second;
  // A value of seven or fewer characters fails before the scheme is compared, so "Bearer " alone
  // is refused.
  if (text::length(value) <= 7) return false;
  const std::string scheme = text::prefix(value, 7);
  if (!text::equalsCaseInsensitive(scheme, "Bearer ")) return false;
  // The comparison's time does not depend on where the two tokens differ.
  return platform::crypto::constantTimeEquals(text::trim(std::string_view(value).substr(scheme.size())), expected);
}

bool OpenAgentHTTPServer::parseBool(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
  if (value->is_number_float()) return value->get<double>() != 0.0;
  if (value->is_string()) {
    const std::string word = text::lower(text::trim(value->get_ref<const std::string&>()));
    return word == "true" || word == "1" || word == "yes";
  }
  return false;
}

// --- the server ---

OpenAgentHTTPServer::OpenAgentHTTPServer(std::string_view token, std::uint16_t port, Handler handler)
    : OpenAgentHTTPServer(token, port, std::move(handler), Limits{}) {}

OpenAgentHTTPServer::OpenAgentHTTPServer(std::string_view token, std::uint16_t port, Handler handler, Limits limits)
    : token_(text::trim(token)), port_(port), handler_(std::move(handler)) {
  platform::loopback_server::Options options;
  options.port = port_;
  options.maxRead = kMaxRead;
  options.idleTimeout = limits.idleTimeout;
  options.maxConnections = limits.maxConnections;
  options.requestTimeout = limits.requestTimeout;
  // The factory runs once per connection and captures this, so every evaluator refers to this
  // object's token_ and handler_.
  server_ = std::make_unique<platform::loopback_server::Server>(
      options, [this] { return std::make_unique<ConnectionEvaluator>(token_, handler_); });
}

// Destroys the server before the remaining members that its evaluators refer to.
OpenAgentHTTPServer::~OpenAgentHTTPServer() { server_.reset(); }

void OpenAgentHTTPServer::start() { server_->start(); }

void OpenAgentHTTPServer::stop() { server_->stop(); }

std::uint16_t OpenAgentHTTPServer::listeningPort(std::chrono::milliseconds limit) const {
  return server_->listeningPort(limit);
}

}  // namespace flarepost
