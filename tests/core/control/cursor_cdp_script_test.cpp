/*
 * Checks that strings and JSON values placed into page scripts come out as one JSON literal, with
 * quotes and backslashes escaped and U+2028 and U+2029 kept as escapes. It also checks that the
 * surface and error enums map to fixed JSON strings, numeric codes and names.
 */
#include "platform/json_full.h"
#include "core/control/cursor_cdp_script.h"
#include "core/control/cursor_cdp_types.h"

#include <gtest/gtest.h>

namespace cursor_cdp_script_test {

using namespace flarepost::CursorCDPJumpClient;

TEST(CursorCdpScript, EmbeddedTextIsOneJsonArrayWithSeparatorsEscaped) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A string that is not valid UTF-8, such as one holding the byte 0xff, becomes an empty string
  // element instead of failing.
  const std::vector<Case> cases{
      {"abc", R"(["abc"])"},
      {"", R"([""])"},
      {"\"]);alert(1);//", R"(["\"]);alert(1);//"])"},
      {"a\\b</script>", R"(["a\\b</script>"])"},
      {"line\u2028para\u2029end", R"(["line\u2028para\u2029end"])"},
      {"bad \xff byte", R"([""])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(embedText(c.text), c.expected);
  }
  EXPECT_EQ(embedJson(platform::json::Json{{"k", "\u2029"}}), R"({"k":"\u2029"})");
  // The second argument is what comes back when the value cannot be serialised.
  EXPECT_EQ(embedJson(platform::json::Json{{"k", "\xff"}}, "{}"), "{}");
}

TEST(CursorCdpTypes, SurfaceAndErrorCodes) {
  EXPECT_EQ(platform::json::Json(Surface::agents).dump(), R"("agents")");
  EXPECT_EQ(platform::json::Json("ide").get<Surface>(), Surface::ide);
  EXPECT_THROW(platform::json::Json("editor").get<Surface>(), platform::json::Error);
  // Each error kind has its own fixed code, for example timeout is 6.
  EXPECT_EQ(errorCode(ClientError::endpointUnavailable), 0);
  EXPECT_EQ(errorCode(ClientError::timeout), 6);
  EXPECT_EQ(errorCode(ClientError::membershipMismatch), 10);
  EXPECT_EQ(errorName(ClientError::invalidResponse), "invalidResponse");
}

}  // namespace cursor_cdp_script_test
