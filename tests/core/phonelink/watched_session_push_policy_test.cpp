/*
 * Checks WatchedSessionPushPolicy's static helpers. These cover the time limits for a lease and a
 * refresh, when a session counts as busy mid-turn, which transcript events differ from those
 * already sent, and how boundedDelta shrinks a batch before it is pushed. Every check passes a
 * fixed time point instead of reading the clock, so results do not depend on the real time.
 */
#include "core/phonelink/watched_session_push_policy.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace watched_session_push_policy_test {

using namespace flarepost;
using namespace std::chrono_literals;
using Policy = WatchedSessionPushPolicy;

namespace {

// A fixed point far from the clock's epoch, so tests can subtract seconds and stay above it.
const Policy::TimePoint kNow = Policy::TimePoint{} + 1700000000s;

// Builds an assistant-message event in session "s", so each test sets only the fields it varies.
WireSessionEvent event(std::string id, std::int64_t seq = 1) {
  WireSessionEvent e;
  e.id = std::move(id);
  e.sessionId = "s";
  e.seq = seq;
  e.kind = WireSessionEventKind::assistantMessage;
  return e;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Cut values end with this ellipsis from platform::text, so the expected strings are built with
// it.
const std::string kEllipsis(platform::text::kEllipsis);

}  // namespace

TEST(WatchedSessionPushPolicy, LeaseAndRefreshEdges) {
  // A lease stays fresh up to 8 s old and is stale at 8001 ms; one stamped in the future counts as
  // fresh.
  EXPECT_TRUE(Policy::leaseIsFresh(kNow - 8s, kNow));
  EXPECT_FALSE(Policy::leaseIsFresh(kNow - 8001ms, kNow));
  EXPECT_TRUE(Policy::leaseIsFresh(kNow + 5s, kNow));
  EXPECT_TRUE(Policy::leaseIsFresh(kNow, kNow));
  // Points too far apart for the clock's count do not wrap around.
  EXPECT_FALSE(Policy::leaseIsFresh(Policy::TimePoint::min(), Policy::TimePoint::max()));
  EXPECT_TRUE(Policy::leaseIsFresh(Policy::TimePoint::max(), Policy::TimePoint::min()));

  // A refresh is due when none has been sent or the last one is at least 3 s old; a future stamp
  // waits.
  EXPECT_TRUE(Policy::shouldRefresh(std::nullopt, kNow));
  EXPECT_FALSE(Policy::shouldRefresh(kNow - 2999ms, kNow));
  EXPECT_TRUE(Policy::shouldRefresh(kNow - 3s, kNow));
  EXPECT_FALSE(Policy::shouldRefresh(kNow + 10s, kNow));
}

// A waiting transcript makes the session busy whatever the mode. Otherwise the mode must be a busy
// word such as yellow, ai or working, compared without case but with blanks. Failing that, the
// activity must contain "waiting for you", "thinking" or "busy" in any case. Red is no busy mode
// here, although modeClassOf calls it busy.
TEST(WatchedSessionPushPolicy, MidTurnBusyRules) {
  struct Case {
    const char* name;
    const char* mode;
    bool waiting;
    std::optional<std::string> activity;
    bool expected;
  };
  const Case cases[] = {
      {"transcript waiting wins", "off", true, std::nullopt, true},
      {"yellow in capitals", "YELLOW", false, std::nullopt, true},
      {"ai", "ai", false, std::nullopt, true},
      {"working", "Working", false, std::nullopt, true},
      {"red is no busy mode", "red", false, std::nullopt, false},
      {"blank before yellow", " yellow", false, std::nullopt, false},
      {"idle without activity", "idle", false, std::nullopt, false},
      {"waiting for you inside a sentence", "idle", false, "Agent is WAITING FOR YOU now", true},
      {"thinking in the activity", "green", false, "Thinking hard", true},
      {"busy in the activity", "off", false, "busy", true},
      {"plain activity", "green", false, "done", false},
      {"waiting for confirmation is not busy", "red", false, "waiting for confirmation", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Policy::isMidTurnBusy(c.mode, c.waiting, c.activity), c.expected) << c.name;
  }
}

// changedEvents keeps events whose id is new, or whose value differs from the one last sent, in
// the order given. Ids found only in the previous map are ignored.
TEST(WatchedSessionPushPolicy, ChangedEventsKeepNewAndDifferentInOrder) {
  auto a = event("a", 1), b = event("b", 2), c = event("c", 3);
  EXPECT_TRUE(Policy::changedEvents({}, {{"a", a}}).empty());
  auto all = Policy::changedEvents({c, a, b}, {});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "c");
  EXPECT_EQ(all[2].id, "b");

  auto reseq = b;
  reseq.seq = 9;
  auto flagged = c;
  flagged.truncated = false;  // absent and false differ
  auto changed = Policy::changedEvents({a, reseq, flagged}, {{"a", a}, {"b", b}, {"c", c}, {"gone", event("gone")}});
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0], reseq);
  EXPECT_EQ(changed[1], flagged);
}

// Only the last 20 events are kept, so 25 inputs yield e5 to e24; batches of 20 or fewer pass
// through unchanged.
TEST(WatchedSessionPushPolicy, BoundedDeltaKeepsTheLastTwenty) {
  std::vector<WireSessionEvent> events;
  for (int i = 0; i < 25; ++i) events.push_back(event("e" + std::to_string(i), i));
  auto bounded = Policy::boundedDelta(events);
  ASSERT_EQ(bounded.size(), 20u);
  EXPECT_EQ(bounded.front().id, "e5");
  EXPECT_EQ(bounded.back().id, "e24");
  EXPECT_EQ(Policy::boundedDelta({event("x"), event("y"), event("z")}).size(), 3u);
  EXPECT_TRUE(Policy::boundedDelta({}).empty());
  events.resize(20);
  EXPECT_EQ(Policy::boundedDelta(events), events);
}

// Limits are 2000 characters for text, 500 for status and 200 for title, counted as user-visible
// characters. A longer value keeps its first limit characters plus the ellipsis. Cutting text or
// status sets truncated to true. Cutting only the title leaves truncated absent or false as it
// was, and a true flag is never cleared.
TEST(WatchedSessionPushPolicy, BoundedDeltaCutsLongTextsAfterTheLimit) {
  // A family emoji is one character of several code points.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  struct Case {
    const char* name;
    std::optional<std::string> text, status, title;
    std::optional<bool> truncatedBefore;
    std::optional<std::string> textAfter, statusAfter, titleAfter;
    std::optional<bool> truncatedAfter;
  };
  const std::string t2000 = repeat("a", 2000), s500 = repeat("s", 500), h200 = repeat("h", 200);
  const std::vector<Case> cases{
      {"all at their limits", t2000, s500, h200, std::nullopt, t2000, s500, h200, std::nullopt},
      {"text one over", t2000 + "b", std::nullopt, std::nullopt, std::nullopt, t2000 + kEllipsis, std::nullopt,
       std::nullopt, true},
      {"emoji text one over", repeat(family, 2001), std::nullopt, std::nullopt, false,
       repeat(family, 2000) + kEllipsis, std::nullopt, std::nullopt, true},
      {"emoji text at the limit", repeat(family, 2000), std::nullopt, std::nullopt, false, repeat(family, 2000),
       std::nullopt, std::nullopt, false},
      {"status one over", std::nullopt, s500 + "x", std::nullopt, false, std::nullopt, s500 + kEllipsis,
       std::nullopt, true},
      {"title one over leaves truncated absent", std::nullopt, std::nullopt, h200 + "x", std::nullopt, std::nullopt,
       std::nullopt, h200 + kEllipsis, std::nullopt},
      {"title one over leaves truncated false", std::nullopt, std::nullopt, repeat(family, 201), false,
       std::nullopt, std::nullopt, repeat(family, 200) + kEllipsis, false},
      {"truncated stays true", "short", std::nullopt, std::nullopt, true, "short", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto e = event("e");
    e.text = c.text;
    e.status = c.status;
    e.title = c.title;
    e.truncated = c.truncatedBefore;
    auto out = Policy::boundedDelta({e});
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].text, c.textAfter) << c.name;
    EXPECT_EQ(out[0].status, c.statusAfter) << c.name;
    EXPECT_EQ(out[0].title, c.titleAfter) << c.name;
    EXPECT_EQ(out[0].truncated, c.truncatedAfter) << c.name;
  }
}

// Image lists are dropped, even empty ones, while the kind is kept. Removing images does not set
// truncated.
TEST(WatchedSessionPushPolicy, BoundedDeltaRemovesImages) {
  auto image = event("i");
  image.kind = WireSessionEventKind::userImage;
  image.images = std::vector<std::string>{"/tmp/a.png"};
  auto empty = event("j");
  empty.images = std::vector<std::string>{};
  auto out = Policy::boundedDelta({image, empty, event("k")});
  ASSERT_EQ(out.size(), 3u);
  for (const auto& e : out) EXPECT_FALSE(e.images) << e.id;
  EXPECT_EQ(out[0].kind, WireSessionEventKind::userImage);
  EXPECT_FALSE(out[0].truncated);
}

}  // namespace watched_session_push_policy_test
