/*
 * Tests SessionIndex against RecordingSource fakes that return fixed sessions and log each call
 * together with its window. Fixture wires one fake per agent into an index; each test queries it
 * and checks both the merged result and which source calls were made. The cases cover search
 * versus list, agent and project filters, subagent removal, tie order, projects, preview fallback
 * and serialized concurrent use. running and maxRunning are shared by every fake, so they measure
 * overlap across sources, not just within one.
 */
#include "core/catalog/session_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace flarepost {
namespace session_index_test {

using Type = AgentSession::AgentType;

// Source calls running at once, across every source.
std::atomic<int> running{0};
// Highest value running has reached; a test resets it before it starts counting.
std::atomic<int> maxRunning{0};

AgentSession session(Type type, std::string id, SessionTime lastActive, std::optional<std::string> cwd = std::nullopt,
                     std::optional<std::string> project = std::nullopt, std::string title = "t") {
  // Positional, so the arguments must follow AgentSession's member order; every field not passed
  // stays empty, null or false.
  return AgentSession{std::move(id), type,         std::move(project), std::move(cwd), std::nullopt, lastActive,
                      std::move(title), "",        {},                 std::nullopt,    std::nullopt, std::nullopt,
                      false};
}

// Returns fixed sessions and records every call.
class RecordingSource : public SessionSource {
 public:
  RecordingSource(Type type, std::vector<AgentSession> sessions, std::vector<SessionTurn> preview = {})
      : type_(type), sessions_(std::move(sessions)), preview_(std::move(preview)) {}

  Type agentType() const override { return type_; }
  std::vector<AgentSession> list(const SessionTimeWindow& window) const override {
    record("list", window);
    return sessions_;
  }
  std::vector<AgentSession> search(std::string_view query, const SessionTimeWindow& window) const override {
    record("search:" + std::string(query), window);
    return sessions_;
  }
  // Logs the limit, so a test can tell which source served a preview and with what limit.
  std::vector<SessionTurn> previewTurns(const AgentSession&, int limit) const override {
    record("preview:" + std::to_string(limit), SessionTimeWindow::unlimited());
    return preview_;
  }

  std::vector<std::string> calls() const {
    std::lock_guard g(mutex_);
    return calls_;
  }
  std::vector<SessionTimeWindow> windows() const {
    std::lock_guard g(mutex_);
    return windows_;
  }

  // A call lingers briefly so that overlapping calls would show in the shared counters.
  bool linger = false;

 private:
  // Counts itself as running, raises maxRunning if needed, logs under the mutex, then counts
  // itself out.
  void record(std::string call, SessionTimeWindow window) const {
    const int now = ++running;
    int seen = maxRunning.load();
    // compare_exchange_weak reloads seen on failure, so the loop ends once maxRunning is at least
    // now, even when another thread raised it first.
    while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
    }
    // 200 microseconds inside the call widen the span in which a second, unserialized call would
    // overlap.
    if (linger) std::this_thread::sleep_for(std::chrono::microseconds(200));
    {
      std::lock_guard g(mutex_);
      calls_.push_back(std::move(call));
      windows_.push_back(window);
    }
    --running;
  }

  Type type_;
  std::vector<AgentSession> sessions_;
  std::vector<SessionTurn> preview_;
  // Mutable so the const SessionSource overrides can still log; the mutex guards calls_ and
  // windows_ against concurrent callers.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable std::vector<SessionTimeWindow> windows_;
};

struct Fixture {
  std::shared_ptr<RecordingSource> claude, codex, cursor;
  SessionIndex index;

  // Members are built in declaration order, so the three sources exist before the index is handed
  // them, in the order Claude, Codex, Cursor.
  Fixture(std::vector<AgentSession> claudeSessions, std::vector<AgentSession> codexSessions,
          std::vector<AgentSession> cursorSessions)
      : claude(std::make_shared<RecordingSource>(Type::claude, std::move(claudeSessions))),
        codex(std::make_shared<RecordingSource>(Type::codex, std::move(codexSessions))),
        cursor(std::make_shared<RecordingSource>(Type::cursor, std::move(cursorSessions))),
        index(SessionIndex::Sources{claude, codex, cursor}) {}
};

std::vector<std::string> ids(const std::vector<AgentSession>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.id());
  return out;
}

TEST(SessionIndex, TextChoosesSearchOrListAndTheWindowIsPassedOn) {
  struct Case {
    std::string text;
    std::string call;
  };
  // Text is trimmed before it is passed on: "  fix " reaches search as "fix", while whitespace
  // alone, U+2028 included, counts as empty and falls to list.
  for (const Case& c : {Case{"  fix ", "search:fix"}, Case{" \t\n\u2028", "list"}, Case{"", "list"},
                        Case{"two words\n", "search:two words"}}) {
    Fixture f({}, {}, {});
    f.index.sessions(SessionIndex::Query(SessionTimeWindow::days90, c.text));
    for (const auto* source : {f.claude.get(), f.codex.get(), f.cursor.get()}) {
      EXPECT_EQ(source->calls(), std::vector<std::string>{c.call}) << c.text;
      EXPECT_EQ(source->windows(), std::vector<SessionTimeWindow>{SessionTimeWindow::days90});
    }
  }
}

TEST(SessionIndex, AgentFilterConsultsOnlyThatSource) {
  Fixture f({session(Type::claude, "a", 3)}, {session(Type::codex, "b", 2)}, {session(Type::cursor, "c", 1)});
  // With the agent filter set, only the Codex source is asked, and it searches for x.
  const auto result = f.index.sessions(SessionIndex::Query(SessionTimeWindow::days30, "x", Type::codex));
  EXPECT_EQ(ids(result), std::vector<std::string>{"codex:b"});
  EXPECT_TRUE(f.claude->calls().empty());
  EXPECT_TRUE(f.cursor->calls().empty());
  EXPECT_EQ(f.codex->calls(), std::vector<std::string>{"search:x"});
}

TEST(SessionIndex, ProjectFilterMatchesCwdOrProjectExactly) {
  Fixture f({session(Type::claude, "cwd", 5, "/Users/me/app"), session(Type::claude, "slash", 4, "/Users/me/app/"),
             session(Type::claude, "proj", 3, "/elsewhere", "/Users/me/app"),
             session(Type::claude, "case", 2, "/users/me/app"), session(Type::claude, "none", 1)},
            {}, {});
  // A trailing slash or a different case does not match, and a session with neither cwd nor
  // project is left out.
  EXPECT_EQ(ids(f.index.sessions(SessionIndex::Query(SessionTimeWindow::unlimited(), "", std::nullopt, "/Users/me/app"))),
            (std::vector<std::string>{"claude:cwd", "claude:proj"}));
  // An empty filter filters nothing.
  EXPECT_EQ(f.index.sessions(SessionIndex::Query(SessionTimeWindow::unlimited(), "", std::nullopt, "")).size(), 5u);
}

// x, titled Explore…, and explore-1 are dropped as subagents; the three sessions at time 100 keep
// the order the sources were given in, and list and search agree.
TEST(SessionIndex, SubagentsDroppedTiesKeepSourceOrderNewestFirst) {
  Fixture f({session(Type::claude, "c1", 100), session(Type::claude, "old", 10),
             session(Type::claude, "x", 500, std::nullopt, std::nullopt, "Explore repository layout")},
            {session(Type::codex, "x1", 100), session(Type::codex, "explore-1", 900)},
            {session(Type::cursor, "u1", 100), session(Type::cursor, "new", 200)});
  for (const std::string text : {"", "layout"}) {
    EXPECT_EQ(ids(f.index.sessions(SessionIndex::Query(SessionTimeWindow::days30, text))),
              (std::vector<std::string>{"cursor:new", "claude:c1", "codex:x1", "cursor:u1", "claude:old"}))
        << text;
  }
}

TEST(SessionIndex, NoDeduplicationAcrossSources) {
  const AgentSession same = session(Type::claude, "a", 1);
  auto first = std::make_shared<RecordingSource>(Type::claude, std::vector<AgentSession>{same});
  auto second = std::make_shared<RecordingSource>(Type::claude, std::vector<AgentSession>{same});
  // Two sources of one agent each return the same session, and both copies stay in the result.
  SessionIndex index(SessionIndex::Sources{first, second});
  EXPECT_EQ(index.sessions(SessionIndex::Query(SessionTimeWindow::days30, "")).size(), 2u);
  // The preview asks the first source of the agent only.
  index.previewTurns(same, 10);
  EXPECT_EQ(first->calls().back(), "preview:10");
  // The second source saw only the list call.
  EXPECT_EQ(second->calls().size(), 1u);
}

TEST(SessionIndex, ProjectsAreCwdsOrProjectsDistinctAndSorted) {
  Fixture f({session(Type::claude, "a", 3, "/b"), session(Type::claude, "b", 2, "/a"),
             session(Type::claude, "e", 2, "", "fromEmptyCwd"),
             session(Type::claude, "sub", 1, "/sub", std::nullopt, "explore stuff")},
            {session(Type::codex, "c", 1, "/b"), session(Type::codex, "d", 1, std::nullopt, "Zed")},
            {session(Type::cursor, "f", 1, std::nullopt, ""), session(Type::cursor, "g", 1)});
  // e's empty cwd falls back to its project, f's empty project is kept as "", g has neither and
  // sub is a subagent; byte order puts "Zed" before "fromEmptyCwd", and /b appears once.
  EXPECT_EQ(f.index.projects(SessionTimeWindow::days30),
            (std::vector<std::string>{"", "/a", "/b", "Zed", "fromEmptyCwd"}));
}

TEST(SessionIndex, PreviewFromSourceOrFromRecentTurns) {
  std::vector<SessionTurn> turns;
  for (int i = 0; i < 25; ++i) turns.push_back({SessionTurn::Role::user, std::to_string(i)});
  AgentSession withTurns = session(Type::cursor, "s", 1);
  withTurns.recentTurns = turns;

  auto claude = std::make_shared<RecordingSource>(Type::claude, std::vector<AgentSession>{});
  // No source here serves Cursor, so the preview comes from recentTurns: the last limit turns, all
  // 25 when the limit is larger, none when it is zero or negative.
  SessionIndex index(SessionIndex::Sources{claude});
  const auto preview = index.previewTurns(withTurns, 10);
  EXPECT_EQ(preview, std::vector<SessionTurn>(turns.end() - 10, turns.end()));
  EXPECT_EQ(index.previewTurns(withTurns, 100), turns);
  EXPECT_TRUE(index.previewTurns(withTurns, 0).empty());
  EXPECT_TRUE(index.previewTurns(withTurns, -1).empty());

  // A source's empty preview is returned as it is, not replaced by recentTurns.
  auto cursor = std::make_shared<RecordingSource>(Type::cursor, std::vector<AgentSession>{});
  SessionIndex served(SessionIndex::Sources{cursor});
  EXPECT_TRUE(served.previewTurns(withTurns, 10).empty());
  EXPECT_EQ(cursor->calls(), std::vector<std::string>{"preview:10"});
  // A negative limit never reaches a source.
  served.previewTurns(withTurns, -5);
  EXPECT_EQ(cursor->calls().size(), 1u);
}

TEST(SessionIndex, EmptySourceListGivesNothingButRecentTurns) {
  SessionIndex index(SessionIndex::Sources{});
  EXPECT_TRUE(index.sessions(SessionIndex::Query(SessionTimeWindow::unlimited(), "")).empty());
  EXPECT_TRUE(index.projects(SessionTimeWindow::unlimited()).empty());
  AgentSession s = session(Type::codex, "x", 1);
  s.recentTurns = {{SessionTurn::Role::user, "a"}, {SessionTurn::Role::assistant, "b"}};
  // With limit 1 the fallback keeps only the last turn, b.
  EXPECT_EQ(index.previewTurns(s, 1), (std::vector<SessionTurn>{{SessionTurn::Role::assistant, "b"}}));
}

TEST(SessionIndex, ConcurrentQueriesRunOneAfterTheOther) {
  std::vector<AgentSession> many;
  for (int i = 0; i < 50; ++i) many.push_back(session(Type::claude, std::to_string(i), i));
  auto a = std::make_shared<RecordingSource>(Type::claude, many);
  auto b = std::make_shared<RecordingSource>(Type::codex, std::vector<AgentSession>{session(Type::codex, "z", 7)});
  a->linger = b->linger = true;
  SessionIndex index(SessionIndex::Sources{a, b});
  // Reset because the counters are shared with every earlier test in this process.
  maxRunning = 0;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Two threads run 25 queries each over both sources and two run 25 Claude previews each, so a
  // gets 50 + 50 calls and b 50; every query must see all 51 sessions.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (t % 2 == 0) {
          if (index.sessions(SessionIndex::Query(SessionTimeWindow::days30, i % 2 ? "q" : "")).size() != 51) ++wrong;
        } else {
          index.previewTurns(many.front(), 10);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Within the lock only one source call ever runs, across both sources.
  EXPECT_EQ(maxRunning.load(), 1);
  EXPECT_EQ(a->calls().size() + b->calls().size(), 50u + 50u + 50u);
}

}  // namespace session_index_test
}  // namespace flarepost
