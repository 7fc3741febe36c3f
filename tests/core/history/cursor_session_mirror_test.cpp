/*
 * Exercises CursorSessionMirror, which keeps each conversation's events, reloads them through an
 * injected loader and reports only what is new or changed. An unforced refresh is skipped while
 * the 1.0 interval has not passed, and also when the fingerprint is unchanged and the conversation
 * is already stored. Changed events keep their seq, and new ones take the next numbers. Callers
 * can also inject ask-user events and answer them, and answers and prefixed questions outlive
 * reloads. Harness scripts the loader, clock and fingerprint, and counts how often the mirror
 * calls them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "core/history/cursor_session_mirror.h"
#include "platform/json_full.h"
#include "tests/support/test_support.h"

namespace flarepost {
namespace cursor_session_mirror_test {

using Kind = WireSessionEventKind;
using Clock = CursorSessionMirror::Clock;
using namespace std::chrono_literals;

const std::string kConv = "composer-0001";

WireSessionEvent event(const std::string& id, const std::string& text, Kind kind = Kind::assistantMessage) {
  WireSessionEvent e;
  e.id = id;
  e.sessionId = kConv;
  e.kind = kind;
  e.text = text;
  return e;
}

// A mirror over a scripted loader, fingerprint and clock.
struct Harness {
  // A fixed start lets later() move time in exact steps against the 1.0 interval, which 500 ms
  // does not reach and 1500 ms does.
  Clock::time_point now = Clock::time_point(1700000000s);
  std::string fingerprint = "f1";
  std::vector<WireSessionEvent> next;
  bool fail = false;
  int loads = 0;
  int fingerprints = 0;
  // Each loader call adds to loads and either fails like a locked database or numbers the scripted
  // next events from seq 1, as a fresh source load would.
  CursorSessionMirror mirror{
      1.0,
      [this](const std::string& id, const std::optional<std::string>&)
          -> std::expected<MirroredCursorSession, CursorReadFailure> {
        ++loads;
        if (fail) return std::unexpected(CursorReadFailure{"locked"});
        return MirroredCursorSession(id, std::nullopt, std::nullopt, CursorSessionMirrorSource::number(next, id));
      },
      [this] { return now; },
      [this](const std::optional<std::string>&) {
        ++fingerprints;
        return fingerprint;
      }};

  // ignoring forces a load past both the throttle and the fingerprint check.
  std::vector<WireSessionEvent> refresh(bool ignoring = false) { return mirror.refresh(kConv, std::nullopt, ignoring); }
  void later(std::chrono::milliseconds d = 1500ms) { now += d; }
};

std::vector<std::int64_t> seqs(const std::vector<WireSessionEvent>& events) {
  std::vector<std::int64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}
std::vector<std::string> ids(const std::vector<WireSessionEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

// The second load keeps seq 2 for e2 although its text grew, and gives the new e4 seq 4; the
// unchanged e1 and e3 are not reported. events(since) returns only events with seq above since,
// and a since of 0 is flagged as a full snapshot.
TEST(CursorSessionMirror, FirstLoadThenChangedAndNewEvents) {
  Harness h;
  h.next = {event("e1", "a"), event("e2", "b"), event("e3", "c")};
  auto first = h.refresh();
  EXPECT_EQ(seqs(first), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(h.mirror.events(kConv, 0).latest, 3);

  h.later();
  h.fingerprint = "f2";
  h.next = {event("e1", "a"), event("e2", "b grew"), event("e3", "c"), event("e4", "d")};
  auto second = h.refresh();
  EXPECT_EQ(ids(second), (std::vector<std::string>{"e2", "e4"}));
  EXPECT_EQ(seqs(second), (std::vector<std::int64_t>{2, 4}));
  const auto since3 = h.mirror.events(kConv, 3);
  EXPECT_EQ(ids(since3.events), (std::vector<std::string>{"e4"}));
  EXPECT_EQ(since3.latest, 4);
  EXPECT_FALSE(since3.snapshot);
  const auto all = h.mirror.events(kConv, 0);
  EXPECT_TRUE(all.snapshot);
  EXPECT_EQ(all.events.size(), 4u);

  // An event that vanished is dropped silently; latestSeq stays.
  h.later();
  h.fingerprint = "f3";
  h.next = {event("e1", "a"), event("e2", "b grew"), event("e4", "d")};
  // e3 is missing from this load, so it leaves the store unreported, and latest stays 4.
  EXPECT_TRUE(h.refresh().empty());
  EXPECT_EQ(ids(h.mirror.events(kConv, 0).events), (std::vector<std::string>{"e1", "e2", "e4"}));
  EXPECT_EQ(h.mirror.events(kConv, 0).latest, 4);
}

// The first refresh fingerprints once. At +500 ms an unforced refresh stops before fingerprinting,
// while the forced one loads even though nothing changed.
TEST(CursorSessionMirror, ThrottleAndFingerprint) {
  Harness h;
  h.next = {event("e1", "a")};
  EXPECT_EQ(h.refresh().size(), 1u);
  EXPECT_EQ(h.fingerprints, 1);

  h.later(500ms);
  EXPECT_TRUE(h.refresh().empty());  // too soon: not even fingerprinted
  EXPECT_EQ(h.fingerprints, 1);
  EXPECT_TRUE(h.refresh(true).empty());  // forced: loads, nothing changed
  EXPECT_EQ(h.loads, 2);

  h.later(1000ms);
  EXPECT_TRUE(h.refresh().empty());  // same fingerprint: no load
  // The count reaches 3 because the forced refresh also took a fingerprint; matching f1 then skips
  // the load.
  EXPECT_EQ(h.fingerprints, 3);
  EXPECT_EQ(h.loads, 2);

  // A clock that went backwards does not throttle.
  h.now -= 10s;
  // A time before the last refresh counts as due, so the changed fingerprint loads at once.
  h.fingerprint = "f2";
  h.next = {event("e1", "changed")};
  EXPECT_EQ(h.refresh().size(), 1u);
  EXPECT_EQ(h.loads, 3);
}

// The failed first load stores nothing, so the next refresh loads even though the fingerprint is
// still f1.
TEST(CursorSessionMirror, SameFingerprintWithoutAStoredConversationStillLoads) {
  Harness h;
  h.fail = true;
  EXPECT_TRUE(h.refresh().empty());
  h.later();
  h.fail = false;
  h.next = {event("e1", "a")};
  EXPECT_EQ(h.refresh().size(), 1u);
  EXPECT_EQ(h.loads, 2);
}

// A failure keeps the two stored events, and f2 does not count as seen, so the next refresh with
// f2 loads again and reports only e3.
TEST(CursorSessionMirror, AFailedLoadKeepsTheStoredEventsAndLoadsAgainNextTime) {
  Harness h;
  h.next = {event("e1", "a"), event("e2", "b")};
  h.refresh();
  h.later();
  h.fingerprint = "f2";
  h.fail = true;
  EXPECT_TRUE(h.refresh().empty());
  EXPECT_EQ(h.mirror.events(kConv, 0).events.size(), 2u);
  // Same fingerprint as the failed attempt, yet it loads again.
  h.later();
  h.fail = false;
  h.next = {event("e1", "a"), event("e2", "b"), event("e3", "c")};
  auto got = h.refresh();
  EXPECT_EQ(ids(got), (std::vector<std::string>{"e3"}));
  EXPECT_EQ(h.loads, 3);
}

// An injected event takes the next seq, 5, and the conversation's id, whatever it carried before.
// Injecting the same id again returns the stored event unchanged. Only the askUser event with the
// cursor-ask: prefix outlives the reload: the status event and the unprefixed one each used a seq
// (latest 7) but are gone afterwards, and e5 gets 8.
TEST(CursorSessionMirror, InjectedQuestionsSurviveReloads) {
  Harness h;
  h.next = {event("e1", "a"), event("e2", "b"), event("e3", "c"), event("e4", "d")};
  h.refresh();
  auto ask = event("cursor-ask:toolu_1", "Which?", Kind::askUser);
  ask.sessionId = "someone else";
  ask.seq = 99;
  auto stored = h.mirror.injectEvent(kConv, ask);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->seq, 5);
  EXPECT_EQ(stored->sessionId, kConv);
  auto again = h.mirror.injectEvent(kConv, event("cursor-ask:toolu_1", "other", Kind::askUser));
  EXPECT_EQ(again, stored);
  h.mirror.injectEvent(kConv, event("cursor-ask:toolu_2", "status kind", Kind::status));
  h.mirror.injectEvent(kConv, event("mine", "no prefix", Kind::askUser));
  EXPECT_EQ(h.mirror.events(kConv, 0).latest, 7);

  h.later();
  h.fingerprint = "f2";
  h.next.push_back(event("e5", "e"));
  auto got = h.refresh();
  EXPECT_EQ(seqs(got), (std::vector<std::int64_t>{8}));
  EXPECT_EQ(ids(h.mirror.events(kConv, 0).events),
            (std::vector<std::string>{"e1", "e2", "e3", "e4", "cursor-ask:toolu_1", "e5"}));
}

// resolveAskUser refuses events that are not askUser, unknown ids and other conversations.
// Resolving q1 marks it answered, stores the chosen text as its status and raises latest to 3,
// while q1 keeps seq 2.
TEST(CursorSessionMirror, AnsweredQuestionsStayAnswered) {
  Harness h;
  auto ask = event("q1", "Which?", Kind::askUser);
  ask.answered = false;
  h.next = {event("e1", "a"), ask};
  h.refresh();
  EXPECT_FALSE(h.mirror.resolveAskUser(kConv, "e1", "done"));
  EXPECT_FALSE(h.mirror.resolveAskUser(kConv, "nope", "done"));
  EXPECT_FALSE(h.mirror.resolveAskUser("other-conv", "q1", "done"));
  auto resolved = h.mirror.resolveAskUser(kConv, "q1", "One");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->event.seq, 2);
  EXPECT_EQ(resolved->event.answered, true);
  EXPECT_EQ(resolved->event.status, "One");
  EXPECT_EQ(resolved->latest, 3);

  // The transcript still shows it open: it stays answered and is not reported.
  h.later();
  h.fingerprint = "f2";
  // The reload still shows q1 open, yet the stored copy stays answered and nothing is reported.
  EXPECT_TRUE(h.refresh().empty());
  const auto stored = h.mirror.events(kConv, 0).events;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].answered, true);
  EXPECT_EQ(stored[1].status, "One");
}

// markAskUserAnswered answers the open question without setting a status and raises latest once. A
// second call changes nothing, and an unknown conversation reads as an empty snapshot with latest
// 0.
TEST(CursorSessionMirror, MarkAskUserAnswered) {
  Harness h;
  h.next = {event("e1", "a"), event("q1", "Which?", Kind::askUser)};
  h.refresh();
  h.mirror.markAskUserAnswered(kConv);
  auto after = h.mirror.events(kConv, 0);
  EXPECT_EQ(after.latest, 3);
  EXPECT_EQ(after.events[1].answered, true);
  EXPECT_FALSE(after.events[1].status);
  h.mirror.markAskUserAnswered(kConv);  // nothing left to change
  EXPECT_EQ(h.mirror.events(kConv, 0).latest, 3);
  h.mirror.markAskUserAnswered("unknown");
  auto unknown = h.mirror.events("unknown", 5);
  EXPECT_TRUE(unknown.events.empty());
  EXPECT_EQ(unknown.latest, 0);
  EXPECT_TRUE(unknown.snapshot);
}

// With the real source, a limit of 2 and inputFingerprint, each refresh sees only the last two
// transcript lines. A line keeps its id across loads, so each new line is the only event reported,
// and the store slides to three and four with seq 3 and 4.
TEST(CursorSessionMirror, GrowingTranscriptKeepsIdsAndSeq) {
  testsupport::TempHome home;
  testsupport::ScopedEnv noOverride("SABLE_CURSOR_USER_DATA_DIR", std::nullopt);
  const auto path = home.write("p/agent-transcripts/c/c.jsonl", "");
  auto line = [](const std::string& text) {
    return platform::json::Json{{"role", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}}
               .dump() +
           "\n";
  };
  Clock::time_point now = Clock::time_point(1700000000s);
  CursorSessionMirror mirror(
      1.0,
      [](const std::string& id, const std::optional<std::string>& p) {
        return CursorSessionMirrorSource::load(id, p, 2);
      },
      [&] { return now; }, [](const std::optional<std::string>& p) { return CursorSessionMirrorSource::inputFingerprint(p); });
  std::string text = line("one") + line("two");
  home.write("p/agent-transcripts/c/c.jsonl", text);
  EXPECT_EQ(seqs(mirror.refresh(kConv, path.string())), (std::vector<std::int64_t>{1, 2}));
  for (const char* more : {"three", "four"}) {
    text += line(more);
    home.write("p/agent-transcripts/c/c.jsonl", text);
    // Two seconds pass the 1.0 interval, and the grown file changes the fingerprint.
    now += 2s;
    auto got = mirror.refresh(kConv, path.string());
    ASSERT_EQ(got.size(), 1u) << more;
    EXPECT_EQ(got[0].text, more);
  }
  const auto stored = mirror.events(kConv, 0);
  EXPECT_EQ(seqs(stored.events), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(stored.latest, 4);
}

// The first refresh blocks inside the loader until release. Meanwhile a second refresh of the same
// conversation returns nothing at once, events() is not held up, and an injected question takes
// seq 1. The loader runs only once, and its event is numbered after the question.
TEST(CursorSessionMirror, ConcurrentRefreshesOfOneConversationLoadOnce) {
  std::latch loading(1);
  std::latch release(1);
  std::atomic<int> loads{0};
  CursorSessionMirror mirror(
      1.0,
      [&](const std::string& id, const std::optional<std::string>&)
          -> std::expected<MirroredCursorSession, CursorReadFailure> {
        ++loads;
        loading.count_down();
        release.wait();
        return MirroredCursorSession(id, std::nullopt, std::nullopt,
                                     CursorSessionMirrorSource::number({event("e1", "a")}, id));
      },
      [] { return Clock::now(); }, [](const std::optional<std::string>&) { return std::string("f"); });
  std::vector<WireSessionEvent> first;
  std::thread a([&] { first = mirror.refresh(kConv, std::nullopt, true); });
  loading.wait();
  EXPECT_TRUE(mirror.refresh(kConv, std::nullopt, true).empty());  // in flight
  EXPECT_TRUE(mirror.events(kConv, 0).events.empty());             // not blocked by the load
  mirror.injectEvent(kConv, event("cursor-ask:x", "q", Kind::askUser));
  release.count_down();
  a.join();
  EXPECT_EQ(loads.load(), 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].seq, 2);  // numbered after the question injected meanwhile
  EXPECT_EQ(mirror.events(kConv, 0).events.size(), 2u);
}

}  // namespace cursor_session_mirror_test
}  // namespace flarepost
