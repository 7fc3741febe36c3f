/*
 * Tests for AgentCatalogProjection::make, which merges history sessions with live wire sessions
 * into catalog entries, and for its helpers canInterrupt and canonicalProvider. The history and
 * live helpers build inputs with only the fields each test cares about, and make forwards optional
 * reply and jump key sets. Most tests are tables whose `what` names the failing row. Together they
 * pin cwd normalisation, project keys and names, live annotation, capability flags, duplicate
 * handling, ordering and time conversion.
 */
#include "core/catalog/agent_catalog_projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace flarepost {
namespace agent_catalog_projection_test {

using Type = AgentSession::AgentType;

// Fields not passed get fixed filler. The resume command is built for the type from "x", so every
// history session has one unless a test clears it.
AgentSession history(Type type, std::string id, SessionTime lastActive, std::optional<std::string> cwd = std::nullopt,
                     std::optional<std::string> project = std::nullopt) {
  return AgentSession{std::move(id),   type, std::move(project), std::move(cwd),
                      std::nullopt,    lastActive,  "title", "snippet",
                      {},              AgentSession::makeResumeCommand(type, "x", std::nullopt),
                      std::nullopt,    std::nullopt, false};
}

// Defaults: phase "processing", no attention, no cwd.
WireSession live(std::string agentType, std::string id, std::string phase = "processing", bool attention = false,
                 std::optional<std::string> cwd = std::nullopt) {
  WireSession s;
  s.sessionId = std::move(id);
  s.agentType = std::move(agentType);
  s.phase = std::move(phase);
  s.needsAttention = attention;
  s.cwd = std::move(cwd);
  return s;
}

std::vector<WireAgentSession> make(const std::vector<AgentSession>& h, const std::vector<WireSession>& l = {},
                                   const std::unordered_set<std::string>& reply = {},
                                   const std::unordered_set<std::string>& jump = {}) {
  return AgentCatalogProjection::make(h, l, reply, jump);
}

// The cwd is folded lexically: whitespace is trimmed, "." and doubled slashes are removed, ".."
// pops a segment, and a trailing slash is dropped; "/.." stays "/". The key is the cwd; without
// one it is "__home__:" or "__ungrouped__:" plus the provider, and "Home" matches only with that
// exact case. A blank history cwd still counts as present, so the live cwd is ignored and the
// session is ungrouped.
TEST(AgentCatalogProjection, WorkingDirectoryProjectKeyAndName) {
  struct Case {
    const char* what;
    Type type;
    std::optional<std::string> cwd;
    std::optional<std::string> project;
    std::optional<std::string> liveCwd;
    std::optional<std::string> expectCwd;
    std::string expectKey;
    std::string expectName;
  };
  const Case cases[] = {
      {"trailing slash", Type::claude, "/Users/me/app/", "app", {}, "/Users/me/app", "/Users/me/app", "app"},
      {"dot-dot", Type::claude, "/Users/me/app/../lib", std::nullopt, {}, "/Users/me/lib", "/Users/me/lib", "lib"},
      {"dots and doubled slashes", Type::codex, " /a/./b//c/ \n", "  ", {}, "/a/b/c", "/a/b/c", "c"},
      {"blank project named after the folder", Type::claude, "/Users/me/app", "  ", {}, "/Users/me/app",
       "/Users/me/app", "app"},
      {"root", Type::claude, "/..", std::nullopt, {}, "/", "/", "/"},
      {"live cwd when history has none", Type::claude, std::nullopt, std::nullopt, "/live/dir", "/live/dir",
       "/live/dir", "dir"},
      {"blank history cwd ignores the live one", Type::claude, "  ", std::nullopt, "/live/dir", std::nullopt,
       "__ungrouped__:claude", "其他会话"},
      {"home", Type::cursor, std::nullopt, " Home ", {}, std::nullopt, "__home__:cursor", "Home"},
      {"home is case-sensitive", Type::cursor, std::nullopt, "home", {}, std::nullopt, "__ungrouped__:cursor", "home"},
      {"ungrouped", Type::claude, std::nullopt, std::nullopt, {}, std::nullopt, "__ungrouped__:claude", "其他会话"},
      {"project with a cwd", Type::codex, "/w/x", "Named", {}, "/w/x", "/w/x", "Named"},
  };
  for (const Case& c : cases) {
    std::vector<WireSession> l;
    // rawValue gives the agent type string for the same provider, so this live row matches history
    // id "s".
    if (c.liveCwd) l.push_back(live(std::string(rawValue(c.type)), "s", "idle", false, c.liveCwd));
    const auto out = make({history(c.type, "s", 10, c.cwd, c.project)}, l);
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0].cwd, c.expectCwd) << c.what;
    EXPECT_EQ(out[0].projectKey, c.expectKey) << c.what;
    EXPECT_EQ(out[0].projectName, c.expectName) << c.what;
  }
}

// A relative cwd is joined to the current directory and then folded, so "sub/../x" becomes
// <cwd>/x. At the root the base becomes empty, so the expected value is "/x" rather than "//x".
TEST(AgentCatalogProjection, RelativeCwdTakenFromTheCurrentDirectoryWithoutResolvingLinks) {
  const auto out = make({history(Type::claude, "s", 1, "sub/../x")});
  ASSERT_EQ(out.size(), 1u);
  const std::string base = std::filesystem::current_path().string();
  EXPECT_EQ(out[0].cwd, (base == "/" ? "" : base) + "/x");
}

// A live row annotates history only when its provider canonicalises to the same one and its id
// matches. Among several matches, one with attention wins; otherwise the later one wins. With no
// match, phase is "idle" and attention is false.
TEST(AgentCatalogProjection, LiveSessionsAnnotateMatchingHistory) {
  struct Case {
    const char* what;
    std::vector<WireSession> live;
    std::string phase;
    bool attention;
  };
  const Case cases[] = {
      {"claude-code maps to claude", {live("claude-code", "s", "Processing", true)}, "Processing", true},
      {"Claude_Code in capitals", {live("Claude_Code", "s", "yellow")}, "yellow", false},
      {"attention wins whatever the order",
       {live("claude", "s", "compacting", true), live("claude", "s", "idle", false)}, "compacting", true},
      {"attention wins, later", {live("claude", "s", "idle", false), live("claude", "s", "compacting", true)},
       "compacting", true},
      {"equal flags: the later wins", {live("claude", "s", "a"), live("claude-code", "s", "b")}, "b", false},
      {"unknown agent type ignored", {live("gemini", "s", "processing", true)}, "idle", false},
      {"absent agent type ignored", {[] { auto w = live("", "s"); w.agentType.reset(); return w; }()}, "idle", false},
      {"other id ignored", {live("claude", "t", "processing", true)}, "idle", false},
      {"other provider ignored", {live("codex", "s", "processing", true)}, "idle", false},
  };
  for (const Case& c : cases) {
    const auto out = make({history(Type::claude, "s", 10)}, c.live);
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0].phase, c.phase) << c.what;
    EXPECT_EQ(out[0].needsAttention, c.attention) << c.what;
  }
}

// When reply is true, the session id goes into the reply keys, and only those rows set the second
// flag. Jump keys hold every form of the id, yet the third flag stays false in every row. In these
// rows the fourth flag needs a resume command and no live row, and the sixth is set only for codex
// with no live row.
TEST(AgentCatalogProjection, CapabilityMatrix) {
  using Caps = WireSessionCapabilities;
  struct Case {
    const char* what;
    AgentSession session;
    std::vector<WireSession> live;
    bool reply;
    Caps expect;
  };
  AgentSession withPath = history(Type::claude, "s", 1);
  withPath.sourcePath = "/t.jsonl";
  AgentSession noResume = history(Type::codex, "s", 1);
  noResume.resumeCommand.reset();
  const Case cases[] = {
      {"codex, nothing live", history(Type::codex, "s", 1), {}, false, Caps{false, false, false, true, false, true}},
      {"codex, live processing", history(Type::codex, "s", 1), {live("codex", "s", "Processing")}, false,
       Caps{false, false, false, false, true, false}},
      {"codex, live idle", history(Type::codex, "s", 1), {live("codex", "s", "idle")}, false,
       Caps{false, false, false, false, false, false}},
      {"codex, reply key", history(Type::codex, "s", 1), {}, true, Caps{false, true, false, false, false, true}},
      {"codex without resume command", noResume, {}, false, Caps{false, false, false, false, false, true}},
      {"claude with transcript", withPath, {}, false, Caps{true, false, false, true, false, false}},
      {"claude waiting approval", withPath, {live("claude", "s", "WAITING_APPROVAL", true)}, true,
       Caps{true, true, false, false, true, false}},
      {"cursor yellow", history(Type::cursor, "s", 1), {live("vscode", "s", "yellow")}, false,
       Caps{false, false, false, false, true, false}},
  };
  for (const Case& c : cases) {
    std::unordered_set<std::string> reply;
    if (c.reply) reply.insert(c.session.id());
    // jumpKeys never turn jump on.
    const auto out = make({c.session}, c.live, reply, {c.session.id(), "claude:s", "codex:s", "cursor:s"});
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0].capabilities, c.expect) << c.what;
  }
  // A phase such as "Processing" needs the second argument true; "red" fails even with it.
  EXPECT_TRUE(AgentCatalogProjection::canInterrupt("Processing", true));
  EXPECT_FALSE(AgentCatalogProjection::canInterrupt("processing", false));
  EXPECT_FALSE(AgentCatalogProjection::canInterrupt("red", true));
}

// Entries with the same provider and id collapse into one. A strictly newer lastActive replaces
// the kept one and a tie keeps the first, so a, b gives "first" and adding c, d gives "newer". The
// same id under codex stays a separate entry.
TEST(AgentCatalogProjection, HistoryDuplicatesKeepTheNewestOrTheFirst) {
  AgentSession a = history(Type::claude, "s", 10);
  a.title = "first";
  AgentSession b = history(Type::claude, "s", 10);
  b.title = "equal time";
  AgentSession c = history(Type::claude, "s", 20);
  c.title = "newer";
  AgentSession d = history(Type::claude, "s", 15);
  d.title = "older again";
  auto out = make({a, b});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].title, "first");
  out = make({a, b, c, d, history(Type::codex, "s", 1)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].title, "newer");
  EXPECT_EQ(out[1].catalogKey, "codex:s");
}

// Times are truncated to whole seconds: 1'700'000'100.7 gives 1'700'000'100. The codex entry, at
// time 1, leads because it needs attention; cursor at 100.7 then comes before claude at 5. A live
// row with no history produces no entry.
TEST(AgentCatalogProjection, EntryFieldsAndOrder) {
  AgentSession full = history(Type::cursor, "abc", 1'700'000'100.7, "/p", "P");
  full.startedAt = 1'700'000'000.9;
  full.model = "gpt-5";
  full.title = "Title";
  full.snippet = "Snip";
  const auto out = make({history(Type::claude, "old", 5), full, history(Type::codex, "attn", 1)},
                        {live("cursor-cli", "abc", "idle", false), live("codex", "attn", "waiting_approval", true)});
  ASSERT_EQ(out.size(), 3u);
  // Attention first, then newest.
  EXPECT_EQ(out[0].catalogKey, "codex:attn");
  EXPECT_EQ(out[2].catalogKey, "claude:old");
  const WireAgentSession& e = out[1];
  EXPECT_EQ(e.catalogKey, "cursor:abc");
  EXPECT_EQ(e.provider, "cursor");
  EXPECT_EQ(e.nativeSessionId, "abc");
  EXPECT_EQ(e.title, "Title");
  EXPECT_EQ(e.snippet, "Snip");
  EXPECT_EQ(e.startedAt, 1'700'000'000);
  EXPECT_EQ(e.lastActiveAt, 1'700'000'100);
  EXPECT_EQ(e.model, "gpt-5");
  EXPECT_FALSE(out[2].startedAt.has_value());
  EXPECT_TRUE(make({}, {live("cursor", "abc")}).empty());
}

TEST(AgentCatalogProjection, TimesThatDoNotFitWholeSeconds) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<AgentSession> h;
  int n = 0;
  for (double bad : {inf, -inf, nan, 1e19, -1e19, 9223372036854775808.0})
    h.push_back(history(Type::claude, "bad" + std::to_string(n++), bad));
  AgentSession ok = history(Type::claude, "ok", -1.5);
  ok.startedAt = nan;
  AgentSession big = history(Type::codex, "big", 9223372036854774784.0);
  big.startedAt = -9223372036854775808.0;
  h.insert(h.begin(), ok);
  h.push_back(big);
  AgentSession huge = history(Type::cursor, "huge", 1);
  huge.startedAt = 1e300;
  h.push_back(huge);
  const auto out = make(h);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].catalogKey, "codex:big");
  EXPECT_EQ(out[0].lastActiveAt, 9223372036854774784);
  EXPECT_EQ(out[0].startedAt, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(out[1].catalogKey, "cursor:huge");
  EXPECT_FALSE(out[1].startedAt.has_value());
  EXPECT_EQ(out[2].catalogKey, "claude:ok");
  EXPECT_EQ(out[2].lastActiveAt, -1);
  EXPECT_FALSE(out[2].startedAt.has_value());
}

// Matching ignores case, and '-' and '_' are treated alike. cursor-cli and vscode map to cursor.
// Nothing is trimmed, so " codex" fails, as do "cursorcli", unknown names and an absent value.
TEST(AgentCatalogProjection, CanonicalProviders) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"cursor", "cursor"}, {"CURSOR-CLI", "cursor"}, {"vscode", "cursor"},   {"claude", "claude"},
      {"claude-code", "claude"}, {"Claude_Code", "claude"}, {"codex", "codex"}, {"sorrel-cn", "sorrel"},
      {"SORREL_CN", "sorrel"}, {"sorrel", "sorrel"},   {"cursorcli", std::nullopt}, {" codex", std::nullopt},
      {"gemini", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(AgentCatalogProjection::canonicalProvider(in), expected) << in.value_or("<none>");
}

}  // namespace agent_catalog_projection_test
}  // namespace flarepost
