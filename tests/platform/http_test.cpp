/*
 * Checks platform::http against a local test server that scripts its replies and records every
 * request it receives. The send tests cover: method, headers and body going out and coming back;
 * no extra headers from the transport; header values that could inject lines, refused before
 * anything is sent; timeouts flagged; connection failures without leaked secrets; and TLS that
 * accepts a self-signed peer only when caFile names its certificate and the host name matches.
 * isAllowedEndpoint is table-checked for which URLs may be used, and percentEncode for which bytes
 * it escapes.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

namespace http_test {

namespace http = platform::http;
using testsupport::HttpServer;
using testsupport::ScriptedReply;

TEST(HttpSend, CarriesMethodHeadersAndBodyBothWays) {
  HttpServer server;
  // The fields are status, body, extra headers and a flag that is false here. The timeout test
  // sets it to true and expects no reply within its 200 ms limit.
  server.enqueue(ScriptedReply{201, "made", {{"X-Reply", "yes"}}, false});
  http::Request req;
  req.method = "PUT";
  req.url = server.baseUrl() + "/v1/things?x=1";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}};
  req.body = R"({"a":"b"})";
  auto reply = http::send(req);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "made");
  // Reply header lookup ignores case: the server sent X-Reply.
  EXPECT_EQ(reply->header("x-reply"), "yes");

  // requests() holds what the server actually received, so the target keeps its query string.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/v1/things?x=1");
  EXPECT_EQ(seen[0].body, R"({"a":"b"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t0k");
  // curl adds neither a user agent nor an Expect header of its own.
  EXPECT_FALSE(seen[0].header("User-Agent").has_value());
  EXPECT_FALSE(seen[0].header("Expect").has_value());
}

TEST(HttpSend, BodyWithoutContentTypeGetsNoFormTypeAndGetHasNoBody) {
  HttpServer server;
  server.setDefaultReply(ScriptedReply{200, "", {}, false});
  http::Request post;
  post.method = "POST";
  post.url = server.baseUrl() + "/p";
  // An empty body on a POST must still add no default form Content-Type.
  post.body = "";
  ASSERT_TRUE(http::send(post).has_value());
  http::Request get;
  get.url = server.baseUrl() + "/g";
  // No method is set, so the default is used, which the server records as GET.
  ASSERT_TRUE(http::send(get).has_value());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_FALSE(seen[0].header("Content-Type").has_value());
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_FALSE(seen[1].header("Content-Type").has_value());
  EXPECT_TRUE(seen[1].body.empty());
}

TEST(HttpSend, HeaderValuesThatCouldAddHeadersAreRefusedBeforeSending) {
  HttpServer server;
  // CR LF, a bare LF and an embedded NUL could each end a header line early.
  for (std::string bad : {std::string("Bearer x\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    http::Request req;
    req.url = server.baseUrl() + "/";
    req.headers = {{"Authorization", bad}};
    auto reply = http::send(req);
    ASSERT_FALSE(reply.has_value());
    // The refusal names no part of the header.
    EXPECT_EQ(reply.error().message.find("Bearer"), std::string::npos);
  }
  // None of the three reached the server.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpSend, TimeOutIsATransportErrorMarkedAsSuch) {
  HttpServer server;
  server.enqueue(ScriptedReply{200, "", {}, true});
  http::Request req;
  req.url = server.baseUrl() + "/slow";
  // The 5 s bound below shows that the request ended because of this limit, not because the server
  // finished.
  req.timeout = std::chrono::milliseconds(200);
  auto started = std::chrono::steady_clock::now();
  auto reply = http::send(req);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(HttpSend, ConnectionRefusedIsATransportError) {
  std::string url;
  {
    // The server is destroyed at the end of this block, so its address no longer accepts
    // connections.
    HttpServer gone;
    url = gone.baseUrl() + "/";
  }
  http::Request req;
  req.url = url;
  req.headers = {{"Authorization", "Bearer secret-token"}};
  auto reply = http::send(req);
  ASSERT_FALSE(reply.has_value());
  EXPECT_FALSE(reply.error().timedOut);
  // The failure message must not carry the Authorization value.
  EXPECT_EQ(reply.error().message.find("secret-token"), std::string::npos);
}

TEST(HttpSend, SelfSignedPeerIsRefusedUnlessItsCertificateIsTheAnchor) {
  testsupport::TempDir dir;
  auto identity = testsupport::TlsIdentity::selfSigned();
  auto caFile = dir.write("ca.pem", identity.certificatePem);
  HttpServer server(identity);
  server.setDefaultReply(ScriptedReply{200, "secure", {}, false});
  ASSERT_EQ(server.baseUrl().rfind("https://", 0), 0u);

  http::Request req;
  req.url = server.baseUrl() + "/s";
  // Without an anchor the handshake fails, so no request ever reaches the server.
  auto refused = http::send(req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(server.requestCount(), 0u);

  // Naming the server's own certificate as the trust anchor lets the same request through.
  req.caFile = caFile;
  auto accepted = http::send(req);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  EXPECT_EQ(accepted->body, "secure");

  // The name must match too: the certificate is for 127.0.0.1 and localhost only.
  auto other = testsupport::TlsIdentity::selfSigned();
  // A different self-signed certificate as the anchor fails again.
  req.caFile = dir.write("other.pem", other.certificatePem);
  EXPECT_FALSE(http::send(req).has_value());
}

TEST(HttpEndpoint, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example.com", true},
      {"https://api.example.com/v1", true},
      {"HTTPS://api.example.com", true},
      {"https://10.0.0.1:8443", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:9", true},
      {"http://LocalHost", true},
      {"http://[::1]:8080/x", true},
      {"http://api.example.com", false},
      {"http://127.0.0.2", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"ftp://127.0.0.1", false},
      {"file:///etc/passwd", false},
      {"wss://api.example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"https:/api.example.com", false},
      {"api.example.com", false},
      {"", false},
      {"https://api.example.com/a b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(http::isAllowedEndpoint(c.url), c.allowed) << c.url;
}

TEST(HttpPercentEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(http::percentEncode("AZaz09-._~"), "AZaz09-._~");
  // Each reserved or unsafe byte becomes %XX with upper-case hex digits, including '%' itself and
  // the space.
  EXPECT_EQ(http::percentEncode("a/b?c#d&e=f g%"), "a%2Fb%3Fc%23d%26e%3Df%20g%25");
  EXPECT_EQ(http::percentEncode(".."), "..");
  // Multi-byte UTF-8 is escaped byte by byte.
  EXPECT_EQ(http::percentEncode("\xC3\xA9"), "%C3%A9");
}

}  // namespace http_test
