/*
 * Exercises SessionStore, the table of agent sessions that renders itself as a sorted, compact
 * JSON snapshot and hands a snapshot to its callback after each change. A FakeClock keeps
 * updatedAtMs predictable, and the session helper reads records back out of snapshot text. The
 * tests cover rendering and escaping, which payload keys update copies, the byte budget each kept
 * text is cut to, eviction past the bound, and how deliveries are ordered and split between the
 * calling thread and a DeliveryRunner. FakeRunner stands in for the hub's worker threads in the
 * last two tests.
 */
#include "drover/src/session_store.h"
#include "platform/json_full.h"
#include "tests/drover/hub_test_client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vireo_drover {
namespace session_store_test {

using platform::json::Json;

// A clock that moves only when told to.
struct FakeClock {
  // Shared so that the Clock handed to the store and the test read the same value, even after this
  // FakeClock is copied or destroyed.
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1000);
  SessionStore::Clock fn() const {
    // Captures the shared pointer by value, so the store's clock stays valid however long the
    // store outlives the FakeClock.
    return [n = now] { return n->load(); };
  }
};

// Finds the record with the given id in a snapshot text, or null when it is absent; the same
// lookup as Recorder::sessionOf, but it parses the text first.
Json session(const std::string& snapshot, const std::string& id) {
  const Json parsed = Json::parse(snapshot);
  for (const auto& s : parsed["sessions"]) {
    if (s["id"] == id) return s;
  }
  return nullptr;
}

TEST(SessionStore, EmptyAndNewSessionSnapshots) {
  FakeClock clock;
  SessionStore store(clock.fn());
  EXPECT_EQ(store.snapshot_json(), "{\"sessions\":[]}");
  // A new record starts in phase ready with no question pending, stamped with the clock's 1000.
  store.get_or_create("s1", "claude-code", "proj", "/Users/me/proj");
  EXPECT_EQ(Json::parse(store.snapshot_json()), Json::parse(R"({"sessions":[{"agentType":"claude-code",
      "askUserQuestionPending":false,"cwd":"/Users/me/proj","id":"s1","phase":"ready","project":"proj",
      "updatedAtMs":1000}]})"));
  // The exact text pins the sorted key order and the compact form, which the parsed comparison
  // above cannot see.
  EXPECT_EQ(store.snapshot_json(),
            "{\"sessions\":[{\"agentType\":\"claude-code\",\"askUserQuestionPending\":false,\"cwd\":\"/Users/me/proj\","
            "\"id\":\"s1\",\"phase\":\"ready\",\"project\":\"proj\",\"updatedAtMs\":1000}]}");
}

TEST(SessionStore, FullRecordWritesEveryKeySortedAndCompact) {
  FakeClock clock;
  SessionStore store(clock.fn());
  store.get_or_create("s", "a", "p", "c");
  // update takes snake_case payload keys and writes them under camelCase names in the snapshot.
  store.update("s", Json::parse(R"({"pid":42,"tty":"/dev/ttys001","term_program":"iTerm.app","term_bundle_id":"b",
      "terminal_app":"t","iterm_session_id":"i","kitty_window_id":"k","wezterm_pane":"w","tmux_pane":"%1",
      "tmux_env":"e","cmux_surface_id":"cs","cmux_workspace_id":"cw","transcript_path":"/x.jsonl"})"));
  store.set_pending_question("s", PendingQuestion{"Q?", {"A", "B"}, {"da", "db"}, "H", true});
  store.set_pending_permission("s", PendingPermission{"Bash", "tu", "run"});
  store.set_pending_plan("s", PendingPlan{"T", "C", "{\"plan\":\"C\"}"});
  store.set_ask_user_question("s", "tu2");
  store.set_phase("s", SessionPhase::waiting_approval);
  // All keys appear in sorted order; set_ask_user_question both raises the flag and records the
  // tool use id.
  const std::string expected =
      R"({"sessions":[{"agentType":"a","askUserQuestionPending":true,"askUserQuestionToolUseId":"tu2",)"
      R"("cmuxSurfaceId":"cs","cmuxWorkspaceId":"cw","cwd":"c","id":"s","itermSessionId":"i","kittyWindowId":"k",)"
      R"("pendingPermission":{"description":"run","toolName":"Bash","toolUseId":"tu"},)"
      R"("pendingPlan":{"content":"C","title":"T","toolInputJson":"{\"plan\":\"C\"}"},)"
      R"("pendingQuestion":{"descriptions":["da","db"],"header":"H","multiSelect":true,"options":["A","B"],"question":"Q?"},)"
      R"("phase":"waiting_approval","pid":42,"project":"p","termBundleId":"b","termProgram":"iTerm.app",)"
      R"("terminalApp":"t","tmuxEnv":"e","tmuxPane":"%1","transcriptPath":"/x.jsonl","tty":"/dev/ttys001",)"
      R"("updatedAtMs":1000,"weztermPane":"w"}]})";
  EXPECT_EQ(store.snapshot_json(), expected);
}

// Snapshots reuse the text of records that did not change: after any mix of changes, removals
// and re-creations, the snapshot is byte for byte the records rendered afresh, each once.
TEST(SessionStore, SnapshotEqualsEveryRecordRenderedAfresh) {
  FakeClock clock;
  SessionStore store(clock.fn());
  // Renders each listed record again with append_json in snapshot order and compares the result
  // with the snapshot, so any stale cached text would differ; returns how many records were
  // listed.
  auto expectFresh = [&]() -> std::size_t {
    const std::string snap = store.snapshot_json();
    std::string fresh = "{\"sessions\":[";
    std::size_t n = 0;
    const Json parsed = Json::parse(snap);
    for (const auto& s : parsed["sessions"]) {
      auto record = store.get(s["id"].get<std::string>());
      if (!record) {
        ADD_FAILURE() << s;
        continue;
      }
      if (n++) fresh += ',';
      record->append_json(fresh);
    }
    fresh += "]}";
    EXPECT_EQ(snap, fresh);
    return n;
  };
  EXPECT_EQ(expectFresh(), 0u);
  for (int i = 0; i < 200; ++i) {
    // 13 and 40 share no factor, so i * 13 % 40 visits all 40 ids in a scattered order, and the
    // seven kinds of change land on records in every state, removed ones included.
    const std::string id = "s" + std::to_string(i * 13 % 40);
    clock.now->fetch_add(7);
    switch (i % 7) {
      // A quote, a newline and a non-ASCII character put escaping into the cached text.
      case 0: store.get_or_create(id, "claude-code", "caf\u00e9 \"p\"", "/w/p\n"); break;
      case 1: store.update(id, Json{{"pid", i}, {"tty", "/dev/ttys" + std::to_string(i)}}); break;
      case 2: store.set_pending_question(id, PendingQuestion{"Q\t?", {"A"}, {}, std::nullopt, i % 2 == 0}); break;
      case 3: store.set_pending_permission(id, PendingPermission{"Bash", "tu" + std::to_string(i), std::nullopt}); break;
      case 4: store.set_ask_user_question(id, std::nullopt); break;
      case 5: store.set_phase(id, SessionPhase::waiting_input); break;
      case 6: store.remove(id); break;
    }
    if (i % 10 == 0) expectFresh();
  }
  // More than ten records survive the 200 steps.
  EXPECT_GT(expectFresh(), 10u);
  // Two snapshots with no change between them must agree.
  EXPECT_EQ(Json::parse(store.snapshot_json()), Json::parse(store.snapshot_json()));
}

TEST(SessionStore, OptionalPartsOfPendingRecordsAreLeftOut) {
  SessionStore store;
  store.get_or_create("s", "a", "p", "c");
  // Empty texts and lists are still written, while optional parts left as nullopt (header, tool
  // use id, description, tool input) are left out.
  store.set_pending_question("s", PendingQuestion{"", {}, {}, std::nullopt, false});
  store.set_pending_permission("s", PendingPermission{"", std::nullopt, std::nullopt});
  store.set_pending_plan("s", PendingPlan{"Plan", "", std::nullopt});
  Json s = session(store.snapshot_json(), "s");
  EXPECT_EQ(s["pendingQuestion"], Json::parse(R"({"descriptions":[],"multiSelect":false,"options":[],"question":""})"));
  EXPECT_EQ(s["pendingPermission"], Json::parse(R"({"toolName":""})"));
  EXPECT_EQ(s["pendingPlan"], Json::parse(R"({"content":"","title":"Plan"})"));
  // Setting the plan to nullopt removes the key altogether.
  store.set_pending_plan("s", std::nullopt);
  EXPECT_FALSE(session(store.snapshot_json(), "s").contains("pendingPlan"));
}

TEST(SessionStore, EscapesOnlyWhatJsonRequires) {
  SessionStore store;
  store.get_or_create("s", "a\n\"b\"", "caf\xC3\xA9/x", std::string("t\x01\tz", 4));
  const std::string snap = store.snapshot_json();
  EXPECT_NE(snap.find(R"("agentType":"a\n\"b\"")"), std::string::npos) << snap;
  EXPECT_NE(snap.find("\"project\":\"caf\xC3\xA9/x\""), std::string::npos) << snap;
  EXPECT_NE(snap.find(R"("cwd":"t\u0001\tz")"), std::string::npos) << snap;
  // Bytes that are not UTF-8 (only a C++ caller can pass them) never break the JSON.
  store.get_or_create("bad\xff", "a", "p", "c");
  EXPECT_EQ(Json::parse(store.snapshot_json())["sessions"].size(), 2u);
  EXPECT_NE(store.snapshot_json().find("bad\xEF\xBF\xBD"), std::string::npos);
}

TEST(SessionStore, GetOrCreateKeepsTheExistingRecordButStillEmits) {
  FakeClock clock;
  SessionStore store(clock.fn());
  std::vector<std::string> seen;
  store.set_callback([&](const std::string& s) { seen.push_back(s); });
  store.get_or_create("s", "a", "p", "c");
  *clock.now = 5000;
  // A second get_or_create with other values keeps the first record, its stamp included, yet still
  // delivers a snapshot identical to the first.
  store.get_or_create("s", "other", "q", "d");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
  Json s = session(seen[1], "s");
  EXPECT_EQ(s["agentType"], "a");
  EXPECT_EQ(s["updatedAtMs"], 1000);
}

TEST(SessionStore, UpdateCopiesTrimmedTextsAndNeverClears) {
  SessionStore store;
  store.get_or_create("s", "a", "p", "c");
  // Keys are accepted in several spellings and values are trimmed; the blank tty is ignored and
  // tty_path supplies the value, while a number under a text key is skipped.
  store.update("s", Json::parse(R"({"tty":"   ","tty_path":" /dev/ttys004 ","TERM_PROGRAM":"Apple_Terminal",
      "TMUX":"/tmp/tmux-1/default,1,0","transcriptPath":"/t.jsonl","kitty_window_id":7})"));
  Json s = session(store.snapshot_json(), "s");
  EXPECT_EQ(s["tty"], "/dev/ttys004");
  EXPECT_EQ(s["termProgram"], "Apple_Terminal");
  EXPECT_EQ(s["tmuxEnv"], "/tmp/tmux-1/default,1,0");
  EXPECT_EQ(s["transcriptPath"], "/t.jsonl");
  EXPECT_FALSE(s.contains("kittyWindowId"));
  // Blank texts, unknown keys and a payload that is not an object all leave earlier values in
  // place.
  store.update("s", Json::parse(R"({"term_program":"","other":1})"));
  store.update("s", Json::parse("[1,2]"));
  s = session(store.snapshot_json(), "s");
  EXPECT_EQ(s["tty"], "/dev/ttys004");
  EXPECT_EQ(s["termProgram"], "Apple_Terminal");
}

TEST(SessionStore, PidTakesLow32BitsOfNonNegativeIntegersOnly) {
  struct Case {
    const char* payload;
    std::optional<std::uint32_t> pid;
  };
  // Negative, fractional and string pids are ignored; 4294967301 is 2^32 + 5, so keeping the low
  // 32 bits gives 5.
  for (const Case& c : {Case{R"({"pid":-5})", std::nullopt}, Case{R"({"pid":12.5})", std::nullopt},
                        Case{R"({"pid":"77"})", std::nullopt}, Case{R"({"pid":4294967301})", 5u},
                        Case{R"({"pid":0})", 0u}, Case{R"({"pid":4321})", 4321u}}) {
    SessionStore store;
    store.get_or_create("s", "a", "p", "c");
    store.update("s", Json::parse(c.payload));
    EXPECT_EQ(store.get("s")->pid, c.pid) << c.payload;
  }
  SessionStore store;
  store.get_or_create("s", "a", "p", "c");
  store.update("s", Json::parse(R"({"pid":9})"));
  // An invalid pid leaves the previous one in place.
  store.update("s", Json::parse(R"({"pid":-1})"));
  EXPECT_EQ(store.get("s")->pid, 9u);
}

TEST(SessionStore, StampsOnlyExistingRecordsAndEmitsForUnknownIds) {
  FakeClock clock;
  SessionStore store(clock.fn());
  int calls = 0;
  std::string last;
  store.set_callback([&](const std::string& s) {
    ++calls;
    last = s;
  });
  store.get_or_create("s", "a", "p", "c");
  *clock.now = 2000;
  // set_phase restamps the record with the clock's current value.
  store.set_phase("s", SessionPhase::processing);
  EXPECT_EQ(store.get("s")->updated_at_ms, 2000);
  const std::string before = store.snapshot_json();
  calls = 0;
  // Each of the three changes to an unknown id creates and stamps nothing, yet still delivers the
  // unchanged snapshot.
  store.set_phase("nobody", SessionPhase::done);
  store.update("nobody", Json::parse(R"({"tty":"x"})"));
  store.remove("nobody");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(last, before);
}

TEST(SessionStore, AskUserQuestionFlagAndClearing) {
  SessionStore store;
  store.get_or_create("s", "a", "p", "c");
  store.set_ask_user_question("s", "toolu_1");
  store.set_phase("s", SessionPhase::waiting_input);
  // Clearing drops the flag and the tool use id, and a phase of waiting_input becomes processing.
  store.clear_ask_user_question("s");
  auto s = store.get("s");
  EXPECT_FALSE(s->ask_user_question_pending);
  EXPECT_FALSE(s->ask_user_question_tool_use_id);
  EXPECT_EQ(s->phase, SessionPhase::processing);

  store.set_ask_user_question("s", "toolu_2");
  // From done, clearing leaves the phase alone.
  store.set_phase("s", SessionPhase::done);
  store.clear_ask_user_question("s");
  EXPECT_EQ(store.get("s")->phase, SessionPhase::done);
  // A null tool use id still raises the flag.
  store.set_ask_user_question("s", std::nullopt);
  EXPECT_TRUE(store.get("s")->ask_user_question_pending);
  EXPECT_FALSE(store.get("s")->ask_user_question_tool_use_id);

  store.set_pending_permission("s", PendingPermission{"Bash", std::nullopt, std::nullopt});
  // mark_stopped sets the phase to ready but keeps the pending permission.
  store.mark_stopped("s");
  EXPECT_EQ(store.get("s")->phase, SessionPhase::ready);
  EXPECT_TRUE(store.get("s")->pending_permission);
}

// Three-byte characters only: every budget ends inside one.
std::string euros(std::size_t count) {
  std::string out;
  out.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) out += "\u20ac";
  return out;
}

// Whatever size a caller passes, each text a record keeps stays within its budget, cut after a
// whole character and marked; a look-up with the long id finds the record.
TEST(SessionStore, EveryKeptTextIsCutToItsBudget) {
  using hubtest::keptWithin;
  const std::string big = euros(700'000);  // 2.1 MB, past every budget
  SessionStore store;
  store.get_or_create(big, big, big, big);
  // Each update key paired with the budget of the field it fills; every value is the oversized
  // text.
  const std::vector<std::pair<const char*, std::size_t>> updated = {
      {"tty", kPathBytes},           {"term_program", kIdBytes},      {"term_bundle_id", kIdBytes},
      {"terminal_app", kIdBytes},    {"iterm_session_id", kIdBytes},  {"kitty_window_id", kIdBytes},
      {"wezterm_pane", kIdBytes},    {"tmux_pane", kIdBytes},         {"tmux_env", kPathBytes},
      {"cmux_surface_id", kIdBytes}, {"cmux_workspace_id", kIdBytes}, {"transcript_path", kPathBytes}};
  Json payload = Json::object();
  for (const auto& [key, _] : updated) payload[key] = big;
  store.update(big, payload);
  // kListEntries + 10 entries with an oversized first one, to check both the entry limit and the
  // budget of each entry.
  std::vector<std::string> list(kListEntries + 10, "o");
  list[0] = big;
  store.set_pending_question(big, PendingQuestion{big, list, list, big, true});
  store.set_pending_permission(big, PendingPermission{big, big, big});
  store.set_pending_plan(big, PendingPlan{big, big, big});
  store.set_ask_user_question(big, big);

  const std::string snapshot = store.snapshot_json();
  const Json sessions = Json::parse(snapshot)["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  const Json& s = sessions[0];
  auto text = [](const Json& j, const char* key) { return j.at(key).get<std::string>(); };
  for (const auto& [key, budget] : std::vector<std::pair<const char*, std::size_t>>{
           {"agentType", kIdBytes}, {"project", kPathBytes}, {"cwd", kPathBytes},
           {"tty", kPathBytes}, {"termProgram", kIdBytes},
           {"termBundleId", kIdBytes}, {"terminalApp", kIdBytes}, {"itermSessionId", kIdBytes},
           {"kittyWindowId", kIdBytes}, {"weztermPane", kIdBytes}, {"tmuxPane", kIdBytes}, {"tmuxEnv", kPathBytes},
           {"cmuxSurfaceId", kIdBytes}, {"cmuxWorkspaceId", kIdBytes}, {"transcriptPath", kPathBytes}})
    EXPECT_TRUE(keptWithin(text(s, key), big, budget)) << key;
  // Ids are keys, cut further to leave room for a digest of the whole id, as keyedWithin checks.
  for (const char* key : {"id", "askUserQuestionToolUseId"}) EXPECT_TRUE(hubtest::keyedWithin(text(s, key), big, kIdBytes)) << key;
  const Json& q = s["pendingQuestion"];
  EXPECT_TRUE(keptWithin(text(q, "question"), big, kTextBytes));
  EXPECT_TRUE(keptWithin(text(q, "header"), big, kTextBytes));
  for (const char* key : {"options", "descriptions"}) {
    // Lists are cut to kListEntries entries, keeping the first ones.
    ASSERT_EQ(q[key].size(), kListEntries) << key;
    EXPECT_TRUE(keptWithin(q[key][0].get<std::string>(), big, kTextBytes)) << key;
    EXPECT_EQ(q[key][kListEntries - 1], "o");
  }
  const Json& p = s["pendingPermission"];
  EXPECT_TRUE(keptWithin(text(p, "toolName"), big, kIdBytes));
  EXPECT_TRUE(hubtest::keyedWithin(text(p, "toolUseId"), big, kIdBytes));
  EXPECT_TRUE(keptWithin(text(p, "description"), big, kTextBytes));
  const Json& plan = s["pendingPlan"];
  EXPECT_TRUE(keptWithin(text(plan, "title"), big, kTextBytes));
  EXPECT_TRUE(keptWithin(text(plan, "content"), big, kPlanBytes));
  EXPECT_FALSE(plan.contains("toolInputJson"));  // cut, it would no longer be the tool's input
  // The whole record: its plan and, far behind, its question lists.
  EXPECT_LT(snapshot.size(), kPlanBytes + 2 * (kListEntries + 2) * kTextBytes + 64 * kPathBytes);

  // The stored id is the cut key; a lookup by either the long id or the cut key finds the same
  // record, and re-creating by the long id adds none.
  EXPECT_EQ(store.get(big)->id, text(s, "id"));
  EXPECT_TRUE(store.get(text(s, "id")).has_value());
  store.get_or_create(big, "again", "p", "c");
  EXPECT_EQ(store.size(), 1u);
  store.remove(big);
  // Removing by the long id empties the table.
  EXPECT_EQ(store.snapshot_json(), "{\"sessions\":[]}");
}

// Texts that fill their budget exactly are kept whole, a plan's tool input too.
TEST(SessionStore, TextsThatFitTheirBudgetStayWhole) {
  // The id and plan are exactly their budgets; path is a slash followed by as many three-byte
  // characters as fit in kPathBytes.
  const std::string id(kIdBytes, 'i'), path = "/" + euros((kPathBytes - 1) / 3), plan(kPlanBytes, 'p');
  SessionStore store;
  store.get_or_create(id, "claude-code", path, path);
  store.update(id, Json{{"transcript_path", path}, {"iterm_session_id", id}});
  store.set_pending_plan(id, PendingPlan{std::string(kTextBytes, 't'), plan, plan});
  const SessionState s = *store.get(id);
  EXPECT_EQ(s.id, id);
  EXPECT_EQ(s.cwd, path);
  EXPECT_EQ(s.project, path);
  EXPECT_EQ(s.transcript_path, path);
  EXPECT_EQ(s.iterm_session_id, id);
  // A plan's tool input that fits is kept, unlike the cut one in the previous test.
  EXPECT_EQ(s.pending_plan, (PendingPlan{std::string(kTextBytes, 't'), plan, plan}));
}

// Long ids that start alike keep records of their own: the kept key ends in a digest of the
// whole id, and each id still finds its own record.
TEST(SessionStore, LongIdsThatStartAlikeKeepTheirOwnRecords) {
  // Both ids share their first 2 * kIdBytes bytes, so their cut prefixes match and only the digest
  // of the whole id keeps the keys apart.
  const std::string start(2 * kIdBytes, 's');
  const std::string a = start + "a", b = start + "b";
  SessionStore store;
  EXPECT_TRUE(store.get_or_create(a, "claude-code", "/pa", "/pa"));
  EXPECT_TRUE(store.get_or_create(b, "codex", "/pb", "/pb"));
  EXPECT_EQ(store.size(), 2u);
  ASSERT_TRUE(store.get(a) && store.get(b));
  EXPECT_EQ(store.get(a)->cwd, "/pa");
  EXPECT_EQ(store.get(b)->cwd, "/pb");
  EXPECT_NE(store.get(a)->id, store.get(b)->id);
}

// Past its bound the table lets go of the record changed least recently (by the order of
// changes, whatever the clock says) that shows no held request; one that shows a request stays.
TEST(SessionStore, PastTheBoundTheLeastRecentlyChangedRecordWithoutAHeldRequestGoes) {
  FakeClock clock;  // never moves
  // A bound of 3 records.
  SessionStore store(clock.fn(), 3);
  std::vector<std::string> seen;
  store.set_callback([&](const std::string& s) { seen.push_back(s); });
  auto ids = [&] {
    std::vector<std::string> out;
    const Json snapshot = Json::parse(store.snapshot_json());
    for (const auto& s : snapshot["sessions"]) out.push_back(s["id"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  using Ids = std::vector<std::string>;
  store.get_or_create("a", "x", "p", "c");
  store.get_or_create("b", "x", "p", "c");
  store.get_or_create("c", "x", "p", "c");
  // The change to a makes c the least recently changed; b shows a permission, so adding d evicts
  // c.
  store.set_phase("a", SessionPhase::processing);
  store.set_pending_permission("b", PendingPermission{"Bash", "t", std::nullopt});
  store.get_or_create("d", "x", "p", "c");
  EXPECT_EQ(ids(), (Ids{"a", "b", "d"}));
  EXPECT_EQ(Json::parse(seen.back()), Json::parse(store.snapshot_json()));  // the eviction is delivered
  // Order of change is now a, b, d; b shows a request, so adding e evicts a.
  store.get_or_create("e", "x", "p", "c");
  EXPECT_EQ(ids(), (Ids{"b", "d", "e"}));
  store.get_or_create("d", "y", "p", "c");  // an existing record: nothing goes
  EXPECT_EQ(ids(), (Ids{"b", "d", "e"}));

  // Every other record shows a request: the new one is kept above the bound, and goes first.
  store.set_pending_question("d", PendingQuestion{"Q?", {}, {}, std::nullopt, false});
  store.set_pending_plan("e", PendingPlan{"T", "C", std::nullopt});
  // b, d and e all show requests, so f goes in as a fourth record.
  store.get_or_create("f", "x", "p", "c");
  EXPECT_EQ(ids(), (Ids{"b", "d", "e", "f"}));
  // g pushes out f, the only record without a request.
  store.get_or_create("g", "x", "p", "c");
  EXPECT_EQ(ids(), (Ids{"b", "d", "e", "g"}));
  // A request no longer shown leaves its record to age like any other, and the next new record
  // brings the table back within its bound, oldest first.
  store.set_pending_permission("b", std::nullopt);
  // With b cleared, h finds the table one over: g and then b, the two without a request, go oldest
  // first, leaving three.
  store.get_or_create("h", "x", "p", "c");
  EXPECT_EQ(ids(), (Ids{"d", "e", "h"}));
  // Removing d frees a place, so i enters with no eviction.
  store.remove("d");
  store.get_or_create("i", "x", "p", "c");
  EXPECT_EQ(ids(), (Ids{"e", "h", "i"}));
  EXPECT_EQ(store.size(), 3u);
}

TEST(SessionStore, ConcurrentNewSessionsKeepTheBound) {
  constexpr std::size_t kBound = 16;
  SessionStore store({}, kBound);
  store.get_or_create("held", "x", "p", "c");
  // The held record shows a request, so none of the 1800 records added from six threads may push
  // it out, and the size must still end at exactly the bound.
  store.set_pending_permission("held", PendingPermission{"Bash", std::nullopt, std::nullopt});
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        store.get_or_create(id, "x", "p", "c");
        store.set_phase(id, SessionPhase::processing);
        // Snapshots taken mid-run race with the inserts.
        if (i % 50 == 0) (void)store.snapshot_json();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.size(), kBound);
  const Json sessions = Json::parse(store.snapshot_json())["sessions"];
  EXPECT_EQ(sessions.size(), kBound);
  EXPECT_TRUE(store.get("held").has_value());
}

TEST(SessionStore, StatusWords) {
  // Words are matched exactly and case-sensitively; several words map to one phase, while the
  // phase names waiting_approval and interrupted are not taken as status words.
  const std::map<std::string, std::optional<SessionPhase>> cases = {
      {"ready", SessionPhase::ready},          {"idle", SessionPhase::ready},
      {"starting", SessionPhase::processing},  {"processing", SessionPhase::processing},
      {"running_tool", SessionPhase::processing}, {"waiting_for_approval", SessionPhase::waiting_approval},
      {"waiting_for_input", SessionPhase::waiting_input}, {"compacting", SessionPhase::compacting},
      {"done", SessionPhase::done},            {"stop", SessionPhase::done},
      {"error", SessionPhase::error},          {"waiting_approval", std::nullopt},
      {"Ready", std::nullopt},                 {" done", std::nullopt},
      {"", std::nullopt},                      {"interrupted", std::nullopt}};
  for (const auto& [word, phase] : cases) EXPECT_EQ(phase_from_status(word), phase) << word;
  EXPECT_EQ(phase_text(SessionPhase::waiting_input), "waiting_input");
  EXPECT_EQ(phase_text(SessionPhase::interrupted), "interrupted");
}

TEST(SessionStore, CallbackMayCallBackIntoTheStore) {
  SessionStore store;
  std::vector<std::string> seen;
  store.set_callback([&](const std::string& s) {
    seen.push_back(s);
    // Re-entering must neither deadlock nor deliver out of order.
    if (seen.size() == 1) store.set_phase("s", SessionPhase::done);
    (void)store.snapshot_json();
  });
  store.get_or_create("s", "a", "p", "c");
  // Deliveries stay in order, ready then done, and the snapshot taken inside the callback delivers
  // nothing more.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(session(seen[0], "s")["phase"], "ready");
  EXPECT_EQ(session(seen[1], "s")["phase"], "done");
}

// Under many concurrent writers the callback is never entered twice at once, each
// record's stamps only grow from one delivery to the next, and the last delivery is current.
TEST(SessionStore, DeliveriesAreSerialOrderedAndEndCurrent) {
  auto counter = std::make_shared<std::atomic<std::int64_t>>(0);
  // A clock that counts its calls gives every stamp a new, rising value.
  SessionStore store([counter] { return ++*counter; });
  std::mutex m;
  std::vector<std::string> seen;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  store.set_callback([&](const std::string& s) {
    // inside counts threads in the callback at once; any entry that finds another still inside
    // sets overlapped.
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(m);
      seen.push_back(s);
    }
    inside.fetch_sub(1);
  });
  constexpr int kThreads = 8, kChanges = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Two threads share each id, so changes to one record race with each other.
      std::string id = "s" + std::to_string(t % 4);
      store.get_or_create(id, "a", "p", "c");
      for (int i = 0; i < kChanges; ++i)
        store.set_phase(id, i % 2 ? SessionPhase::processing : SessionPhase::waiting_input);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  ASSERT_FALSE(seen.empty());
  std::map<std::string, std::int64_t> lastStamp;
  // For each id the stamp must not go back from one delivery to the next.
  for (const auto& text : seen) {
    const Json parsed = Json::parse(text);
    for (const auto& s : parsed["sessions"]) {
      auto stamp = s["updatedAtMs"].get<std::int64_t>();
      auto& prev = lastStamp[s["id"].get<std::string>()];
      EXPECT_GE(stamp, prev);
      prev = stamp;
    }
  }
  // The last delivery equals the current state, so no change was left undelivered.
  EXPECT_EQ(seen.back(), store.snapshot_json());
}

// A one-thread stand-in for the hub's workers.
class FakeRunner {
 public:
  // Starts its single worker at construction; tasks run one at a time in the order posted.
  FakeRunner() : thread_([this] { run(); }) {}
  // Sets stop and joins; run returns only once the queue is empty, so queued tasks still run
  // first.
  ~FakeRunner() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Pairs posting with a check of whether the caller is on this runner's thread, through a
  // thread_local that only run sets.
  DeliveryRunner runner() {
    return {[this](std::function<void()> task) { post(std::move(task)); }, [] { return tOnRunner; }};
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(m_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    tOnRunner = true;
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.erase(tasks_.begin());
      // The lock is released around each task, so a task may post more work and other threads may
      // post meanwhile.
      lock.unlock();
      task();
      lock.lock();
    }
  }
  static inline thread_local bool tOnRunner = false;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

// While the host's delivery is stuck in the callback, a change on a runner thread goes on at
// once; the host returns after its own snapshot and leaves the next one to the runner.
TEST(SessionStore, RunnerChangesDoNotWaitAndHostsHandTheRestOver) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> seen;
  std::vector<std::thread::id> threads;
  SessionStore store;
  FakeRunner runner;
  store.set_delivery_runner(runner.runner());
  // Records each delivery and its thread, then blocks until release is set.
  store.set_callback([&](const std::string& s) {
    std::unique_lock lock(m);
    seen.push_back(s);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });

  // The host thread's get_or_create delivers its own snapshot and blocks inside the callback.
  std::thread host([&] { store.get_or_create("s", "a", "p", "c"); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 1; }));
  }
  bool runnerDone = false;
  // A change made on the runner thread must return even though a delivery is stuck, and seen stays
  // at one until release.
  runner.post([&] {
    store.set_phase("s", SessionPhase::done);
    std::lock_guard lock(m);
    runnerDone = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return runnerDone; }));
    EXPECT_EQ(seen.size(), 1u);
    release = true;
    cv.notify_all();
  }
  // Released, the host returns, and the done snapshot is delivered afterwards by the runner.
  host.join();
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 2; }));
  EXPECT_EQ(session(seen[1], "s")["phase"], "done");
  EXPECT_NE(threads[1], threads[0]);  // delivered by the runner, not the host
}

// A host thread whose delivery saw a change from another thread arrive meanwhile hands that
// one to the runner; its own next clear still runs the callback before it returns, even while
// the runner has not yet taken over.
TEST(SessionStore, ClearAfterAHandOverStillDeliversOnTheHostThread) {
  std::mutex m;
  std::condition_variable cv;
  bool runnerFree = false;
  std::vector<std::pair<std::thread::id, std::string>> seen;
  std::atomic<bool> first{true};
  SessionStore store;
  store.get_or_create("s", "a", "p", "c");
  FakeRunner runner;
  store.set_delivery_runner(runner.runner());
  // Keeps the runner's only thread busy until runnerFree, so nothing handed to it can run before
  // the checks below.
  runner.post([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return runnerFree; });
  });
  store.set_callback([&](const std::string& text) {
    {
      std::lock_guard lock(m);
      seen.emplace_back(std::this_thread::get_id(), text);
      cv.notify_all();
    }
    // During the first delivery only, another thread sets waiting_input and finishes before the
    // callback returns, so that change arrives while the host's delivery is running.
    if (first.exchange(false)) std::thread([&] { store.set_phase("s", SessionPhase::waiting_input); }).join();
  });

  const auto host = std::this_thread::get_id();
  // The first clear hands the waiting_input change over to the blocked runner; the second moves
  // waiting_input to processing and still delivers on this thread before returning.
  store.clear_ask_user_question("s", /*deliver_here=*/true);
  store.clear_ask_user_question("s", /*deliver_here=*/true);
  std::unique_lock lock(m);
  // Copied under the lock before the runner is freed, so it holds only what the host delivered.
  const auto byHost = seen;
  runnerFree = true;
  cv.notify_all();
  ASSERT_EQ(byHost.size(), 2u);
  EXPECT_EQ(byHost[1].first, host);
  EXPECT_EQ(session(byHost[1].second, "s")["phase"], "processing");
  // Freed, the runner delivers once more, carrying the current state.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 3; }));
  EXPECT_NE(seen[2].first, host);
  EXPECT_EQ(seen[2].second, store.snapshot_json());
}

}  // namespace session_store_test
}  // namespace vireo_drover
