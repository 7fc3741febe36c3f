/*
 * Table tests for platform::url::parse, which splits text into scheme, host, optional port and
 * path, and for loopbackAddresses, which maps a host to the loopback addresses it may be reached
 * at, or to nothing.
 */
#include "platform/loopback_url.h"

#include <gtest/gtest.h>

namespace loopback_url_test {

using platform::url::Url;

TEST(LoopbackUrl, ParseTable) {
  struct Case {
    const char* text;
    std::optional<Url> expected;
  };
  // The scheme is lower-cased, user info and fragment are dropped, the query is kept, IPv6
  // brackets are stripped, and an empty path becomes "/". A port above 65535, an empty or
  // non-numeric port, an empty host, a missing scheme, or a space all fail.
  const std::vector<Case> cases{
      {"ws://127.0.0.1:9222/devtools/page/AB", Url{"ws", "127.0.0.1", 9222, "/devtools/page/AB"}},
      {"http://localhost:9222", Url{"http", "localhost", 9222, "/"}},
      {"HTTP://localhost/json?x=1#frag", Url{"http", "localhost", std::nullopt, "/json?x=1"}},
      {"ws://[::1]:80/p", Url{"ws", "::1", 80, "/p"}},
      {"ws://evil@127.0.0.1:1/p", Url{"ws", "127.0.0.1", 1, "/p"}},
      {"ws://127.0.0.1:65536/p", std::nullopt},
      {"ws://127.0.0.1:/p", std::nullopt},
      {"ws://127.0.0.1:9x/p", std::nullopt},
      {"ws:///p", std::nullopt},
      {"127.0.0.1:9222", std::nullopt},
      {"ws://127.0.0.1:1/a b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::url::parse(c.text), c.expected);
  }
  // With no port given, effectivePort supplies 80 for ws.
  EXPECT_EQ(platform::url::effectivePort(*platform::url::parse("ws://h/p")), 80);
}

TEST(LoopbackUrl, OnlyLoopbackAddresses) {
  using V = std::vector<std::string>;
  // localhost gives both loopback families; any 127.x.y.x literal stands for itself, while other
  // hosts, names and IPv6 addresses other than ::1 give an empty list.
  EXPECT_EQ(platform::url::loopbackAddresses("localhost"), (V{"127.0.0.1", "::1"}));
  EXPECT_EQ(platform::url::loopbackAddresses("127.0.0.1"), V{"127.0.0.1"});
  EXPECT_EQ(platform::url::loopbackAddresses("127.1.2.3"), V{"127.1.2.3"});
  EXPECT_EQ(platform::url::loopbackAddresses("::1"), V{"::1"});
  EXPECT_TRUE(platform::url::loopbackAddresses("10.0.0.1").empty());
  EXPECT_TRUE(platform::url::loopbackAddresses("example.com").empty());
  EXPECT_TRUE(platform::url::loopbackAddresses("::2").empty());
}

}  // namespace loopback_url_test
