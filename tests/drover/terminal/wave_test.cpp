/*
 * Tests the Wave terminal hooks: reading the socket path out of a JWT-shaped token, the line-based
 * JSON RPC that authenticates and then sets block focus, and jump_wave's app activation with its
 * fallback. WaveServer runs a TestDaemon on a temporary Unix socket. It records each request line
 * under a mutex and replies through a per-test respond callback, which tests swap between calls.
 * WaveJump points the open and osascript tools at fakes and resets tool paths when it is
 * destroyed. Tokens are built by token_for from unpadded base64url segments.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "drover/src/terminal/jump.h"
#include "drover/src/terminal/wave.h"
#include "platform/crypto.h"
#include "platform/json_full.h"
#include "platform/tools.h"
#include "tests/drover/terminal/fake_tool.h"
#include "tests/support/test_daemon.h"
#include "tests/support/test_support.h"

namespace wave_test {

using namespace vireo_drover::terminal;
using testsupport::DaemonAnswer;
namespace fs = std::filesystem;
using Json = platform::json::Json;
using namespace std::chrono_literals;

// Turns standard base64 into the URL alphabet and drops padding, e.g. "a" encodes as "YQ==" and
// leaves as "YQ".
std::string b64url(std::string_view text) {
  std::string s = platform::crypto::base64Encode(
      platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Header, claims and a fixed third segment joined by dots; only the middle segment varies between
// tests.
std::string token_for(std::string_view claims) { return b64url(R"({"alg":"ES256"})") + "." + b64url(claims) + ".c2ln"; }

// Both sentinels start with a control byte, so they cannot equal a JSON reply line; serve treats
// them as instructions instead of sending them.
const std::string kClose = "\x01close";
const std::string kChatter = "\x01chatter";

// A Wave stand-in: each connection reads request lines and answers through `respond`,
// which sees every request line and returns the reply lines to send (none: close).
struct WaveServer {
  // Declaration order matters: socket is built from dir, and daemon needs socket and this, so
  // daemon comes last and is also destroyed first, before the members serve uses.
  testsupport::TempDir dir;
  fs::path socket = dir / "wave.sock";
  std::mutex mutex;
  std::vector<std::string> lines;
  // Returning nullopt closes the connection without a reply; an empty vector sends nothing and
  // waits for the next request line.
  std::function<std::optional<std::vector<std::string>>(const Json&)> respond;
  testsupport::TestDaemon daemon{socket, DaemonAnswer::custom([this](int fd) { serve(fd); })};

  void serve(int fd) {
    for (;;) {
      std::string line = testsupport::readRequestLine(fd, 10s);
      // A read that ends without a line feed (end of stream or the 10 s limit) ends this
      // connection.
      if (line.empty() || line.back() != '\n') return;
      line.pop_back();
      {
        std::lock_guard g(mutex);
        lines.push_back(line);
      }
      auto reply = respond(Json::parse(line));
      if (!reply) return;
      for (const auto& r : *reply) {
        if (r == kClose) return;
        if (r == kChatter) {
          // Replies to other requests, one every 20 ms, until the client hangs up.
          for (int i = 0; i < 150 && testsupport::sendAll(fd, "{\"resid\":\"other\"}\n"); ++i)
            std::this_thread::sleep_for(20ms);
          return;
        }
        testsupport::sendAll(fd, r);
      }
    }
  }
  std::vector<std::string> received() {
    std::lock_guard g(mutex);
    return lines;
  }
  // The sock claim points at this server's own socket, so focus_block connects here.
  std::string token() const { return token_for(R"({"sock":")" + socket.string() + R"(","exp":1})"); }
};

// Lower-case 8-4-4-4-12 hexadecimal with version 4 and the RFC 4122 variant.
bool is_v4_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  // Index 14 is the version digit and index 19 the variant digit, e.g.
  // "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx" passes.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// The success reply: resid echoes the request's reqid with no error field.
std::string ok_for(const Json& req) { return R"({"resid":")" + req["reqid"].get<std::string>() + "\"}\n"; }

TEST(WaveToken, SocketClaim) {
  EXPECT_EQ(wave::socket_path_of(token_for(R"({"sock":"/tmp/w.sock"})")), "/tmp/w.sock");
  // Without a second "." everything after the first is the payload.
  EXPECT_EQ(wave::socket_path_of("h." + b64url(R"({"sock":"/s"})")), "/s");

  // An empty sock counts as missing, and the secret field checks that no error message echoes
  // payload contents.
  const std::string secret_payload = R"({"sock":"","secret":"hunter2hunter2"})";
  struct Case {
    std::string token;
    std::string error;
  };
  const Case cases[] = {
      {"nodots-hunter2", "Wave JWT payload missing"},
      {token_for(R"({"other":"x"})"), "Wave JWT sock claim missing"},
      {token_for(secret_payload), "Wave JWT sock claim missing"},
      {token_for(R"({"sock":5})"), "Wave JWT sock claim missing"},
      {token_for(R"(["sock"])"), "Wave JWT sock claim missing"},
      {"h." + b64url("{\"sock\":\"hunter2 not json"), "Wave JWT payload is not JSON"},
  };
  for (const auto& c : cases) {
    auto r = wave::socket_path_of(c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error(), c.error);
    // No error text may contain any part of the token.
    EXPECT_EQ(r.error().find("hunter2"), std::string::npos);
  }
  // Padding and the standard alphabet are refused by the decoder.
  for (std::string bad : {std::string("h.") + b64url(R"({"sock":"/s"})") + "=", std::string("h.ab+/"),
                          std::string("h.abcde")}) {
    auto r = wave::socket_path_of(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("invalid base64url")) << r.error();
  }
}

TEST(WaveToken, Base64UrlStrict) {
  using platform::crypto::Bytes;
  EXPECT_EQ(platform::crypto::base64UrlDecode(""), Bytes{});
  // '-', '_' and '8' are 62, 63 and 60, giving bits 111110 111111 111100, i.e. 0xfb 0xff with two
  // zero bits left over.
  EXPECT_EQ(platform::crypto::base64UrlDecode("-_8"), (Bytes{0xfb, 0xff}));
  EXPECT_EQ(platform::crypto::base64UrlDecode("YQ"), (Bytes{'a'}));
  EXPECT_EQ(platform::crypto::base64UrlDecode("YWJj"), (Bytes{'a', 'b', 'c'}));
  // 'Y' and 'R' give 011000 010001: the first byte is 'a' and the leftover bits 0001 are not zero.
  EXPECT_FALSE(platform::crypto::base64UrlDecode("YR"));    // non-zero trailing bits
  EXPECT_FALSE(platform::crypto::base64UrlDecode("YQ=="));  // padding
  EXPECT_FALSE(platform::crypto::base64UrlDecode("Y"));     // one spare character
  EXPECT_FALSE(platform::crypto::base64UrlDecode("YW Jj"));
}

TEST(WaveRpc, AuthenticatesThenFocusesTheBlock) {
  WaveServer wave;
  wave.respond = [](const Json& req) { return std::vector<std::string>{ok_for(req)}; };
  const std::string token = wave.token();
  ASSERT_TRUE(wave::focus_block("b1", "t1", token).has_value());
  auto lines = wave.received();
  ASSERT_EQ(lines.size(), 2u);
  const std::string id1 = Json::parse(lines[0])["reqid"].get<std::string>();
  const std::string id2 = Json::parse(lines[1])["reqid"].get<std::string>();
  EXPECT_TRUE(is_v4_uuid(id1)) << id1;
  EXPECT_TRUE(is_v4_uuid(id2)) << id2;
  EXPECT_NE(id1, id2);
  // Exact string comparison also pins the key order and the 2000 timeout; authentication goes to
  // the $control route before the focus request goes to the tab route.
  EXPECT_EQ(lines[0], R"({"command":"authenticate","data":")" + token + R"(","reqid":")" + id1 +
                          R"(","route":"$control","timeout":2000})");
  EXPECT_EQ(lines[1], R"({"command":"setblockfocus","data":"b1","reqid":")" + id2 +
                          R"(","route":"tab:t1","timeout":2000})");
}

TEST(WaveRpc, SkipsRepliesToOtherRequests) {
  WaveServer wave;
  // An older reply (with an error) and a non-object arrive first, in one write with the answer.
  wave.respond = [](const Json& req) {
    // One vector element means one write, so the client must split lines itself, skip a reply with
    // another resid even when it carries an error, ignore a non-object and tolerate leading
    // spaces.
    return std::vector<std::string>{"{\"resid\":\"old\",\"error\":\"stale\"}\n[1]\n  " + ok_for(req)};
  };
  EXPECT_TRUE(wave::focus_block("b", "t", wave.token()).has_value());
  EXPECT_EQ(wave.received().size(), 2u);
}

TEST(WaveRpc, DeniedStopsBeforeTheFocusRequest) {
  WaveServer wave;
  wave.respond = [](const Json& req) {
    // The adjacent "\n" literal joins the raw string to end the line.
    return std::vector<std::string>{R"({"resid":")" + req["reqid"].get<std::string>() + R"(","error":"denied"})" "\n"};
  };
  const std::string token = wave.token();
  EXPECT_EQ(wave::focus_block("b", "t", token).error(), "Wave RPC error: denied");
  // A refused authentication means the setblockfocus request is never sent.
  EXPECT_EQ(wave.received().size(), 1u);
  // An empty error text is success.
  wave.respond = [](const Json& req) {
    return std::vector<std::string>{R"({"error":"","resid":")" + req["reqid"].get<std::string>() + "\"}\n"};
  };
  EXPECT_TRUE(wave::focus_block("b", "t", token).has_value());
}

TEST(WaveRpc, EndOfStreamSilenceAndGarbage) {
  WaveServer wave;
  const std::string token = wave.token();
  wave.respond = [](const Json&) { return std::nullopt; };
  EXPECT_EQ(wave::focus_block("b", "t", token, 300ms).error(), "Wave RPC closed before response");

  // A reply without a line feed followed by a close is reported as a close, not as a parse error.
  wave.respond = [](const Json&) { return std::vector<std::string>{"{\"resid\":\"other\"}", kClose}; };  // no line feed
  EXPECT_EQ(wave::focus_block("b", "t", token, 300ms).error(), "Wave RPC closed before response");

  // Silence: the read time-out.
  wave.respond = [](const Json&) { return std::vector<std::string>{}; };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wave::focus_block("b", "t", token, 200ms).error(), std::strerror(ETIMEDOUT));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Replies for other requests that keep coming end at the same limit in all.
  wave.respond = [](const Json&) { return std::vector<std::string>{kChatter}; };
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(wave::focus_block("b", "t", token, 200ms).error(), std::strerror(ETIMEDOUT));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  wave.respond = [](const Json&) { return std::vector<std::string>{"not json\n"}; };
  auto garbage = wave::focus_block("b", "t", token, 300ms);
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().find("parse"), std::string::npos) << garbage.error();

  // A lone 0xff byte is never valid UTF-8, so the reply is refused before its resid is looked at.
  wave.respond = [](const Json&) { return std::vector<std::string>{"{\"resid\":\"\xff\"}\n"}; };
  EXPECT_EQ(wave::focus_block("b", "t", token, 300ms).error(), "Wave RPC reply is not valid UTF-8");
}

TEST(WaveRpc, OnlyOurOwnSocket) {
  testsupport::TempDir dir;
  const std::string hidden = "hunter2hunter2";
  auto token = [&](const fs::path& p) {
    return token_for(R"({"sock":")" + p.string() + R"(","k":")" + hidden + "\"}");
  };
  auto missing = wave::focus_block("b", "t", token(dir / "none.sock"));
  // Connection errors carry a fixed prefix and the errno text only, never the token.
  EXPECT_EQ(missing.error(), std::string("connect Wave socket: ") + std::strerror(ENOENT));
  dir.write("plain", "x");
  EXPECT_EQ(wave::focus_block("b", "t", token(dir / "plain")).error(),
            std::string("connect Wave socket: ") + std::strerror(ENOTSOCK));
  // Only root can hand the socket to another owner, so this part runs only as root.
  if (::geteuid() == 0) {
    // A socket that belongs to someone else is never connected to.
    WaveServer wave;
    wave.respond = [](const Json& req) { return std::vector<std::string>{ok_for(req)}; };
    ASSERT_EQ(::lchown(wave.socket.c_str(), 4321, 4321), 0);
    EXPECT_EQ(wave::focus_block("b", "t", wave.token()).error(),
              std::string("connect Wave socket: ") + std::strerror(EACCES));
    // No connection at all shows the owner is checked before connecting.
    EXPECT_EQ(wave.daemon.connections(), 0u);
  }
}

struct WaveJump : ::testing::Test {
  testsupport::TempDir fakes;
  terminal_fakes::FakeTool open{fakes / "open"};
  terminal_fakes::FakeTool osascript{fakes / "osascript"};
  WaveJump() {
    // Tool lookups go to the fakes, which record each call; the destructor restores the defaults
    // for later tests.
    platform::tools::setPath("open", open.path().string());
    platform::tools::setPath("osascript", osascript.path().string());
  }
  ~WaveJump() override { platform::tools::reset(); }
};

TEST_F(WaveJump, ActivatesAndFocusesWhenAllThreeAreGiven) {
  WaveServer wave;
  wave.respond = [](const Json& req) { return std::vector<std::string>{ok_for(req)}; };
  const std::string token = wave.token();
  EXPECT_EQ(jump::jump_wave("b1", "t1", token), JumpResult::focused());
  EXPECT_EQ(wave.received().size(), 2u);
  ASSERT_EQ(open.calls().size(), 1u);
  // Activation runs "open -a Wave" once, alongside the two RPC requests.
  EXPECT_EQ(open.calls()[0].args, (std::vector<std::string>{"-a", "Wave"}));

  // Anything missing or empty: activation only.
  EXPECT_EQ(jump::jump_wave("b1", "", token), JumpResult::focused());
  EXPECT_EQ(jump::jump_wave(std::nullopt, "t1", token), JumpResult::focused());
  EXPECT_EQ(jump::jump_wave("b1", "t1", std::nullopt), JumpResult::focused());
  EXPECT_EQ(wave.received().size(), 2u);

  // Activation by name fails: the bundle identifier is tried, its outcome ignored.
  open.answer(1, "", "nope");
  osascript.answer(1, "", "nope");
  EXPECT_EQ(jump::jump_wave(std::nullopt, std::nullopt, std::nullopt), JumpResult::focused());
  auto calls = open.calls();
  EXPECT_EQ(calls.back().args, (std::vector<std::string>{"-b", "dev.commandline.waveterm"}));
}

TEST_F(WaveJump, FocusErrorsAreTheOutcomeWithoutTheToken) {
  WaveServer wave;
  wave.respond = [](const Json& req) {
    return std::vector<std::string>{R"({"resid":")" + req["reqid"].get<std::string>() + R"(","error":"denied"})" "\n"};
  };
  const std::string token = wave.token();
  EXPECT_EQ(jump::jump_wave("b1", "t1", token), JumpResult::failed("Wave RPC error: denied"));
  // A token without dots fails before any connection, and the outcome holds no part of it.
  const auto no_payload = jump::jump_wave("b1", "t1", "secret-without-dots");
  EXPECT_EQ(no_payload, JumpResult::failed("Wave JWT payload missing"));
}

}  // namespace wave_test
