#include "core/history/cursor_remote_session_snapshot.h"

#include <gtest/gtest.h>

namespace flarepost {
namespace cursor_remote_session_snapshot_test {

WireSession live(std::optional<std::string> agentType, std::string id, bool attention = false, std::string phase = "") {
  WireSession s;
  s.sessionId = std::move(id);
  s.agentType = std::move(agentType);
  s.needsAttention = attention;
  s.phase = std::move(phase);
  return s;
}

std::vector<std::string> ids(const std::vector<WireSession>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.sessionId + (s.phase.empty() ? "" : "/" + s.phase));
  return out;
}

TEST(CursorRemoteSessionSnapshot, CursorAgentTypes) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"cursor", true},   {"  CURSOR-CLI ", true}, {"\tVSCode\n", true}, {"cursorcli", false},
      {"claude", false},  {std::nullopt, false},   {"", false},          {"cursor cli", false},
  };
  for (const auto& [type, expected] : cases)
    EXPECT_EQ(CursorRemoteSessionSnapshot::isCursor(type), expected) << type.value_or("<none>");
}

TEST(CursorRemoteSessionSnapshot, FiltersDeduplicatesAndOrders) {
  EXPECT_TRUE(CursorRemoteSessionSnapshot::make({}).empty());
  EXPECT_TRUE(CursorRemoteSessionSnapshot::make({live("claude", "a"), live(std::nullopt, "b")}).empty());

  const auto out = CursorRemoteSessionSnapshot::make({
      live("cursor", "b", true),
      live("claude", "z", true),
      live("vscode", "a", false),
      live("cursor-cli", "c", true),
      // The later entry of one id wins, even though the earlier one needs attention.
      live("cursor", "d", true, "first"),
      live("cursor", "d", false, "second"),
  });
  EXPECT_EQ(ids(out), (std::vector<std::string>{"b", "c", "a", "d/second"}));
}

TEST(CursorRemoteSessionSnapshot, IdsComparedAsCanonicalText) {
  const std::string precomposed = "\u00e9t\u00e9";    // "été"
  const std::string decomposed = "e\u0301te\u0301";   // the same text, decomposed
  // Canonically equal ids are one session: the later one stays, with its own bytes.
  auto out = CursorRemoteSessionSnapshot::make({live("cursor", precomposed, false, "p"), live("cursor", decomposed, false, "d")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sessionId, decomposed);

  // Ordered by code point after composition: "f" < "é" (U+00E9), although a decomposed
  // "é" begins with "e" < "f"; "Z" < "a"; a supplementary-plane letter comes last.
  out = CursorRemoteSessionSnapshot::make(
      {live("cursor", "\U0001D400"), live("cursor", decomposed), live("cursor", "f"), live("cursor", "a"), live("cursor", "Z")});
  EXPECT_EQ(ids(out), (std::vector<std::string>{"Z", "a", "f", decomposed, "\U0001D400"}));
}

}  // namespace cursor_remote_session_snapshot_test
}  // namespace flarepost
