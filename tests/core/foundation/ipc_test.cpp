/*
 * Checks the JSON form of IPC requests and replies: what IPCRequest::toJson writes, what
 * json::decode reads back, and what decoding refuses. Requests leave unset fields out, so a bare
 * request is only its op, and keys come out in alphabetical order. Replies need a boolean ok;
 * unknown keys are ignored, and null reads as absent.
 */
#include "core/foundation/ipc.h"
#include "platform/json_full.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ipc_test {

namespace {

using flarepost::IPCOp;
using flarepost::IPCReply;
using flarepost::IPCRequest;
namespace json = platform::json;

// Compact form with no spaces, the same text the client sends before its line feed.
std::string encode(const IPCRequest& r) { return json::compact(r.toJson()); }

// Sets every field, 25 with op, so toJson writes exactly 25 keys. allowMultiple counts because
// false is still a set value.
IPCRequest everyField() {
  IPCRequest r;
  r.op = IPCOp::confirm;
  r.id = "toolu_1";
  r.mode = "red";
  r.title = "Allow Bash?";
  r.detail = "rm -rf build";
  r.options = std::vector<std::string>{"Yes", "No"};
  r.defaultOption = "No";
  r.timeout = 2.5;
  r.allowMultiple = false;
  r.enabled = true;
  r.conversationId = "c1";
  r.project = "proj";
  r.topic = "topic";
  r.activity = "waiting for you";
  r.cwd = "/tmp/x";
  r.host = "cursor";
  r.cursorSurface = "agent";
  r.surfaceId = "s";
  r.workspaceId = "w";
  r.socketPath = "/tmp/sock";
  r.pid = 4242;
  r.tty = "/dev/ttys001";
  r.transcriptPath = "/tmp/t.jsonl";
  r.injectChoiceToHost = true;
  r.confirmLampMode = "yellow";
  return r;
}

TEST(IPCRequest, OnlyTheOperationIsWrittenWhenNothingElseIsSet) {
  // Each op's wire name is spelled exactly like its enumerator.
  const std::pair<IPCOp, const char*> ops[] = {
      {IPCOp::status, "status"},         {IPCOp::ping, "ping"},
      {IPCOp::mode, "mode"},             {IPCOp::confirm, "confirm"},
      {IPCOp::reload, "reload"},         {IPCOp::caffeinate, "caffeinate"},
      {IPCOp::showWindow, "showWindow"}, {IPCOp::openPairWindow, "openPairWindow"},
      {IPCOp::userAlert, "userAlert"},   {IPCOp::claimStructuredQuestion, "claimStructuredQuestion"},
  };
  for (auto [op, name] : ops) {
    IPCRequest r;
    r.op = op;
    EXPECT_EQ(encode(r), std::string("{\"op\":\"") + name + "\"}");
    // Decoding the encoded text must give back an equal request.
    auto back = json::decode<IPCRequest>(encode(r));
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(*back, r);
  }
}

TEST(IPCRequest, ConfirmationEncodesOptionsInOrderAndTimeoutAsANumber) {
  IPCRequest r;
  r.op = IPCOp::confirm;
  r.options = std::vector<std::string>{"Yes", "Always", "No"};
  r.timeout = 120;
  EXPECT_EQ(encode(r), R"({"op":"confirm","options":["Yes","Always","No"],"timeout":120})");
  r.timeout = 0.8;
  // A fractional time-out keeps its decimal form.
  EXPECT_EQ(encode(r), R"({"op":"confirm","options":["Yes","Always","No"],"timeout":0.8})");
}

TEST(IPCRequest, EveryFieldRoundTripsAndNoNullIsEverWritten) {
  IPCRequest full = everyField();
  std::string text = encode(full);
  EXPECT_EQ(text.find("null"), std::string::npos);
  // One key per field set in everyField.
  EXPECT_EQ(full.toJson().size(), 25u);
  auto back = json::decode<IPCRequest>(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, full);

  // A time-out JSON cannot carry is left out rather than written as null.
  IPCRequest odd;
  odd.op = IPCOp::confirm;
  // JSON has no NaN or infinity, so such a time-out is left out of the encoded text.
  odd.timeout = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(encode(odd), R"({"op":"confirm"})");
  odd.timeout = std::numeric_limits<double>::infinity();
  EXPECT_EQ(encode(odd), R"({"op":"confirm"})");
}

TEST(IPCRequest, EnabledAbsentAndFalseAreDifferentRequests) {
  IPCRequest ask;
  ask.op = IPCOp::caffeinate;
  IPCRequest off = ask;
  off.enabled = false;
  EXPECT_EQ(encode(ask), R"({"op":"caffeinate"})");
  // enabled sorts before op.
  EXPECT_EQ(encode(off), R"({"enabled":false,"op":"caffeinate"})");
  EXPECT_NE(ask, off);
  EXPECT_EQ(json::decode<IPCRequest>(R"({"op":"caffeinate"})")->enabled, std::nullopt);
  EXPECT_EQ(json::decode<IPCRequest>(R"({"op":"caffeinate","enabled":false})")->enabled, false);
  // An explicit null reads the same as a missing key.
  EXPECT_EQ(json::decode<IPCRequest>(R"({"op":"caffeinate","enabled":null})")->enabled, std::nullopt);
}

TEST(IPCRequest, DecodingRefusesWhatIsNoRequest) {
  const char* bad[] = {
      R"({"op":"shutdown"})",           // unknown operation
      R"({"op":"Status"})",             // case matters
      R"({})",                          // no operation
      R"({"op":null})",                 // null counts as missing
      R"({"op":1})",                    // wrong type
      R"({"op":"mode","pid":"12"})",    // a field of the wrong type fails the whole request
      R"({"op":"confirm","options":["a",2]})",
      R"({"op":"confirm","timeout":"120"})",
      R"(["op","status"])",
  };
  // Any one bad field refuses the whole request, while an unknown key such as "future" is ignored.
  for (const char* text : bad) EXPECT_FALSE(json::decode<IPCRequest>(text).has_value()) << text;
  auto extra = json::decode<IPCRequest>(R"({"op":"ping","future":1})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->op, IPCOp::ping);
}

TEST(IPCReply, OkAloneDecodesAndOkIsRequired) {
  // A trailing line feed is accepted.
  auto r = json::decode<IPCReply>("{\"ok\":true}\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  IPCReply expected;
  expected.ok = true;
  EXPECT_EQ(*r, expected);

  EXPECT_FALSE(json::decode<IPCReply>(R"({"choice":"x"})").has_value());
  // ok is required, and null counts as missing.
  EXPECT_FALSE(json::decode<IPCReply>(R"({"ok":null})").has_value());
  EXPECT_FALSE(json::decode<IPCReply>(R"({"ok":"true"})").has_value());
  EXPECT_FALSE(json::decode<IPCReply>(R"({"ok":true,"pid":"12"})").has_value());
  EXPECT_FALSE(json::decode<IPCReply>(R"({"ok":true,"choices":"a"})").has_value());

  auto extra = json::decode<IPCReply>(R"({"ok":false,"error":"busy","somethingNew":[1,2],"via":null})");
  ASSERT_TRUE(extra.has_value()) << extra.error();
  EXPECT_FALSE(extra->ok);
  EXPECT_EQ(extra->error, "busy");
  // null reads as absent.
  EXPECT_EQ(extra->via, std::nullopt);
}

TEST(IPCReply, StatusAndConfirmationFieldsRoundTrip) {
  auto r = json::decode<IPCReply>(
      R"({"ok":true,"error":"none","pid":321,"version":"1.0.0","uptimeSec":12.5,"connected":true,"address":"a","clientName":"Mac",)"
      R"("pairingCodeSet":false,"reconnectAttempts":2,"pendingConfirms":0,"lastError":"e","currentMode":"idle",)"
      R"("caffeinateWhileBusy":true,"caffeinateActive":false,"droverHookServerActive":true,"id":"x",)"
      R"("choice":"Yes","choices":["Yes","No"],"via":"user"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->pid, 321);
  EXPECT_EQ(r->uptimeSec, 12.5);
  EXPECT_EQ(r->choices, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(r->droverHookServerActive, true);
  // via "user" counts as answered by a person.
  EXPECT_TRUE(r->answeredByPerson());
  // All 20 decoded keys are written back, and decoding that text gives the same reply.
  EXPECT_EQ(r->toJson().size(), 20u);
  EXPECT_EQ(json::decode<IPCReply>(json::compact(r->toJson())), *r);

  IPCReply nobody;
  nobody.ok = true;
  // "timeout", the empty string and "User" do not count; case matters.
  for (const char* via : {"timeout", "", "User"}) {
    nobody.via = via;
    EXPECT_FALSE(nobody.answeredByPerson()) << via;
  }
  nobody.via = "local";
  EXPECT_TRUE(nobody.answeredByPerson());
}

}  // namespace

}  // namespace ipc_test
