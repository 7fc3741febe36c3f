/*
 * Tests OpenAgentHTTPServer at two levels: pure evaluation of a raw request buffer through
 * respondIfComplete and the incremental RequestBuffer, and the running server over loopback
 * sockets. The post, parse, header and respond helpers build requests and split replies into a
 * status, headers in wire order, a body and JSON. Recorder collects every Request a handler
 * receives and answers with a result that each test can set. LiveServer starts a real server on a
 * kernel-chosen port. connectTo, sendAll, readToEnd and staysSilent then drive the
 * timing-dependent checks on idle and whole-request deadlines, connection limits, eviction and
 * handler serialization.
 */
#include "core/control/open_agent_http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/json_full.h"

namespace open_agent_http_server_test {

using flarepost::OpenAgentHTTPServer;
using Json = nlohmann::json;
using HandlerError = OpenAgentHTTPServer::HandlerError;
using Request = OpenAgentHTTPServer::Request;
using Success = OpenAgentHTTPServer::Success;
using namespace std::chrono_literals;

// Default server token for respondIfComplete; post's default Authorization header carries the same
// value, so a plain post(body) is authorized.
constexpr std::string_view kToken = "tok123";

// A reply split by parse; a reply without a header end leaves every field at its default, so
// status stays 0.
struct Parsed {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  // Null when the body is empty; a discarded value when the body is not JSON, so comparisons with
  // expected objects fail instead of throwing.
  Json json;
};

// Splits at the first CR LF CR LF: everything after it is the body, and the head is cut into CR
// LF-separated lines.
Parsed parse(const std::string& raw) {
  Parsed p;
  auto end = raw.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << raw;
  if (end == std::string::npos) return p;
  std::string head = raw.substr(0, end);
  p.body = raw.substr(end + 4);
  std::size_t pos = 0;
  bool first = true;
  // Uses <= so that a last line with no trailing CR LF is still read; the loop ends through the
  // break below once no separator is left.
  while (pos <= head.size()) {
    auto eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (first) {
      p.statusLine = line;
      // "HTTP/1.1 " is nine characters, so characters 9 to 11 are the code: "HTTP/1.1 404 Not
      // Found" gives 404.
      p.status = std::stoi(line.substr(9, 3));
      first = false;
    } else {
      // Headers split at the first ": ", so a value may itself contain ": ".
      auto colon = line.find(": ");
      p.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    if (eol == std::string::npos) break;
    pos = eol + 2;
  }
  // nullptr callback and allow_exceptions false make a malformed body produce a discarded value
  // rather than an exception.
  if (!p.body.empty()) p.json = Json::parse(p.body, nullptr, false);
  return p;
}

std::string header(const Parsed& p, std::string_view name) {
  for (const auto& [n, v] : p.headers)
    if (n == name) return v;
  return "<none>";
}

// A handler that records its calls and answers with a fixed result.
struct Recorder {
  // A copy of each Request, in call order; unsynchronized, so concurrent use needs an outside lock
  // as LiveServer supplies.
  std::vector<Request> calls;
  // Tests overwrite this before building a handler to choose how the server maps the outcome to a
  // reply.
  OpenAgentHTTPServer::HandlerResult result = Success{"composer-1", "/w", false};
  // The lambda captures this, so the Recorder must outlive every call of the returned handler; it
  // reads result at call time, not at creation.
  OpenAgentHTTPServer::Handler handler() {
    return [this](const Request& r) {
      calls.push_back(r);
      return result;
    };
  }
};

// Content-Length is the body's byte count, e.g. "{}" gives "Content-Length: 2", so the request is
// complete exactly at its last byte.
std::string post(const std::string& body, std::string_view auth = "Bearer tok123") {
  return "POST /v1/open-agent HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + std::string(auth) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// nullopt means respondIfComplete judged the buffer not yet a whole request; otherwise the raw
// reply is parsed.
std::optional<Parsed> respond(const std::string& raw, Recorder& rec, std::string_view token = kToken) {
  auto out = OpenAgentHTTPServer::respondIfComplete(raw, token, rec.handler());
  if (!out) return std::nullopt;
  return parse(*out);
}

// OPTIONS in any letter case and on any path gets the same fixed 204 with CORS headers, regardless
// of the token, and never calls the handler.
TEST(OpenAgentRespond, OptionsIsAPreflightWithoutTokenOrBody) {
  Recorder rec;
  for (std::string raw : {"OPTIONS /anything HTTP/1.1\r\nOrigin: http://x\r\n\r\n",
                          "options /v1/open-agent HTTP/1.1\r\nauthorization: Bearer wrong\r\n\r\n"}) {
    auto out = OpenAgentHTTPServer::respondIfComplete(raw, kToken, rec.handler());
    ASSERT_TRUE(out) << raw;
    EXPECT_EQ(*out,
              "HTTP/1.1 204 No Content\r\n"
              "Access-Control-Allow-Headers: Authorization, Content-Type\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Content-Length: 0\r\n\r\n");
  }
  EXPECT_TRUE(rec.calls.empty());
}

TEST(OpenAgentRespond, HealthNeedsTheBearerToken) {
  struct Case {
    std::string request;
    std::string token;
    int status;
  };
  // Per case the server token differs: the server side is trimmed ("  tok123\n" matches), the
  // scheme is compared without regard to case, and extra spaces around the request's token are
  // ignored.
  const std::vector<Case> cases = {
      {"GET /health HTTP/1.1\r\nAuthorization: Bearer tok123\r\n\r\n", "tok123", 200},
      {"GET /v1/health HTTP/1.1\r\nAuthorization: Bearer tok123\r\n\r\n", "tok123", 200},
      {"get /health HTTP/1.1\r\nAUTHORIZATION: bEARER   tok123  \r\n\r\n", "tok123", 200},
      {"GET /health HTTP/1.1\r\nauthorization: BEARER tok123\r\n\r\n", "  tok123\n", 200},
      {"GET  /health   HTTP/1.1\r\nauthorization: Bearer t\r\n\r\n", "t", 200},  // 8 characters
      {"GET /health HTTP/1.1\r\n\r\n", "tok123", 401},
      {"GET /health HTTP/1.1\r\nAuthorization: Bearer wrong\r\n\r\n", "tok123", 401},
      {"GET /health HTTP/1.1\r\nAuthorization: Bearer tok1234\r\n\r\n", "tok123", 401},
      {"GET /health HTTP/1.1\r\nAuthorization: Basic tok123\r\n\r\n", "tok123", 401},
      {"GET /health HTTP/1.1\r\nAuthorization: tok123\r\n\r\n", "tok123", 401},
      {"GET /health HTTP/1.1\r\nAuthorization: Bearerx\r\n\r\n", "x", 401},  // 7 characters
      {"GET /health HTTP/1.1\r\nAuthorization: Bearer \r\n\r\n", "", 401},
      {"GET /health HTTP/1.1\r\nAuthorization: Bearer  \r\n\r\n", "  ", 401},  // a blank server token
      // A later header replaces an earlier one.
      {"GET /health HTTP/1.1\r\nAuthorization: Bearer tok123\r\nauthorization: Bearer no\r\n\r\n", "tok123", 401},
      {"GET /health HTTP/1.1\r\nAuthorization: Bearer no\r\nauthorization: Bearer tok123\r\n\r\n", "tok123", 200},
  };
  for (const auto& c : cases) {
    // A fresh Recorder per case keeps handler calls from one case out of the next.
    Recorder rec;
    auto p = respond(c.request, rec, c.token);
    ASSERT_TRUE(p) << c.request;
    EXPECT_EQ(p->status, c.status) << c.request;
    if (c.status == 200) {
      EXPECT_EQ(p->json, (Json{{"ok", true}, {"service", "sable-open-agent"}}));
    } else {
      EXPECT_EQ(p->statusLine, "HTTP/1.1 401 Unauthorized");
      EXPECT_EQ(p->json, (Json{{"ok", false}, {"error", "unauthorized"}}));
    }
  }
}

// Each line gets 404 despite a valid token and a complete body: query strings, trailing slashes, a
// changed case, other methods and a missing path all fail to match, and the handler stays
// uncalled.
TEST(OpenAgentRespond, PathsAndMethodsMatchExactly) {
  for (std::string line : {"GET /health?x=1", "GET /health/", "GET /HEALTH", "GET /v1/open-agent", "POST /health",
                           "DELETE /health", "PUT /v1/open-agent", "GET", "GET /v1/health/", "POST /v1/open-agent/"}) {
    Recorder rec;
    // Content-Length 2 with "{}" makes every variant complete; otherwise respond would return
    // nullopt and the ASSERT would fail.
    auto p = respond(line + " HTTP/1.1\r\nAuthorization: Bearer tok123\r\nContent-Length: 2\r\n\r\n{}", rec);
    ASSERT_TRUE(p) << line;
    EXPECT_EQ(p->statusLine, "HTTP/1.1 404 Not Found") << line;
    EXPECT_EQ(p->json, (Json{{"ok", false}, {"error", "not_found"}}));
    EXPECT_TRUE(rec.calls.empty());
  }
}

TEST(OpenAgentRespond, HeaderBlockEndsAtCrLfCrLfElseLfLf) {
  Recorder rec;
  // LF LF alone ends the head when no CR LF CR LF is present.
  auto p = respond("GET /health HTTP/1.1\nAuthorization: Bearer tok123\n\n", rec);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
  // CR LF CR LF wins over an earlier LF LF: the header after the LF LF still counts.
  p = respond("GET /health HTTP/1.1\n\nAuthorization: Bearer tok123\r\n\r\n", rec);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
  // Every Unicode line break splits header lines.
  for (std::string sep : {"\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    // The chosen separator both ends the request line and ends the Authorization line; the final
    // CR LF CR LF closes the head.
    p = respond("GET /health HTTP/1.1" + sep + "Authorization: Bearer tok123" + sep + "X: y\r\n\r\n", rec);
    ASSERT_TRUE(p);
    // Prints the separator's first byte to show which case failed.
    EXPECT_EQ(p->status, 200) << static_cast<int>(static_cast<unsigned char>(sep[0]));
  }
}

TEST(OpenAgentRespond, IncompleteRequestsWait) {
  Recorder rec;
  const std::string full = post(R"({"workspacePath":"/w","prompt":"hi"})");
  // Cut points: empty, ten bytes, the head with only the first CR LF of its terminator, and the
  // body one byte short; none of these may be answered.
  for (std::size_t n : {std::size_t{0}, std::size_t{10}, full.find("\r\n\r\n") + 2, full.size() - 1}) {
    EXPECT_FALSE(respond(full.substr(0, n), rec)) << n;
  }
  // Bytes that are not UTF-8 keep the request waiting, also when it is otherwise complete;
  // a character cut by the end of the buffer waits for its remaining bytes.
  EXPECT_FALSE(respond("GET /health HTTP/1.1\r\nX: \xff\r\n\r\n", rec));
  EXPECT_FALSE(respond("GET /health HTTP/1.1\r\n\r\n\xE2\x80", rec));
  // Once the cut character's last byte arrives, the same request is answered.
  EXPECT_TRUE(respond("GET /health HTTP/1.1\r\n\r\n\xE2\x80\xA8", rec));
  // Neither /health nor the incomplete buffers ever reach the handler.
  EXPECT_TRUE(rec.calls.empty());
}

TEST(OpenAgentRespond, ContentLengthRules) {
  Recorder rec;
  // No content length: an empty body, which is no JSON object.
  auto p = respond("POST /v1/open-agent HTTP/1.1\r\nAuthorization: Bearer tok123\r\n\r\n{\"a\":1}", rec);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 400);
  EXPECT_EQ(p->json, (Json{{"ok", false}, {"error", "invalid_json"}}));
  // Only the announced bytes are the body; what follows is ignored.
  const std::string body = R"({"workspacePath":"/w","prompt":"hi"})";
  // The request is answered with 200 although eight extra bytes follow the announced body.
  p = respond(post(body) + "GARBAGE", rec);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
  // A signed length reads as a number; a malformed one as 0.
  p = respond("POST /v1/open-agent HTTP/1.1\r\nAuthorization: Bearer tok123\r\nContent-Length: +" +
                  std::to_string(body.size()) + "\r\n\r\n" + body,
              rec);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
  // "1x" counts as length 0, so the body is empty and the reply is invalid_json rather than a wait
  // for more bytes.
  p = respond("POST /v1/open-agent HTTP/1.1\r\nAuthorization: Bearer tok123\r\nContent-Length: 1x\r\n\r\n" + body, rec);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->json["error"], "invalid_json");
  // A length too large for the integer type is handled like a malformed one: the bodiless request
  // is answered at once instead of waiting.
  p = respond("POST /v1/open-agent HTTP/1.1\r\nAuthorization: Bearer tok123\r\nContent-Length: 99999999999999999999\r\n\r\n",
              rec);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->json["error"], "invalid_json");
  // A negative length is refused outright.
  for (std::string path : {"/v1/open-agent", "/health"}) {
    p = respond("POST " + path + " HTTP/1.1\r\nAuthorization: Bearer tok123\r\nContent-Length: -5\r\n\r\n", rec);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 400);
    EXPECT_EQ(p->json["error"], "bad_request");
  }
  // Two handler calls: the request with trailing bytes and the one with a "+" length.
  EXPECT_EQ(rec.calls.size(), 2u);
}

TEST(OpenAgentRespond, UnauthorizedPostNeverReachesTheBody) {
  Recorder rec;
  // The body is not JSON, so a 401 rather than a 400 shows the token check runs before body
  // parsing.
  auto p = respond(post("not json", "Bearer nope"), rec);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 401);
  EXPECT_TRUE(rec.calls.empty());
}

TEST(OpenAgentRespond, BodyFieldsBecomeTheRequest) {
  struct Case {
    std::string body;
    std::optional<Request> request;  // nullopt: 400 with the error below
    std::string error;
  };
  // Values are trimmed; "text" stands in only when "prompt" is not a string, since a blank string
  // prompt still counts as missing. clientRequestId is kept only as a non-blank string, and
  // anything other than a JSON object is invalid_json.
  const std::vector<Case> cases = {
      {R"({"workspacePath":"  /w \n","prompt":" hi "})", Request{"/w", "hi", std::nullopt, false}, ""},
      {R"({"workspacePath":"/w","text":" from text "})", Request{"/w", "from text", std::nullopt, false}, ""},
      {R"({"workspacePath":"/w","prompt":7,"text":"t"})", Request{"/w", "t", std::nullopt, false}, ""},
      {R"({"workspacePath":"/w","prompt":"  ","text":"t"})", std::nullopt, "missing_fields"},
      {R"({"workspacePath":"  ","prompt":"p"})", std::nullopt, "missing_fields"},
      {R"({"workspacePath":5,"prompt":"p"})", std::nullopt, "missing_fields"},
      {R"({"prompt":"p"})", std::nullopt, "missing_fields"},
      {R"({"workspacePath":"/w","prompt":"p","clientRequestId":"  r-1 "})", Request{"/w", "p", "r-1", false}, ""},
      {R"({"workspacePath":"/w","prompt":"p","clientRequestId":"   "})", Request{"/w", "p", std::nullopt, false}, ""},
      {R"({"workspacePath":"/w","prompt":"p","clientRequestId":12})", Request{"/w", "p", std::nullopt, false}, ""},
      {"[1,2]", std::nullopt, "invalid_json"},
      {"\"text\"", std::nullopt, "invalid_json"},
      {"{\"workspacePath\":", std::nullopt, "invalid_json"},
      {"", std::nullopt, "invalid_json"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto p = respond(post(c.body), rec);
    ASSERT_TRUE(p) << c.body;
    if (c.request) {
      EXPECT_EQ(p->status, 200) << c.body;
      ASSERT_EQ(rec.calls.size(), 1u) << c.body;
      // Compares the whole Request, so trimming and clientRequestId handling are checked together.
      EXPECT_EQ(rec.calls[0], *c.request) << c.body;
    } else {
      EXPECT_EQ(p->status, 400) << c.body;
      EXPECT_EQ(p->json["error"], c.error) << c.body;
      // The missing_fields reply carries a fixed message.
      if (c.error == "missing_fields") {
        EXPECT_EQ(p->json["message"], "workspacePath and prompt are required");
      }
      EXPECT_TRUE(rec.calls.empty()) << c.body;
    }
  }
}

TEST(OpenAgentRespond, ForceNewReadsLikeABoolean) {
  // Booleans as they are, numbers true when nonzero, strings trimmed and compared without case
  // ("yes", "1", "true" are true; "no", "0", "y" are false), and null, arrays and objects false.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"true", true},      {"false", false},      {"1", true},        {"0", false},       {"2.5", true},
      {"0.0", false},      {"-1", true},          {"\"yes\"", true},  {"\" YES \"", true}, {"\"1\"", true},
      {"\"True\"", true},  {"\"no\"", false},     {"\"0\"", false},   {"\"y\"", false},   {"null", false},
      {"[true]", false},   {"{}", false},
  };
  for (const auto& [value, expected] : cases) {
    Recorder rec;
    auto p = respond(post(R"({"workspacePath":"/w","prompt":"p","forceNew":)" + value + "}"), rec);
    ASSERT_TRUE(p);
    ASSERT_EQ(rec.calls.size(), 1u) << value;
    EXPECT_EQ(rec.calls[0].forceNew, expected) << value;
  }
  Recorder rec;
  // A body without forceNew also gives false.
  ASSERT_TRUE(respond(post(R"({"workspacePath":"/w","prompt":"p"})"), rec));
  EXPECT_FALSE(rec.calls.at(0).forceNew);
  // parseBool called directly with nullptr gives false.
  EXPECT_FALSE(OpenAgentHTTPServer::parseBool(nullptr));
}

TEST(OpenAgentRespond, HandlerResultsMapToReplies) {
  // The padded clientRequestId comes back trimmed in the success reply only; error replies omit
  // it.
  const std::string body = R"({"workspacePath":"/w","prompt":"p","clientRequestId":" c-9 "})";
  struct Case {
    OpenAgentHTTPServer::HandlerResult result;
    std::string statusLine;
    Json json;
  };
  const std::vector<Case> cases = {
      {Success{"cmp", "/real/w", true}, "HTTP/1.1 200 OK",
       Json{{"ok", true}, {"composerId", "cmp"}, {"workspacePath", "/real/w"}, {"reused", true}, {"clientRequestId", "c-9"}}},
      {std::unexpected(HandlerError::badRequest("bad thing")), "HTTP/1.1 400 Bad Request",
       Json{{"ok", false}, {"error", "bad_request"}, {"message", "bad thing"}}},
      {std::unexpected(HandlerError::unavailable("Cursor is not running")), "HTTP/1.1 503 Service Unavailable",
       Json{{"ok", false}, {"error", "unavailable"}, {"message", "Cursor is not running"}}},
      {std::unexpected(HandlerError::failed("boom")), "HTTP/1.1 500 Internal Server Error",
       Json{{"ok", false}, {"error", "failed"}, {"message", "boom"}}},
      {std::unexpected(HandlerError::workspaceNotInRecents()), "HTTP/1.1 422 Unprocessable Entity",
       Json{{"ok", false},
            {"error", "workspace_not_in_recents"},
            {"message", "workspacePath must already appear under Cursor Agents Recents"}}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    // respond builds a new handler from rec each time, and the handler reads result when called,
    // so this assignment is what it returns.
    rec.result = c.result;
    auto p = respond(post(body), rec);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->statusLine, c.statusLine);
    EXPECT_EQ(p->json, c.json);
    EXPECT_EQ(rec.calls.size(), 1u);
  }
  // A handler that throws answers 500 instead of ending the server.
  auto out = OpenAgentHTTPServer::respondIfComplete(post(body), kToken, [](const Request&) -> OpenAgentHTTPServer::HandlerResult {
    throw std::runtime_error("x");
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(parse(*out).status, 500);
}

TEST(OpenAgentRespond, JsonRepliesCarrySortedHeadersAndTheBodyLength) {
  Recorder rec;
  // Multi-byte characters in the values make Content-Length a byte count that differs from the
  // character count.
  rec.result = Success{"é-composer", "/w/ü", false};
  auto p = respond(post(R"({"workspacePath":"/w","prompt":"p"})"), rec);
  ASSERT_TRUE(p);
  std::vector<std::string> names;
  for (const auto& [n, v] : p->headers) names.push_back(n);
  // Header names come out in ascending order, with Connection: close and the JSON content type
  // added to the CORS set.
  EXPECT_EQ(names, (std::vector<std::string>{"Access-Control-Allow-Headers", "Access-Control-Allow-Methods",
                                             "Access-Control-Allow-Origin", "Connection", "Content-Length",
                                             "Content-Type"}));
  EXPECT_EQ(header(*p, "Content-Length"), std::to_string(p->body.size()));
  EXPECT_EQ(header(*p, "Connection"), "close");
  EXPECT_EQ(header(*p, "Content-Type"), "application/json; charset=utf-8");
  // Compact, keys in ascending order.
  EXPECT_EQ(p->body, R"({"composerId":"é-composer","ok":true,"reused":false,"workspacePath":"/w/ü"})");
  // httpRaw sorts the given headers (B was passed before A), adds none of its own, and for code
  // 299 uses the reason text OK.
  EXPECT_EQ(OpenAgentHTTPServer::httpRaw(299, {{"B", "2"}, {"A", "1"}}, "x"), "HTTP/1.1 299 OK\r\nA: 1\r\nB: 2\r\n\r\nx");
}

// Fed a byte at a time, the connection buffer answers exactly when, and exactly what,
// the whole-buffer evaluation answers.
TEST(OpenAgentRespond, IncrementalBufferAgreesWithWholeBufferEvaluation) {
  // Covers a multi-byte body, an LF-only head, a head whose end moves, a quoted multi-byte JSON
  // body, a separator inside a header value, and a preflight.
  const std::vector<std::string> requests = {
      post(R"({"workspacePath":"/w","prompt":"héllo ✓"})"),
      "GET /health HTTP/1.1\nAuthorization: Bearer tok123\n\n",
      // LF LF first announces a long body; a later CR LF CR LF moves the header end.
      "POST /v1/open-agent HTTP/1.1\ncontent-length: 100\n\nauthorization: Bearer tok123\r\ncontent-length: 2\r\n\r\n{}",
      "POST /v1/open-agent HTTP/1.1\r\nAuthorization: Bearer tok123\r\nContent-Length: 5\r\n\r\n\"\xE2\x9C\x93\"",
      "GET /health HTTP/1.1\r\nX: \xE2\x80\xA8\r\n\r\n",
      "OPTIONS / HTTP/1.1\r\n\r\n",
  };
  for (const auto& raw : requests) {
    int incrementalCalls = 0;
    OpenAgentHTTPServer::Handler counting = [&](const Request&) -> OpenAgentHTTPServer::HandlerResult {
      ++incrementalCalls;
      return Success{"c", "/w", false};
    };
    // A separate handler for the whole-buffer reference, so only RequestBuffer's calls raise
    // incrementalCalls.
    OpenAgentHTTPServer::Handler plain = [](const Request&) -> OpenAgentHTTPServer::HandlerResult {
      return Success{"c", "/w", false};
    };
    OpenAgentHTTPServer::RequestBuffer buffer;
    std::optional<std::string> answer;
    std::size_t answeredAt = 0;
    // Feeds one byte at a time and stops at the first answer; each prefix is checked, so the
    // buffer may neither answer early nor differ from the reference.
    for (std::size_t i = 1; i <= raw.size() && !answer; ++i) {
      buffer.append(raw.substr(i - 1, 1));
      answer = buffer.respond(kToken, counting);
      EXPECT_EQ(answer, OpenAgentHTTPServer::respondIfComplete(raw.substr(0, i), kToken, plain)) << raw << " at " << i;
      answeredAt = i;
    }
    ASSERT_TRUE(answer) << raw;
    // The answer must arrive exactly at the last byte.
    EXPECT_EQ(answeredAt, raw.size()) << raw;
    // Health and preflight requests make no call, so at most one is allowed per request.
    EXPECT_LE(incrementalCalls, 1);
  }
}

// --- the server over real loopback sockets ---

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Returns -1 when the connection is refused, e.g. once the server has stopped listening.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // TCP_NODELAY sends each small write at once, so the split-write tests really deliver partial
  // requests.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE; the
    // ASSERT returns only from sendAll.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything until the server closes; nullopt when it stays open past the limit.
std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds limit = 5000ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is fixed once, and each poll waits only for the time left.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or is interrupted loops back and checks the deadline again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error; both end the read with the bytes
    // gathered so far.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Nothing arrives and the connection stays open for `span`.
bool staysSilent(int fd, std::chrono::milliseconds span) {
  pollfd p{fd, POLLIN, 0};
  // A close by the server makes the socket readable, so an expected silence fails as soon as the
  // server hangs up.
  return ::poll(&p, 1, static_cast<int>(span.count())) == 0;
}

// rec and mutex are declared before server, so they are built before the server's thread can call
// the handler and destroyed after the server.
struct LiveServer {
  Recorder rec;
  std::mutex mutex;
  OpenAgentHTTPServer server;
  std::uint16_t port = 0;

  explicit LiveServer(OpenAgentHTTPServer::Limits limits = {})
      : server(" tok123\n", 0,
               [this](const Request& r) {
                 // The handler runs on the server's side; the lock pairs with calls() so reads
                 // from the test thread do not race appends.
                 std::lock_guard g(mutex);
                 rec.calls.push_back(r);
                 return rec.result;
               },
               limits) {
    server.start();
    // Waits up to five seconds for the bound port; 0 means the server is not listening.
    port = server.listeningPort(5000ms);
  }
  std::size_t calls() {
    std::lock_guard g(mutex);
    return rec.calls.size();
  }
};

TEST(OpenAgentServer, ServesARequestSplitOverSeveralWritesAndIgnoresTrailingBytes) {
  LiveServer live;
  ASSERT_NE(live.port, 0);
  EXPECT_EQ(live.server.token(), "tok123");
  const std::string raw = post(R"({"workspacePath":"/w","prompt":"split"})");
  int fd = connectTo(live.port);
  ASSERT_GE(fd, 0);
  // Cuts after five bytes, after the first CR of the head's terminator, three bytes short of the
  // body, and at the end; each partial write must draw no reply for 20 ms.
  const std::size_t cuts[] = {5, raw.find("\r\n\r\n") + 1, raw.size() - 3, raw.size()};
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    sendAll(fd, std::string_view(raw).substr(from, cut - from));
    from = cut;
    if (cut < raw.size()) {
      EXPECT_TRUE(staysSilent(fd, 20ms));
    }
  }
  sendAll(fd, "GET /health HTTP/1.1\r\n\r\n");  // a second request on the same connection is not read
  auto reply = readToEnd(fd);
  ::close(fd);
  ASSERT_TRUE(reply);
  auto p = parse(*reply);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.json["composerId"], "composer-1");
  // Exactly one call: the bytes sent after the first request never become a second one.
  EXPECT_EQ(live.calls(), 1u);
  EXPECT_EQ(live.rec.calls[0].prompt, "split");
}

TEST(OpenAgentServer, ABodyWithANulByteIsNoJson) {
  LiveServer live;
  ASSERT_NE(live.port, 0);
  const std::string good = R"({"workspacePath":"/a","prompt":"x"})";
  // Content-Length counts the NUL, so the server sees it; both a NUL followed by text and a lone
  // trailing NUL make the body invalid_json.
  for (const std::string& body : {good + std::string(1, '\0') + "this is not JSON", good + std::string(1, '\0')}) {
    int fd = connectTo(live.port);
    ASSERT_GE(fd, 0);
    sendAll(fd, post(body));
    auto reply = readToEnd(fd);
    ::close(fd);
    ASSERT_TRUE(reply);
    auto p = parse(*reply);
    EXPECT_EQ(p.status, 400);
    EXPECT_EQ(p.json, (Json{{"ok", false}, {"error", "invalid_json"}}));
  }
  EXPECT_EQ(live.calls(), 0u);
}

TEST(OpenAgentServer, APeerThatStopsEarlyGetsNoReplyAndTheServerGoesOn) {
  LiveServer live;
  ASSERT_NE(live.port, 0);
  int fd = connectTo(live.port);
  // Announces 50 bytes, sends four, then half-closes; the server closes without any reply.
  sendAll(fd, "POST /v1/open-agent HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"a\"");
  ::shutdown(fd, SHUT_WR);
  auto reply = readToEnd(fd);
  ::close(fd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "");

  // Bad requests of every kind leave the server serving.
  for (const std::string& bad : std::vector<std::string>{"BREW /pot HTTP/1.1\r\n\r\n", "GET /health HTTP/1.1\r\n\r\n", post("nope")}) {
    fd = connectTo(live.port);
    sendAll(fd, bad);
    reply = readToEnd(fd);
    ::close(fd);
    ASSERT_TRUE(reply);
    EXPECT_NE(parse(*reply).status, 200);
  }
  fd = connectTo(live.port);
  sendAll(fd, "GET /v1/health HTTP/1.1\r\nAuthorization: Bearer tok123\r\n\r\n");
  reply = readToEnd(fd);
  ::close(fd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(parse(*reply).status, 200);
  // None of these requests reaches the handler.
  EXPECT_EQ(live.calls(), 0u);
}

TEST(OpenAgentServer, ASilentPeerIsClosedAtTheIdleDeadline) {
  // A short idle timeout so the partial "GET /hea" is dropped quickly.
  LiveServer live({.idleTimeout = 150ms, .maxConnections = 32});
  ASSERT_NE(live.port, 0);
  int fd = connectTo(live.port);
  sendAll(fd, "GET /hea");
  const auto start = std::chrono::steady_clock::now();
  auto reply = readToEnd(fd, 3000ms);
  ::close(fd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "");
  // The close must come no sooner than about the idle timeout, showing it was the deadline and not
  // an immediate rejection.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

// Past the bound a newcomer takes the place of the connection open longest that has not sent a
// whole request head with the token; one that has keeps its place, and when every one has, the
// newcomer is closed.
TEST(OpenAgentServer, PastTheBoundANewcomerTakesThePlaceOfAnUnprovenPeer) {
  // Only two connections fit, so a third connection forces the eviction rule.
  LiveServer live({.idleTimeout = 5000ms, .maxConnections = 2});
  ASSERT_NE(live.port, 0);
  const std::string body = R"({"workspacePath":"/w","prompt":"p"})";
  const std::string head = "POST /v1/open-agent HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  int proven = connectTo(live.port);
  // Has the whole head with the token; only the body is still missing, so this peer counts as
  // proven.
  sendAll(proven, head + "Authorization: Bearer tok123\r\n\r\n");
  int tokenless = connectTo(live.port);
  // A whole head but no token: unproven, and the older of the two.
  sendAll(tokenless, head + "\r\n");
  // The proven peer must not be answered yet, since its body is still pending.
  EXPECT_TRUE(staysSilent(proven, 30ms));

  int partial = connectTo(live.port);
  sendAll(partial, "GET /v1/hea");
  // The third connection evicts tokenless, the oldest unproven peer, with an empty close.
  EXPECT_EQ(readToEnd(tokenless, 2000ms), std::optional<std::string>(""));
  EXPECT_TRUE(staysSilent(partial, 30ms));
  int next = connectTo(live.port);
  // next evicts partial, now the only unproven peer.
  EXPECT_EQ(readToEnd(partial, 2000ms), std::optional<std::string>(""));
  // Once next sends a tokened head with a pending body, both places hold proven peers.
  sendAll(next, "GET /v1/health HTTP/1.1\r\nAuthorization: Bearer tok123\r\nContent-Length: 5\r\n\r\n");
  EXPECT_TRUE(staysSilent(next, 30ms));

  int refused = connectTo(live.port);
  // With every place proven, the newcomer itself is closed without a reply.
  EXPECT_EQ(readToEnd(refused, 2000ms), std::optional<std::string>(""));
  for (int fd : {proven, next}) EXPECT_TRUE(staysSilent(fd, 10ms));
  // The surviving proven peer finishes its body and is served normally.
  sendAll(proven, body);
  auto reply = readToEnd(proven);
  ASSERT_TRUE(reply);
  EXPECT_EQ(parse(*reply).status, 200);
  for (int fd : {proven, tokenless, partial, next, refused}) ::close(fd);
}

// Peers without the token that take every place and come back as soon as they are closed: an
// honest request, sent whole, is served at once all the same.
TEST(OpenAgentServer, PeersReconnectingIntoEveryPlaceDoNotShutHonestRequestsOut) {
  LiveServer live;
  ASSERT_NE(live.port, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> holding{0};
  std::vector<std::thread> attackers;
  // Thirty-two threads each hold one connection with a bare request line and reconnect as soon as
  // the server closes it.
  for (int i = 0; i < 32; ++i) {
    attackers.emplace_back([&] {
      bool counted = false;
      while (!stop) {
        int fd = connectTo(live.port);
        if (fd < 0) continue;
        const std::string_view start = "POST /v1/open-agent HTTP/1.1\r\n";
        (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        // holding counts threads that sent on at least one connection, not connections open at
        // this moment.
        if (!std::exchange(counted, true)) ++holding;
        pollfd p{fd, POLLIN, 0};
        // Polls in 20 ms steps until the server closes the socket or the test stops.
        while (!stop && ::poll(&p, 1, 20) == 0) {
        }
        ::close(fd);
      }
    });
  }
  // Waits up to five seconds for all threads to be active.
  for (int i = 0; i < 500 && holding < 32; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(holding, 32);
  for (int i = 0; i < 5; ++i) {
    int fd = connectTo(live.port);
    ASSERT_GE(fd, 0);
    sendAll(fd, post(R"({"workspacePath":"/w","prompt":"honest"})"));
    // A whole request must be answered within a second despite every place being taken by unproven
    // peers.
    auto reply = readToEnd(fd, 1000ms);
    ::close(fd);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(parse(*reply).status, 200) << i;
  }
  stop = true;
  for (auto& t : attackers) t.join();
  EXPECT_EQ(live.calls(), 5u);
}

// Peers that each send a byte now and then, never long enough apart for the idle deadline,
// still lose their slot when their request's whole time has passed.
TEST(OpenAgentServer, ATricklingRequestIsClosedAtItsWholeDeadline) {
  // Writes every 200 ms stay under the one-second idle timeout, so only the 600 ms whole-request
  // deadline can close these peers.
  LiveServer live({.idleTimeout = 1000ms, .maxConnections = 2, .requestTimeout = 600ms});
  ASSERT_NE(live.port, 0);
  int trickling[] = {connectTo(live.port), connectTo(live.port)};
  bool open[] = {true, true};
  const auto start = std::chrono::steady_clock::now();
  auto closedAt = start;
  for (int fd : trickling) sendAll(fd, "G");
  while ((open[0] || open[1]) && std::chrono::steady_clock::now() - start < 8s) {
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      pollfd p{trickling[i], POLLIN, 0};
      char c;
      // A readable socket whose read returns 0 or less means the server closed it.
      if (::poll(&p, 1, 0) > 0 && ::recv(trickling[i], &c, 1, 0) <= 0) {
        open[i] = false;
        closedAt = std::chrono::steady_clock::now();
        continue;
      }
      (void)::send(trickling[i], "E", 1, MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(open[0]);
  EXPECT_FALSE(open[1]);
  // Closing no earlier than about 500 ms shows it was the request deadline; the loop gives up
  // after eight seconds.
  EXPECT_GE(closedAt - start, 500ms);
  for (int fd : trickling) ::close(fd);

  // The slots are free again.
  int fd = connectTo(live.port);
  // The health request is served, so the closed peers' places were released.
  sendAll(fd, "GET /v1/health HTTP/1.1\r\nAuthorization: Bearer tok123\r\n\r\n");
  auto reply = readToEnd(fd);
  ::close(fd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(parse(*reply).status, 200);
}

TEST(OpenAgentServer, IncompleteRequestsAreLimitedTo256KiB) {
  LiveServer live;
  ASSERT_NE(live.port, 0);
  // 262,145 bytes with no header end: 413.
  int fd = connectTo(live.port);
  // One byte over the limit with no head end draws 413 at once.
  sendAll(fd, std::string(OpenAgentHTTPServer::kMaxIncompleteRequest + 1, 'a'));
  auto reply = readToEnd(fd);
  ::close(fd);
  ASSERT_TRUE(reply);
  auto p = parse(*reply);
  EXPECT_EQ(p.statusLine, "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(p.json, (Json{{"ok", false}, {"error", "payload_too_large"}}));

  // Exactly 262,144 incomplete bytes keep waiting; the byte that completes the request
  // crosses the limit and the request is served.
  const std::string head = "POST /v1/open-agent HTTP/1.1\r\nAuthorization: Bearer tok123\r\nContent-Length: ";
  std::string body = R"({"workspacePath":"/w","prompt":")";
  const std::size_t total = OpenAgentHTTPServer::kMaxIncompleteRequest + 1;
  // Fixed parts: the head, a six-digit length, 4 for CR LF CR LF, the body prefix, and 2 for the
  // closing quote and brace; the padding makes the total limit + 1 bytes.
  const std::size_t fixed = head.size() + 6 + 4 + body.size() + 2;  // a six-digit length
  body += std::string(total - fixed, 'x') + "\"}";
  std::string raw = head + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(raw.size(), total);
  fd = connectTo(live.port);
  // All but the last byte, exactly the limit, is still an incomplete request and draws no reply.
  sendAll(fd, std::string_view(raw).substr(0, total - 1));
  EXPECT_TRUE(staysSilent(fd, 100ms));
  // The last byte completes it, so the size limit does not apply and the request is served.
  sendAll(fd, std::string_view(raw).substr(total - 1));
  reply = readToEnd(fd);
  ::close(fd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(parse(*reply).status, 200);
  EXPECT_EQ(live.calls(), 1u);
}

TEST(OpenAgentServer, TheHandlerRunsOncePerRequestAndNeverTwiceAtOnce) {
  std::atomic<int> active{0};
  std::atomic<int> maxActive{0};
  std::atomic<int> calls{0};
  OpenAgentHTTPServer server("tok123", 0, [&](const Request&) -> OpenAgentHTTPServer::HandlerResult {
    // Raises maxActive to the current active count with a compare-and-swap loop that retries while
    // another thread changes it.
    int now = ++active;
    int seen = maxActive.load();
    while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
    }
    // The sleep widens the window in which an overlapping call would be seen.
    std::this_thread::sleep_for(5ms);
    --active;
    ++calls;
    return Success{"c", "/w", false};
  });
  server.start();
  const auto port = server.listeningPort(5000ms);
  ASSERT_NE(port, 0);
  constexpr int kClients = 8;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      int fd = connectTo(port);
      if (fd < 0) return;
      sendAll(fd, post(R"({"workspacePath":"/w","prompt":"p"})"));
      auto reply = readToEnd(fd);
      ::close(fd);
      if (reply && reply->starts_with("HTTP/1.1 200 OK")) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients);
  EXPECT_EQ(calls.load(), kClients);
  // A peak of one shows that handler calls never overlapped.
  EXPECT_EQ(maxActive.load(), 1);
}

TEST(OpenAgentServer, StopClosesTheListenerAndStartOpensItAgain) {
  OpenAgentHTTPServer server("tok123", 0, [](const Request&) -> OpenAgentHTTPServer::HandlerResult {
    return Success{"c", "/w", false};
  });
  // Before start the port reads 0 even after waiting.
  EXPECT_EQ(server.listeningPort(100ms), 0);
  server.start();
  server.start();  // a second start keeps the listener
  const auto port = server.listeningPort(5000ms);
  ASSERT_NE(port, 0);
  server.stop();
  EXPECT_EQ(server.listeningPort(5000ms), 0);
  // After stop the old port refuses connections.
  EXPECT_LT(connectTo(port), 0);
  server.start();
  EXPECT_NE(server.listeningPort(5000ms), 0);

  // A port in use leaves the second server silently idle.
  OpenAgentHTTPServer other("tok123", server.listeningPort(0ms), nullptr);
  other.start();
  EXPECT_EQ(other.listeningPort(5000ms), 0);
}

}  // namespace open_agent_http_server_test
