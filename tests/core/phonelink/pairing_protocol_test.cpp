/*
 * Checks PairingProtocol's pairing link and its JSON records. buildQrUrl writes host, port, code,
 * name, mac_id, e2e, relay and relay_token in that order. parseQrUrl turns such a link back into
 * PairUrlContents, or into nullopt, and the tables pin down port parsing, repeated and missing
 * keys, and escaping. PairRequest and PairResponse go through platform::json decode and encode.
 */
#include "core/phonelink/pairing_protocol.h"
#include "platform/json_full.h"

#include <gtest/gtest.h>

namespace pairing_protocol_test {

namespace json = platform::json;
using namespace flarepost;
using Contents = PairingProtocol::PairUrlContents;

namespace {

TEST(PairingLink, BuildWritesAllEightItemsInOrder) {
  // With only the four required values given, the four optional items appear as bare keys without
  // '='.
  EXPECT_EQ(PairingProtocol::buildQrUrl("192.168.1.20", 47923, "123456", "Studio"),
            "vireo://pair?host=192.168.1.20&port=47923&code=123456&name=Studio&mac_id&e2e&relay&relay_token");
  // An empty macId gets "mac_id=", while the absent e2e key stays bare. The relay URL keeps its
  // ':' and '/' unescaped.
  EXPECT_EQ(PairingProtocol::buildQrUrl("h", 0, "", "", "", std::nullopt, "wss://relay.example/ws", ""),
            "vireo://pair?host=h&port=0&code=&name=&mac_id=&e2e&relay=wss://relay.example/ws&relay_token=");

  auto parsed = PairingProtocol::parseQrUrl(PairingProtocol::buildQrUrl("192.168.1.20", 47923, "123456", "Studio"));
  ASSERT_TRUE(parsed);
  // Bare keys read back as absent, so the parsed contents hold just the four required values.
  EXPECT_EQ(*parsed, (Contents{.host = "192.168.1.20", .port = 47923, .code = "123456", .name = "Studio"}));
}

TEST(PairingLink, ValuesSurviveBuildingAndParsing) {
  // Cases are filled in member order: host, port, code, name, macId, e2eRootKey, relayURL,
  // relayToken. They mix '&', '=', '#', '%', '+', non-Latin text, and empty or absent values.
  const Contents cases[] = {
      {"10.0.0.2", 1, "c0de", "Mac mini von Anna", "C02X-ABCD", "q+/Rz9=+/8AAAA+z/w==", "https://relay.example/a?b=c&d=e",
       "tok&en=#%20 +"},
      {"", 65535, "", "李的 MacBook Pro 💻", std::nullopt, "", std::nullopt, "t"},
      {"fe80::1%en0", 47923, "a b", "[x]{y}|\\^`\"<>", "id", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string link = PairingProtocol::buildQrUrl(c.host, c.port, c.code, c.name, c.macId, c.e2eRootKey,
                                                   c.relayURL, c.relayToken);
    // No raw space may appear in a built link, since parsing refuses one (see the "h h" case).
    EXPECT_EQ(link.find(' '), std::string::npos) << link;
    auto parsed = PairingProtocol::parseQrUrl(link);
    ASSERT_TRUE(parsed) << link;
    EXPECT_EQ(*parsed, c) << link;
  }
}

TEST(PairingLink, ParseTable) {
  struct Case {
    const char* link;
    std::optional<Contents> want;
  };
  // A link without a name reads back as the name "Mac", which is why base carries it.
  const Contents base{.host = "h", .port = 80, .code = "c", .name = "Mac"};
  auto with = [&](auto change) {
    Contents c = base;
    change(c);
    return std::optional<Contents>(c);
  };
  // Rules these rows fix: the first occurrence of a key wins, and a bare first occurrence counts
  // as absent even if a later one has a value. host, port and code are required, but host and code
  // may be empty. The port allows a leading '+', leading zeros and a negative zero, and otherwise
  // only digits up to 65535. A '+' in a value stays a '+'. Scheme and host match case-sensitively.
  // A fragment after the query is dropped, but one in place of the query leaves nothing to read.
  const Case cases[] = {
      {"vireo://pair?host=h&port=80&code=c", base},
      {"vireo://pair?code=c&port=80&host=h&extra=1", base},
      {"vireo://pair?host=h&port=+80&code=c", base},
      {"vireo://pair?host=h&port=0080&code=c", base},
      {"vireo://pair?host=h&port=-0&code=c", with([](Contents& c) { c.port = 0; })},
      {"vireo://pair?host=h&port=-000&code=c", with([](Contents& c) { c.port = 0; })},
      {"vireo://pair?host=h&port=65535&code=c", with([](Contents& c) { c.port = 65535; })},
      {"vireo://pair?host=&port=80&code=", with([](Contents& c) { c.host = c.code = ""; })},
      {"vireo://pair?host=h&port=80&code=c&name=A&name=B", with([](Contents& c) { c.name = "A"; })},
      {"vireo://pair?host=h&port=80&code=c&name&name=B", base},
      {"vireo://pair?host=h&port=80&code=c&e2e=ab+c/d==", with([](Contents& c) { c.e2eRootKey = "ab+c/d=="; })},
      {"vireo://pair?host=h&port=80&code=c&e2e=a%2Bb%3D", with([](Contents& c) { c.e2eRootKey = "a+b="; })},
      {"vireo://pair?host=h&port=80&code=c&mac_id=&relay_token=x",
       with([](Contents& c) { c.macId = ""; c.relayToken = "x"; })},
      {"vireo://pair?host=h&port=80&code=c#frag", base},
      {"vireo://pair?host=h&port=65536&code=c", std::nullopt},
      {"vireo://pair?host=h&port=-1&code=c", std::nullopt},
      {"vireo://pair?host=h&port=-&code=c", std::nullopt},
      {"vireo://pair?host=h&port=+&code=c", std::nullopt},
      {"vireo://pair?host=h&port=&code=c", std::nullopt},
      {"vireo://pair?host=h&port&code=c", std::nullopt},
      {"vireo://pair?host=h&port=8%200&code=c", std::nullopt},
      {"vireo://pair?host=h&port=80x&code=c", std::nullopt},
      {"vireo://pair?host=h&port=1e2&code=c", std::nullopt},
      {"vireo://pair?host=h&code=c", std::nullopt},
      {"vireo://pair?port=80&code=c", std::nullopt},
      {"vireo://pair?host=h&port=80", std::nullopt},
      {"vireo://pair?host&port=80&code=c", std::nullopt},
      {"vireo://pair?host=h&port=80&port=81&code=c", base},
      {"VIREO://pair?host=h&port=80&code=c", std::nullopt},
      {"vireo://PAIR?host=h&port=80&code=c", std::nullopt},
      {"https://pair?host=h&port=80&code=c", std::nullopt},
      {"vireo://other?host=h&port=80&code=c", std::nullopt},
      {"vireo:pair?host=h&port=80&code=c", std::nullopt},
      {"vireo://pair", std::nullopt},
      {"vireo://pair?", std::nullopt},
      {"vireo://pair#host=h&port=80&code=c", std::nullopt},
      {"vireo://pair?host=h h&port=80&code=c", std::nullopt},
      {"vireo://pair?host=h&port=80&code=%zz", std::nullopt},
      {"", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PairingProtocol::parseQrUrl(c.link), c.want) << c.link;
  }
}

TEST(PairingRecords, RequestDecoding) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"code":"1","phoneName":"P","phonePort":47924})", true},
      {R"({"code":"1","phoneName":"P","phonePort":0,"extra":true})", true},
      {R"({"code":"1","phoneName":"P","phonePort":65535})", true},
      {R"({"code":"1","phoneName":"P"})", false},
      {R"({"code":"1","phoneName":"P","phonePort":70000})", false},
      {R"({"code":"1","phoneName":"P","phonePort":-1})", false},
      {R"({"code":"1","phoneName":"P","phonePort":80.5})", false},
      {R"({"code":"1","phoneName":"P","phonePort":"80"})", false},
      {R"({"code":1,"phoneName":"P","phonePort":80})", false},
      {R"({"phoneName":"P","phonePort":80})", false},
  };
  // phonePort must be a JSON integer from 0 to 65535 and code must be a string; unknown keys are
  // ignored.
  for (const auto& c : cases) EXPECT_EQ(json::decode<PairingProtocol::PairRequest>(c.text).has_value(), c.ok) << c.text;

  PairingProtocol::PairRequest r{"123456", "Anna's iPhone", 47924};
  EXPECT_EQ(json::decode<PairingProtocol::PairRequest>(json::encode(r)), r);
}

TEST(PairingRecords, ResponseWritesOnlyWhatIsPresent) {
  auto failed = json::decode<PairingProtocol::PairResponse>(R"({"ok":false})");
  ASSERT_TRUE(failed);
  // {"ok":false} alone equals a default PairResponse and writes back as just that, so absent
  // optionals are never written.
  EXPECT_EQ(*failed, PairingProtocol::PairResponse{});
  EXPECT_EQ(json::encode(*failed), R"({"ok":false})");

  // Built in member order, with the third member absent, to show that a gap survives encoding and
  // decoding.
  PairingProtocol::PairResponse full{true, "Studio", std::nullopt, "C02X", "q+/Rz9==", "wss://r", "tok"};
  EXPECT_EQ(json::decode<PairingProtocol::PairResponse>(json::encode(full)), full);
  EXPECT_EQ(full.toJson()["e2eRootKey"], "q+/Rz9==");

  // ok is required and must be a boolean, while null for an optional field reads as absent.
  EXPECT_FALSE(json::decode<PairingProtocol::PairResponse>(R"({"pcName":"x"})"));
  EXPECT_FALSE(json::decode<PairingProtocol::PairResponse>(R"({"ok":"true"})"));
  EXPECT_TRUE(json::decode<PairingProtocol::PairResponse>(R"({"ok":true,"error":null,"macId":null})"));
}

}  // namespace

}  // namespace pairing_protocol_test
