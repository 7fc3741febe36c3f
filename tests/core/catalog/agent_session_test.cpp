/*
 * Checks the catalog's value types through direct and table-driven expectations. It covers the
 * shell command AgentSession builds to resume a session, the difference between its identity and
 * its equality, its sub-agent rule, and the raw string names of its enums. It also checks how
 * SessionTimeWindow turns a day count and a clock reading into an inclusive cutoff. A minimal
 * SessionSource subclass shows that the interface works through a base reference. The session
 * helper blanks every other field, so two sessions made with it differ only in what a test sets
 * afterwards.
 */
#include "core/catalog/agent_session.h"
#include "core/catalog/session_source.h"
#include "core/catalog/session_time_window.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace flarepost {
namespace agent_session_test {

using Type = AgentSession::AgentType;

// Every field except id, type and title gets an empty optional, zero, an empty string, an empty
// list or false. Equality tests therefore start from otherwise identical values.
AgentSession session(Type type, std::string id, std::string title = "t") {
  return AgentSession{std::move(id), type, std::nullopt, std::nullopt, std::nullopt, 0, std::move(title), "",
                      {},            std::nullopt, std::nullopt, std::nullopt, false};
}

// An id that begins with a dash is dropped whole, so the command ends after its flag and a space.
// A cwd that begins with a dash is kept, because the cd -- separator already stops cd from reading
// it as an option.
TEST(ResumeCommand, QuotesEveryPartThatIsNotPlain) {
  struct Case {
    Type type;
    std::string id;
    std::optional<std::string> cwd;
    std::string expected;
  };
  // A part made only of letters, digits and characters such as / _ . @ % + = , : - stays bare.
  // Anything else, including a tab or non-ASCII text, is wrapped in single quotes. An inner single
  // quote becomes '\'' (close, escaped quote, reopen), so /tmp/it's turns into '/tmp/it'\''s'. A
  // missing or empty cwd drops the whole "cd -- … &&" prefix. Each type has its own verb: codex
  // resume, agent --resume, claude -r.
  const Case cases[] = {
      {Type::codex, "abc", "/Users/me/app", "cd -- /Users/me/app && codex resume abc"},
      {Type::cursor, "abc", "/Users/me/my app", "cd -- '/Users/me/my app' && agent --resume abc"},
      {Type::claude, "abc", "/tmp/it's", "cd -- '/tmp/it'\\''s' && claude -r abc"},
      {Type::claude, "abc", std::nullopt, "claude -r abc"},
      {Type::claude, "abc", "", "claude -r abc"},
      {Type::codex, "019a-7f3e", "/Users/me/p_1.2/x@y%z+w=v,u:t-s", "cd -- /Users/me/p_1.2/x@y%z+w=v,u:t-s && codex resume 019a-7f3e"},
      {Type::claude, "abc", "/tmp/a\"b", "cd -- '/tmp/a\"b' && claude -r abc"},
      {Type::claude, "abc", "/tmp/$(touch pwned)", "cd -- '/tmp/$(touch pwned)' && claude -r abc"},
      {Type::claude, "abc", "/tmp/a;b", "cd -- '/tmp/a;b' && claude -r abc"},
      {Type::claude, "abc", "/tmp/a\tb", "cd -- '/tmp/a\tb' && claude -r abc"},
      {Type::claude, "abc", "/tmp/a\\b`c`", "cd -- '/tmp/a\\b`c`' && claude -r abc"},
      {Type::claude, "abc", "/Users/me/项目", "cd -- '/Users/me/项目' && claude -r abc"},
      {Type::claude, "x; rm -rf ~", std::nullopt, "claude -r 'x; rm -rf ~'"},
      {Type::cursor, "it's$HOME", "/a b", "cd -- '/a b' && agent --resume 'it'\\''s$HOME'"},
      {Type::codex, "", std::nullopt, "codex resume "},
      // Nothing from outside may become an option: of the agent, or of cd.
      {Type::claude, "--dangerously-skip-permissions", std::nullopt, "claude -r "},
      {Type::codex, "-c", "/a", "cd -- /a && codex resume "},
      {Type::cursor, "a-b", "-", "cd -- - && agent --resume a-b"},
      {Type::claude, "abc", "-P", "cd -- -P && claude -r abc"},
  };
  for (const auto& c : cases) {
    // Streaming the expected string names the failing row, since all rows share this one line.
    EXPECT_EQ(AgentSession::makeResumeCommand(c.type, c.id, c.cwd), c.expected) << c.expected;
  }
}

// id() joins the raw type name and the session id ("cursor:x"), so sessions differing only in
// title share an id. == also compares title and recentTurns. Turns compare by role as well as
// text, so a user "hi" and an assistant "hi" stay unequal.
TEST(AgentSessionModel, IdentityAndEquality) {
  auto a = session(Type::cursor, "x", "one");
  auto b = session(Type::cursor, "x", "two");
  EXPECT_EQ(a.id(), "cursor:x");
  EXPECT_EQ(a.id(), b.id());
  EXPECT_NE(a, b);
  b.title = "one";
  EXPECT_EQ(a, b);
  b.recentTurns.push_back({SessionTurn::Role::user, "hi"});
  EXPECT_NE(a, b);
  a.recentTurns.push_back({SessionTurn::Role::assistant, "hi"});
  EXPECT_NE(a, b);
}

TEST(AgentSessionModel, SubagentFromTitleIdOrFlag) {
  struct Case {
    std::string id;
    std::string title;
    bool flag;
    bool expected;
  };
  // isSubagent is true for a title whose first word begins with "explore" in any case, even after
  // leading whitespace such as U+3000 or a newline. It is also true for an id like explore-1234,
  // or when the flag is set. "Re-explore" fails because the word does not start the title, and an
  // empty title with no flag gives false.
  const Case cases[] = {
      {"1", "  Explore the codebase", false, true},
      {"1", "EXPLORER run", false, true},
      {"explore-1234", "Fix the build", false, true},
      {"1", "\u3000\nexplore", false, true},
      {"1", "Re-explore the codebase", false, false},
      {"1", "Fix the build", true, true},
      {"1", "", false, false},
  };
  for (const auto& c : cases) {
    auto s = session(Type::claude, c.id, c.title);
    s.explicitlySubagent = c.flag;
    EXPECT_EQ(s.isSubagent(), c.expected) << c.id << " / " << c.title;
  }
}

// Parsing from raw strings is exact and case-sensitive, so "Claude" and "claude-code" are
// rejected. allAgentTypes and agentTypeDisplayOrder hold the same three types in different orders.
TEST(AgentSessionModel, RawValues) {
  EXPECT_EQ(agentType("claude"), Type::claude);
  EXPECT_EQ(agentType("codex"), Type::codex);
  EXPECT_EQ(agentType("cursor"), Type::cursor);
  EXPECT_EQ(agentType("Claude"), std::nullopt);
  EXPECT_EQ(agentType("claude-code"), std::nullopt);
  EXPECT_EQ(agentType(""), std::nullopt);
  EXPECT_EQ(rawValue(Type::codex), "codex");
  EXPECT_EQ(AgentSession::allAgentTypes, (std::array{Type::claude, Type::codex, Type::cursor}));
  EXPECT_EQ(AgentSession::agentTypeDisplayOrder, (std::array{Type::cursor, Type::claude, Type::codex}));
  EXPECT_EQ(sessionTurnRole("assistant"), SessionTurn::Role::assistant);
  EXPECT_EQ(sessionTurnRole("Assistant"), std::nullopt);
  EXPECT_EQ(rawValue(SessionTurn::Role::user), "user");
  EXPECT_EQ(AgentSession::previewTurnLimit, 10);
}

// cutoff(now) is now minus dayCount × 86400 seconds, and contains keeps any time at or after it
// with no upper bound, so a time 5 s ahead still counts. For days(0) the cutoff equals now: now is
// inside, now − 1 is not.
TEST(SessionTimeWindowTest, BoundaryCountsAsInside) {
  const SessionTime now = 1'800'000'000.5;
  auto w = SessionTimeWindow::days(30);
  EXPECT_EQ(w.cutoff(now), now - 30 * 86400.0);
  EXPECT_TRUE(w.contains(now - 30 * 86400.0, now));
  EXPECT_FALSE(w.contains(now - 30 * 86400.0 - 0.001, now));
  EXPECT_TRUE(w.contains(now + 5, now));
  EXPECT_TRUE(SessionTimeWindow::days(0).contains(now, now));
  EXPECT_FALSE(SessionTimeWindow::days(0).contains(now - 1, now));

  // unlimited() has no cutoff, with or without a clock reading, and contains every time, even
  // −1e18. The single-argument contains reads sessionNow().
  auto all = SessionTimeWindow::unlimited();
  EXPECT_EQ(all.cutoff(now), std::nullopt);
  EXPECT_EQ(all.cutoff(), std::nullopt);
  EXPECT_TRUE(all.contains(-1e18, now));
  EXPECT_TRUE(all.contains(0));

  // The clock is read at each call.
  EXPECT_TRUE(SessionTimeWindow::days30.contains(sessionNow() - 29 * 86400.0));
  EXPECT_FALSE(SessionTimeWindow::days30.contains(sessionNow() - 31 * 86400.0));
}

// Windows compare by day count, and unlimited differs from days(0). The hash agrees with equality,
// so four inserts holding two distinct values leave a set of size 2.
TEST(SessionTimeWindowTest, EqualityAndHash) {
  EXPECT_EQ(SessionTimeWindow::days30, SessionTimeWindow::days(30));
  EXPECT_EQ(SessionTimeWindow::days90.dayCount(), 90);
  EXPECT_EQ(SessionTimeWindow::days180.dayCount(), 180);
  EXPECT_NE(SessionTimeWindow::days30, SessionTimeWindow::days90);
  EXPECT_NE(SessionTimeWindow::unlimited(), SessionTimeWindow::days(0));
  EXPECT_EQ(SessionTimeWindow::unlimited(), SessionTimeWindow::unlimited());
  std::unordered_set<SessionTimeWindow> set{SessionTimeWindow::days(30), SessionTimeWindow::days30,
                                            SessionTimeWindow::unlimited(), SessionTimeWindow::unlimited()};
  EXPECT_EQ(set.size(), 2u);
}

// The interface is usable as a plain value behind a base reference.
class FixedSource : public SessionSource {
 public:
  // Ignores the window, the query and the turn limit. list always yields one codex session, search
  // returns that listing, and previewTurns hands back the session's own turns.
  AgentSession::AgentType agentType() const override { return Type::codex; }
  std::vector<AgentSession> list(const SessionTimeWindow&) const override { return {session(Type::codex, "a")}; }
  std::vector<AgentSession> search(std::string_view, const SessionTimeWindow& w) const override { return list(w); }
  std::vector<SessionTurn> previewTurns(const AgentSession& s, int) const override { return s.recentTurns; }
};

TEST(SessionSourceInterface, CallsThroughTheBase) {
  FixedSource fixed;
  const SessionSource& source = fixed;
  EXPECT_EQ(source.agentType(), Type::codex);
  // A blank-looking query still reaches FixedSource::search, which returns list's result. The
  // comparison therefore also relies on AgentSession equality.
  EXPECT_EQ(source.search("   ", SessionTimeWindow::days30), source.list(SessionTimeWindow::days30));
}

}  // namespace agent_session_test
}  // namespace flarepost
