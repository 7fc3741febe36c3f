/*
 * Drives each HarrowAccountClient operation against a local HttpServer that records every request
 * and answers with scripted replies, then checks the request line, body keys, headers, error
 * mapping, decoding, URL encoding, TLS trust, base-URL rules, role texts and session conversion.
 * The helpers build a client for a server, reduce a JSON body to its top-level keys, and list
 * every operation with the request shape and fallback error text it must produce. Each test owns
 * its own server, so no state is shared between tests. Replies are queued with enqueue, or set
 * with setDefaultReply, before the call that consumes them, and requests() lists requests in
 * arrival order.
 */
#include "platform/json_full.h"
#include "core/cloud/harrow_account_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/cloud/harrow_cloud.h"
#include "core/phonelink/e2e_envelope.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

namespace harrow_account_client_test {

using namespace flarepost;
using testsupport::HttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedReply;
using Client = HarrowAccountClient;
using Role = Client::Role;
namespace json = platform::json;

// Builds a client for the server's base URL. If make rejects the URL, it throws with make's error
// text, so a bad base fails the test at once instead of going on with no client.
Client clientFor(const HttpServer& server, Client::Session session = {}) {
  auto c = Client::make(server.baseUrl(), std::move(session));
  if (!c) throw std::runtime_error(c.error());
  return std::move(*c);
}

// Returns the top-level keys of a JSON object body. An empty body, non-JSON text or a non-object
// gives an empty set, so a GET with body "" matches a row whose bodyKeys is {}.
std::set<std::string> keysOf(const std::string& body) {
  std::set<std::string> keys;
  auto j = json::parse(body);
  if (j && j->is_object()) {
    for (auto it = j->begin(); it != j->end(); ++it) keys.insert(it.key());
  }
  return keys;
}

// A complete auth reply with all six fields set, so typed decoding succeeds wherever it is the
// scripted answer.
const char* kAuthReply =
    R"({"access_token":"AT","refresh_token":"RT","expires_in":3600,"user_id":"u1","device_id":"dev","relay_ws":"wss://r"})";

// Runs one operation and gives back its error, if any.
using Op = std::function<std::optional<Client::Error>(const Client&)>;
// Collapses any result that tests true on success and has error() into an optional error, so
// operations with different success types fit the single Op signature.
template <class R>
std::optional<Client::Error> errorOf(const R& r) {
  if (r) return std::nullopt;
  return r.error();
}

// One row of the request-shape table: the operation to run and what its request and fallback error
// must look like.
struct OpCase {
  const char* name;
  Op run;
  const char* method;
  const char* path;
  std::set<std::string> bodyKeys;  // empty: no body expected
  // True when the request must carry "Authorization: Bearer AT", and false when it must carry no
  // Authorization header at all.
  bool bearer;
  // The message expected in ErrorBody when the reply body yields no usable text.
  const char* fallback;
};

// Auth routes send no bearer and share the fallback "request failed". Every other route sends the
// access token and has its own fallback. putE2E passes an empty mac id, so mac_id is absent from
// its expected keys. getE2E's path ends in the device id and carries no query because the mac id
// is nullopt.
std::vector<OpCase> everyOperation() {
  return {
      {"sendSMS", [](const Client& c) { return errorOf(c.sendSMS("+100")); }, "POST", "/v1/auth/sms/send", {"phone"},
       false, "request failed"},
      {"sendEmail", [](const Client& c) { return errorOf(c.sendEmail("a@b")); }, "POST", "/v1/auth/email/send",
       {"email"}, false, "request failed"},
      {"verifySMS", [](const Client& c) { return errorOf(c.verifySMS("+100", "1234", "dev", Role::mac, "Mac")); },
       "POST", "/v1/auth/sms/verify", {"phone", "code", "device_id", "role", "name"}, false, "request failed"},
      {"verifyEmail",
       [](const Client& c) { return errorOf(c.verifyEmail("a@b", "1234", "dev", Role::phone, "Phone")); }, "POST",
       "/v1/auth/email/verify", {"email", "code", "device_id", "role", "name"}, false, "request failed"},
      {"loginApple", [](const Client& c) { return errorOf(c.loginApple("idt", "dev", Role::mac, "Mac")); }, "POST",
       "/v1/auth/apple", {"identity_token", "device_id", "role", "name"}, false, "request failed"},
      {"loginGoogle", [](const Client& c) { return errorOf(c.loginGoogle("gid", "dev", Role::mac, "Mac")); }, "POST",
       "/v1/auth/google", {"id_token", "device_id", "role", "name"}, false, "request failed"},
      {"refresh", [](const Client& c) { return errorOf(c.refresh("RT", "dev", Role::mac)); }, "POST",
       "/v1/auth/refresh", {"refresh_token", "device_id", "role"}, false, "request failed"},
      {"relayTicket", [](const Client& c) { return errorOf(c.relayTicket("AT", "dev", Role::mac)); }, "POST",
       "/v1/relay/ticket", {"device_id", "role"}, true, "ticket failed"},
      {"listDevices", [](const Client& c) { return errorOf(c.listDevices("AT")); }, "GET", "/v1/devices", {}, true,
       "devices failed"},
      {"upsertDevice", [](const Client& c) { return errorOf(c.upsertDevice("AT", "dev", Role::mac, "pk", "Mac")); },
       "PUT", "/v1/devices", {"id", "role", "public_key", "name"}, true, "device upsert failed"},
      {"putE2E", [](const Client& c) { return errorOf(c.putE2E("AT", "dev", std::string(), "e", "n", "c")); }, "PUT",
       "/v1/e2e/packages", {"device_id", "ephemeral_pub", "nonce", "ciphertext"}, true, "key package upload failed"},
      {"getE2E", [](const Client& c) { return errorOf(c.getE2E("AT", "dev", std::nullopt)); }, "GET",
       "/v1/e2e/packages/dev", {}, true, "key package fetch failed"},
      {"getRules", [](const Client& c) { return errorOf(c.getRules("AT")); }, "GET", "/v1/rules", {}, true,
       "rules fetch failed"},
      {"putRules", [](const Client& c) { return errorOf(c.putRules("AT", {}, {})); }, "PUT", "/v1/rules",
       {"upserts", "deletes"}, true, "rules save failed"},
  };
}

// A 502 whose body is not UTF-8 forces every operation onto its fallback text, while the recorded
// request is checked against its table row.
TEST(HarrowAccountClient, EveryOperationSendsItsRequestAndFallsBackToItsOwnText) {
  HttpServer server;
  // A reply that is neither an error object nor UTF-8 text.
  server.setDefaultReply(ScriptedReply{502, std::string("\xff\xfe\x80", 3), {}, false});
  Client client = clientFor(server);
  auto ops = everyOperation();
  // Each operation must send exactly one request, so after row i the server has recorded i + 1
  // requests and the last one belongs to this row.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const OpCase& op = ops[i];
    auto error = op.run(client);
    ASSERT_TRUE(error.has_value()) << op.name;
    // The failure must be the ErrorBody alternative carrying the HTTP status, not a decode or
    // transport error.
    auto* body = std::get_if<Client::ErrorBody>(&*error);
    ASSERT_NE(body, nullptr) << op.name;
    EXPECT_EQ(body->message, op.fallback) << op.name;
    EXPECT_EQ(body->status, 502) << op.name;

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), i + 1) << op.name;
    const RecordedRequest& req = seen.back();
    EXPECT_EQ(req.method, op.method) << op.name;
    EXPECT_EQ(req.target, op.path) << op.name;
    EXPECT_EQ(keysOf(req.body), op.bodyKeys) << op.name;
    EXPECT_EQ(req.header("Authorization").has_value(), op.bearer) << op.name;
    if (op.bearer) {
      EXPECT_EQ(req.header("Authorization"), "Bearer AT") << op.name;
    }
    // Content-Type is expected exactly when the row expects a JSON body. GET requests and any
    // other bodiless request must not send it.
    EXPECT_EQ(req.header("Content-Type").has_value(), !op.bodyKeys.empty()) << op.name;
    if (!op.bodyKeys.empty()) {
      EXPECT_EQ(req.header("Content-Type"), "application/json") << op.name;
    }
    EXPECT_FALSE(req.header("User-Agent").has_value()) << op.name;
  }
}

// String arguments must reach the body unchanged: the space in "+1 555", the leading zeros of
// "0042" kept as a string, and the apostrophe in the name. The role is sent as its raw text.
TEST(HarrowAccountClient, BodiesCarryTextValuesAndRoles) {
  HttpServer server;
  server.setDefaultReply(ScriptedReply::json(200, kAuthReply));
  Client client = clientFor(server);
  ASSERT_TRUE(client.verifySMS("+1 555", "0042", "dev-1", Role::phone, "Ann's phone").has_value());
  auto body = json::parse(server.requests().back().body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, json::Json({{"phone", "+1 555"},
                               {"code", "0042"},
                               {"device_id", "dev-1"},
                               {"role", "phone"},
                               {"name", "Ann's phone"}}));

  std::vector<CloudRuleRecord> upserts{CloudRuleRecord("r", "T", "B", true, 12.5)};
  std::vector<CloudRuleTombstone> deletes{{"x", 3}};
  server.setDefaultReply(ScriptedReply::json(200, R"({"revision":2,"rules":[],"tombstones":[]})"));
  ASSERT_TRUE(client.putRules("AT", upserts, deletes).has_value());
  // Compared as exact text: keys come out sorted, and updated_at is written as a double, so the
  // tombstone's 3 appears as 3.0 and the rule's stays 12.5.
  EXPECT_EQ(server.requests().back().body,
            R"({"deletes":[{"id":"x","updated_at":3.0}],"upserts":[{"body":"B","enabled":true,"id":"r","title":"T","updated_at":12.5}]})");
}

// Picks the error message for a failed status. A string "error" field wins. A non-string error
// field, a JSON array or plain text gives the whole body. An empty body gives "". Invalid UTF-8
// (bytes c3 28) gives the fallback "ticket failed".
TEST(HarrowAccountClient, StatusCheckPrefersTheErrorTextThenTheBody) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {401, R"({"error":"token expired"})", "token expired"},
      {500, R"({"error":{"code":7}})", R"({"error":{"code":7}})"},
      {500, "", ""},
      {403, "plain words", "plain words"},
      {400, R"(["error"])", R"(["error"])"},
      {502, std::string("\xc3\x28", 2), "ticket failed"},
  };
  HttpServer server;
  Client client = clientFor(server);
  for (const Case& c : cases) {
    // One reply is queued per case and the next call consumes it.
    server.enqueue(ScriptedReply{c.status, c.body, {}, false});
    auto r = client.relayTicket("AT", "dev", Role::mac);
    ASSERT_FALSE(r.has_value()) << c.body;
    auto* e = std::get_if<Client::ErrorBody>(&r.error());
    ASSERT_NE(e, nullptr) << c.body;
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(e->status, c.status);
    // isUnauthorized must be true only for status 401, whatever the body says.
    EXPECT_EQ(e->isUnauthorized(), c.status == 401);
    // describe must produce the same text as the ErrorBody message.
    EXPECT_EQ(Client::describe(r.error()), c.message);
  }
}

// Typed replies decode completely or fail as a DecodeError. A partly valid object never yields a
// partial result.
TEST(HarrowAccountClient, TypedAnswersDecodeWholeOrNotAtAll) {
  HttpServer server;
  Client client = clientFor(server);

  server.enqueue(ScriptedReply::json(200, kAuthReply));
  auto ok = client.loginApple("idt", "dev", Role::mac, "Mac");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (HarrowAuthResponse{"AT", "RT", 3600, "u1", "dev", "wss://r"}));

  // relay_ws set to null decodes to nullopt, and the third ticket field is also nullopt when
  // absent.
  server.enqueue(ScriptedReply::json(200, R"({"ticket":"TK","relay_ws":null})"));
  auto ticket = client.relayTicket("AT", "dev", Role::mac);
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(*ticket, (HarrowRelayTicket{"TK", std::nullopt, std::nullopt}));

  struct Bad {
    const char* body;
    const char* names;  // the key the error names, or "" for a body that is not JSON
  };
  // The failures are a missing user_id, expires_in sent as a string instead of a number, and a
  // body that is not JSON. An empty names text matches at position 0, so that case only checks the
  // error kind.
  const Bad bad[] = {
      {R"({"access_token":"SECRET-A","refresh_token":"SECRET-R","expires_in":60})", "user_id"},
      {R"({"access_token":"SECRET-A","refresh_token":"SECRET-R","expires_in":"60","user_id":"u"})", "expires_in"},
      {R"(SECRET-A is not json)", ""},
  };
  for (const Bad& b : bad) {
    server.enqueue(ScriptedReply::json(200, b.body));
    auto r = client.verifyEmail("a@b", "0000", "dev", Role::mac, "Mac");
    ASSERT_FALSE(r.has_value()) << b.body;
    auto* e = std::get_if<Client::DecodeError>(&r.error());
    ASSERT_NE(e, nullptr) << b.body;
    EXPECT_NE(e->message.find(b.names), std::string::npos) << e->message;
    // Decode messages may name the key at fault but must not repeat token values from the body.
    EXPECT_EQ(e->message.find("SECRET"), std::string::npos) << e->message;
  }

  // The rule lacks "title", and that one bad rule rejects the whole rules document. The
  // description names the missing key.
  server.enqueue(ScriptedReply::json(200, R"({"revision":1,"rules":[{"id":"a","body":"","enabled":true,"updated_at":1}],"tombstones":[]})"));
  auto rules = client.getRules("AT");
  ASSERT_FALSE(rules.has_value());
  ASSERT_NE(std::get_if<Client::DecodeError>(&rules.error()), nullptr);
  EXPECT_NE(Client::describe(rules.error()).find("title"), std::string::npos) << Client::describe(rules.error());

  server.enqueue(ScriptedReply::json(
      200, R"({"revision":4,"rules":[{"id":"a","title":"T","body":"B","enabled":true,"updated_at":2}],"tombstones":[]})"));
  auto doc = client.getRules("AT");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->revision, 4);
  // The integer updated_at 2 in JSON must equal the record built with 2.
  EXPECT_EQ(doc->rules, (std::vector<CloudRuleRecord>{CloudRuleRecord("a", "T", "B", true, 2)}));
}

// Any JSON reply counts as success. Devices are returned only when "devices" is an array whose
// members are all objects. A string, a mixed array (even one with a valid object), a top-level
// array, or a missing key gives an empty list rather than a partial one.
TEST(HarrowAccountClient, DeviceListShapes) {
  struct Case {
    const char* body;
    std::size_t count;
  };
  const Case cases[] = {
      {R"({"devices":[{"id":"a","x":1},{"id":"b"}]})", 2},
      {R"({"devices":[]})", 0},
      {R"({"devices":"many"})", 0},
      {R"({"devices":[{"id":"a"},3]})", 0},
      {R"([{"id":"a"}])", 0},
      {R"({})", 0},
  };
  HttpServer server;
  Client client = clientFor(server);
  for (const Case& c : cases) {
    server.enqueue(ScriptedReply::json(200, c.body));
    auto r = client.listDevices("AT");
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(r->size(), c.count) << c.body;
  }
  // A non-JSON body is the one shape that fails, and it fails as a DecodeError.
  server.enqueue(ScriptedReply::json(200, "nope"));
  auto r = client.listDevices("AT");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(std::get_if<Client::DecodeError>(&r.error()), nullptr);

  server.enqueue(ScriptedReply::json(200, R"({"devices":[{"id":"a","name":"Mac"}]})"));
  auto one = client.listDevices("AT");
  ASSERT_TRUE(one.has_value());
  // Device entries come back as the raw JSON objects, with every field kept.
  EXPECT_EQ((*one)[0], json::Json({{"id", "a"}, {"name", "Mac"}}));
}

// getE2E must tell "no package" from a failure. A 404, or a 200 whose object lacks a string nonce,
// ephemeral_pub or ciphertext, yields success with no package. Unknown extra keys are ignored. Any
// other non-2xx status, including the 302 redirect and 401, yields ErrorBody with that status. A
// 200 that is not JSON yields DecodeError.
TEST(HarrowAccountClient, KeyPackageFetchTellsAbsentFromFailed) {
  struct Case {
    int status;
    const char* body;
    enum { none, package, errorBody, decode } outcome;
  };
  const Case cases[] = {
      {404, "", Case::none},
      {200, R"({"ephemeral_pub":"e","ciphertext":"c"})", Case::none},
      {200, R"({"ephemeral_pub":"e","nonce":5,"ciphertext":"c"})", Case::none},
      {200, R"(["e","n","c"])", Case::none},
      {200, R"({"ephemeral_pub":"e","nonce":"n","ciphertext":"c","extra":1})", Case::package},
      {401, R"({"error":"expired"})", Case::errorBody},
      {500, "", Case::errorBody},
      {503, "down", Case::errorBody},
      {302, "", Case::errorBody},
      {200, "not json", Case::decode},
  };
  HttpServer server;
  Client client = clientFor(server);
  for (const Case& c : cases) {
    server.enqueue(ScriptedReply::json(c.status, c.body));
    auto r = client.getE2E("AT", "dev", std::nullopt);
    switch (c.outcome) {
      case Case::none:
        ASSERT_TRUE(r.has_value()) << c.status << c.body;
        EXPECT_FALSE(r->has_value()) << c.status << c.body;
        break;
      case Case::package:
        ASSERT_TRUE(r.has_value() && r->has_value()) << c.body;
        EXPECT_EQ(**r, (Client::KeyPackage{"e", "n", "c"}));
        break;
      case Case::errorBody:
        ASSERT_FALSE(r.has_value()) << c.status;
        ASSERT_NE(std::get_if<Client::ErrorBody>(&r.error()), nullptr) << c.status;
        EXPECT_EQ(std::get<Client::ErrorBody>(r.error()).status, c.status);
        break;
      case Case::decode:
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(std::get_if<Client::DecodeError>(&r.error()), nullptr);
        break;
    }
  }
}

// The default 404 makes each valid fetch succeed with no package, so only the target is under
// test. The device id is percent-encoded as one path segment, so unreserved characters like
// "A-1.b_~" stay and "/" and "?" are escaped. The mac id is encoded as one query value, with
// space, "&", "=" and "#" escaped. An empty mac id is dropped like nullopt.
TEST(HarrowAccountClient, DeviceIdIsOnePathSegmentAndMacIdOneQueryValue) {
  HttpServer server;
  server.setDefaultReply(ScriptedReply::json(404, ""));
  Client client = clientFor(server);
  struct Case {
    const char* deviceId;
    std::optional<std::string> macId;
    const char* target;
  };
  const Case cases[] = {
      {"dev", std::nullopt, "/v1/e2e/packages/dev"},
      {"dev", std::string(), "/v1/e2e/packages/dev"},
      {"A-1.b_~", std::string("mac 1"), "/v1/e2e/packages/A-1.b_~?mac_id=mac%201"},
      {"../admin", std::string("m&x=1#f"), "/v1/e2e/packages/..%2Fadmin?mac_id=m%26x%3D1%23f"},
      {"a/b?c", std::nullopt, "/v1/e2e/packages/a%2Fb%3Fc"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(client.getE2E("AT", c.deviceId, c.macId).has_value()) << c.deviceId;
    EXPECT_EQ(server.requests().back().target, c.target);
  }
  // The ids "", "." and ".." are refused as InvalidRequest before anything is sent, which the
  // unchanged request count proves.
  const std::size_t sent = server.requestCount();
  for (const char* id : {"", ".", ".."}) {
    auto r = client.getE2E("AT", id, std::nullopt);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_NE(std::get_if<Client::InvalidRequest>(&r.error()), nullptr) << id;
  }
  EXPECT_EQ(server.requestCount(), sent);
}

// mac_id is added to the uploaded body only when the mac id is non-empty. A 204 with an empty body
// counts as success.
TEST(HarrowAccountClient, KeyPackageUpload) {
  HttpServer server;
  Client client = clientFor(server);
  struct Case {
    std::optional<std::string> macId;
    bool hasMacId;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{std::string(), false}, Case{std::string("mac-9"), true}}) {
    server.enqueue(ScriptedReply{204, "", {}, false});
    ASSERT_TRUE(client.putE2E("AT", "dev", c.macId, "e", "n", "c").has_value());
    auto body = json::parse(server.requests().back().body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->contains("mac_id"), c.hasMacId);
    if (c.hasMacId) {
      EXPECT_EQ((*body)["mac_id"], "mac-9");
    }
  }
  server.enqueue(ScriptedReply{500, "", {}, false});
  auto failed = client.putE2E("AT", "dev", std::nullopt, "e", "n", "c");
  ASSERT_FALSE(failed.has_value());
  // A 500 with an empty body gives ErrorBody with an empty message, not the fallback text, which
  // only applies to unreadable bodies.
  EXPECT_EQ(std::get<Client::ErrorBody>(failed.error()), (Client::ErrorBody{"", 500}));
}

// Checks that a root key wrapped for one device survives an upload and a fetch through the client
// and still unwraps for that device.
TEST(HarrowAccountClient, RootKeyTravelsThroughTheServiceAndUnwraps) {
  // The service keeps what was put and hands it back for that device.
  HttpServer server;
  std::string stored;
  // Stores the body of each PUT and answers GETs with it, or with 404 until something is stored.
  // The fetch therefore decodes the uploaded JSON itself, with its extra device_id and mac_id keys
  // ignored.
  server.setHandler([&stored](const RecordedRequest& req) {
    if (req.method == "PUT") {
      stored = req.body;
      return ScriptedReply{200, "{}", {}, false};
    }
    if (stored.empty()) return ScriptedReply{404, "", {}, false};
    return ScriptedReply::json(200, stored);
  });
  Client client = clientFor(server);

  auto device = HarrowE2E::generatePrivateKey();
  ASSERT_TRUE(device.has_value());
  auto root = platform::crypto::randomBytes(32);
  ASSERT_TRUE(root.has_value());
  // The wrap is bound to "user-1" and "phone-1", and the unwrap below must supply the same pair.
  auto wrapped = HarrowE2E::wrapRoot(*root, device->publicKeyX963(), "user-1", "phone-1");
  ASSERT_TRUE(wrapped.has_value());

  // Before any upload, the handler's 404 must read as success with no package.
  auto absent = client.getE2E("AT", "phone-1", std::string("mac-1"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  using platform::crypto::base64Encode;
  ASSERT_TRUE(client
                  .putE2E("AT", "phone-1", std::string("mac-1"), base64Encode(wrapped->ephemeralPub),
                          base64Encode(wrapped->nonce), base64Encode(wrapped->ciphertext))
                  .has_value());
  auto fetched = client.getE2E("AT", "phone-1", std::string("mac-1"));
  ASSERT_TRUE(fetched.has_value() && fetched->has_value());
  const auto& pkg = **fetched;
  // Fields travel as base64 text and are decoded back to bytes before unwrapping.
  auto eph = platform::crypto::base64Decode(pkg.ephemeralPub);
  auto nonce = platform::crypto::base64Decode(pkg.nonce);
  auto cipher = platform::crypto::base64Decode(pkg.ciphertext);
  ASSERT_TRUE(eph && nonce && cipher);
  auto unwrapped = HarrowE2E::unwrapRoot(*eph, *nonce, *cipher, *device, "user-1", "phone-1");
  ASSERT_TRUE(unwrapped.has_value());
  EXPECT_EQ(*unwrapped, *root);
  // Bound to the device it was wrapped for.
  EXPECT_FALSE(HarrowE2E::unwrapRoot(*eph, *nonce, *cipher, *device, "user-1", "phone-2").has_value());
}

// Transport failures must reach the caller as TransportError, with no token text in what describe
// prints.
TEST(HarrowAccountClient, TransportFailuresPassThroughWithoutSecrets) {
  std::string deadBase;
  {
    HttpServer gone;
    deadBase = gone.baseUrl();
  }
  auto dead = Client::make(deadBase);
  ASSERT_TRUE(dead.has_value());
  // logout returns nothing, so an unreachable service leaves the caller unaffected.
  dead->logout("SECRET-REFRESH");  // returns normally
  auto r = dead->relayTicket("SECRET-ACCESS", "dev", Role::mac);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(std::get_if<platform::http::TransportError>(&r.error()), nullptr);
  EXPECT_EQ(Client::describe(r.error()).find("SECRET"), std::string::npos);

  HttpServer slow;
  slow.setDefaultReply(ScriptedReply{200, "", {}, true});
  // The Session's first field sets the request timeout. With 200 ms, the reply from the slow
  // server must surface as a TransportError flagged timedOut.
  Client impatient = clientFor(slow, Client::Session{std::chrono::milliseconds(200), std::nullopt});
  auto t = impatient.getRules("AT");
  ASSERT_FALSE(t.has_value());
  auto* transport = std::get_if<platform::http::TransportError>(&t.error());
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->timedOut);

  HttpServer failing;
  failing.setDefaultReply(ScriptedReply{500, "", {}, false});
  // A 500 on logout is not retried: exactly one request reaches the server.
  clientFor(failing).logout("RT");
  EXPECT_EQ(failing.requestCount(), 1u);
}

// Checks that a self-signed HTTPS server is refused by default and accepted once its certificate
// is supplied as a trust file.
TEST(HarrowAccountClient, HttpsPeerMustBeTrusted) {
  testsupport::TempDir dir;
  auto identity = testsupport::TlsIdentity::selfSigned();
  HttpServer server(identity);
  server.setDefaultReply(ScriptedReply::json(200, R"({"revision":1,"rules":[],"tombstones":[]})"));

  auto untrusting = Client::make(server.baseUrl());
  ASSERT_TRUE(untrusting.has_value());
  auto refused = untrusting->getRules("AT");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(std::get_if<platform::http::TransportError>(&refused.error()), nullptr);
  // The connection fails during TLS setup, so the server records no request.
  EXPECT_EQ(server.requestCount(), 0u);

  // The Session's second field is the path of a PEM file to trust, here the server's own
  // certificate written into the temp dir.
  Client trusting = clientFor(server, Client::Session{std::chrono::seconds(10), dir.write("ca.pem", identity.certificatePem)});
  auto doc = trusting.getRules("AT");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->revision, 1);
}

// https bases pass, with or without a path prefix. Plain http passes only for the loopback address
// here. Other schemes, a trailing slash, a query, a fragment, non-URLs and the empty string are
// rejected.
TEST(HarrowAccountClient, BaseMustBeASafeEndpoint) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.example.com", true},
      {"https://api.example.com/prefix", true},
      {"http://127.0.0.1:8080", true},
      {"http://api.example.com", false},
      {"ws://127.0.0.1", false},
      {"https://api.example.com/", false},
      {"https://api.example.com?x=1", false},
      {"https://api.example.com#f", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [base, ok] : cases) EXPECT_EQ(Client::make(base).has_value(), ok) << base;
  // The built-in API base must itself pass these rules.
  ASSERT_TRUE(Client::make(HarrowCloud::apiBase()).has_value());
}

// Role texts are lowercase and matched case-sensitively, so "Mac" and "" map to no role.
TEST(HarrowAccountClient, RolesHaveFixedTexts) {
  EXPECT_EQ(Client::rawValue(Role::mac), "mac");
  EXPECT_EQ(Client::rawValue(Role::phone), "phone");
  EXPECT_EQ(Client::roleFromRaw("mac"), Role::mac);
  EXPECT_EQ(Client::roleFromRaw("phone"), Role::phone);
  EXPECT_FALSE(Client::roleFromRaw("Mac").has_value());
  EXPECT_FALSE(Client::roleFromRaw("").has_value());
}

// Access expiry is now plus expires_in, raised to at least 60 seconds: 0 and -5 give 60, while 61
// and 3600 pass through unchanged.
TEST(HarrowAccountClient, ToSession) {
  const auto now = platform::clock::kReferenceDate + std::chrono::seconds(1000);
  struct Case {
    std::int64_t expiresIn;
    std::int64_t seconds;
  };
  for (const Case c : {Case{0, 60}, Case{-5, 60}, Case{60, 60}, Case{61, 61}, Case{3600, 3600}}) {
    HarrowAuthResponse r{"AT", "RT", c.expiresIn, "u", "dev", "wss://r"};
    auto s = Client::toSession(r, Role::phone, std::string("me@x.com"), now);
    EXPECT_EQ(s.accessExpiresAt - now, std::chrono::seconds(c.seconds)) << c.expiresIn;
    EXPECT_EQ(s.role, "phone");
    EXPECT_EQ(s.deviceId, "dev");
    EXPECT_EQ(s.relayWS, "wss://r");
    EXPECT_EQ(s.identityLabel, "me@x.com");
    EXPECT_EQ(s.accessToken, "AT");
    EXPECT_EQ(s.refreshToken, "RT");
    EXPECT_EQ(s.userId, "u");
  }

  // A reply without device_id gets a new 36-character uppercase id on every call, so two sessions
  // differ. A missing relay_ws falls back to HarrowCloud::relayWS().
  HarrowAuthResponse bare{"AT", "RT", 10, "u", std::nullopt, std::nullopt};
  auto a = Client::toSession(bare, Role::mac, std::nullopt, now);
  auto b = Client::toSession(bare, Role::mac, std::nullopt, now);
  EXPECT_EQ(a.deviceId.size(), 36u);
  EXPECT_EQ(a.deviceId, platform::text::upper(a.deviceId));
  EXPECT_NE(a.deviceId, b.deviceId);
  EXPECT_EQ(a.relayWS, HarrowCloud::relayWS());
  EXPECT_FALSE(a.identityLabel.has_value());

  // Empty strings count as present and are kept, not replaced by the fallbacks above.
  HarrowAuthResponse empties{"AT", "RT", 10, "u", std::string(), std::string()};
  auto e = Client::toSession(empties, Role::mac, std::nullopt, now);
  EXPECT_EQ(e.deviceId, "");
  EXPECT_EQ(e.relayWS, "");
}

}  // namespace harrow_account_client_test
