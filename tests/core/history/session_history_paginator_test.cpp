/*
 * Checks SessionHistoryPaginator, which sorts session events by seq, then by id, and pages
 * backwards from the newest a whole card at a time. In these cases a user message is a card of its
 * own, and the events up to the next user message form one reply card. Other tests cover
 * compactReplyForPhone shortening long reply cards, dialogueRecoveryPage keeping only user and
 * assistant messages, and appendingPendingAsks adding unanswered asks to a transcript.
 */
#include <gtest/gtest.h>

#include "core/history/session_history_paginator.h"

namespace flarepost {
namespace session_history_paginator_test {

using Kind = WireSessionEventKind;
using P = SessionHistoryPaginator;
using Ids = std::vector<std::string>;

WireSessionEvent ev(const std::string& id, Kind kind, std::int64_t seq) {
  WireSessionEvent e;
  e.id = id;
  e.sessionId = "claude:S";
  e.kind = kind;
  e.seq = seq;
  return e;
}

Ids ids(const std::vector<WireSessionEvent>& events) {
  Ids out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

// [user, a1, a2, user, a3], given out of order.
std::vector<WireSessionEvent> dialogue() {
  return {ev("a3", Kind::assistantMessage, 5), ev("u1", Kind::userMessage, 1), ev("a1", Kind::assistantMessage, 2),
          ev("u2", Kind::userMessage, 4), ev("a2", Kind::toolCall, 3)};
}

TEST(SessionHistoryPaginator, PagesBackwardsByCards) {
  // With no cursor, limit 2 takes the cards [u2] and [a3]; older events remain, so hasMore is set
  // and the oldest fields point at u2.
  const auto first = P::page(dialogue(), std::nullopt, std::nullopt, 2);
  EXPECT_EQ(ids(first.events), (Ids{"u2", "a3"}));
  EXPECT_TRUE(first.hasMore);
  EXPECT_EQ(first.oldestSeq, 4);
  EXPECT_EQ(first.oldestEventId, "u2");
  EXPECT_EQ(first.latestSeq, 5);

  // Continuing before u2 takes the cards [u1] and [a1, a2], which is three events, and reaches the
  // start.
  const auto second = P::page(dialogue(), "u2", std::nullopt, 2);
  EXPECT_EQ(ids(second.events), (Ids{"u1", "a1", "a2"}));
  EXPECT_FALSE(second.hasMore);
  EXPECT_EQ(second.oldestSeq, 1);

  // The id wins over the seq; a seq alone cuts by seq.
  EXPECT_EQ(P::page(dialogue(), "u2", 2, 10).events.size(), 3u);
  EXPECT_EQ(ids(P::page(dialogue(), std::nullopt, 4, 10).events), (Ids{"u1", "a1", "a2"}));

  // Nothing is older than seq 1, so the page is empty and its oldest fields are unset, but
  // latestSeq still names the newest event of the whole input.
  const auto empty = P::page(dialogue(), std::nullopt, 1, 2);
  EXPECT_TRUE(empty.events.empty());
  EXPECT_FALSE(empty.hasMore);
  EXPECT_FALSE(empty.oldestSeq);
  EXPECT_FALSE(empty.oldestEventId);
  EXPECT_EQ(empty.latestSeq, 5);

  // An id that is not among the events gives an empty page rather than the newest events.
  const auto unknown = P::page(dialogue(), "nope", std::nullopt, 2);
  EXPECT_TRUE(unknown.events.empty());
  EXPECT_FALSE(unknown.hasMore);

  // A limit of 0 or less takes one card.
  EXPECT_EQ(ids(P::page(dialogue(), std::nullopt, std::nullopt, 0).events), (Ids{"a3"}));
  EXPECT_EQ(P::page({}, std::nullopt, std::nullopt, 3), P::Page{});
}

TEST(SessionHistoryPaginator, EqualSeqsOrderById) {
  const auto page = P::page({ev("b", Kind::userMessage, 1), ev("a", Kind::userMessage, 1)}, std::nullopt, std::nullopt, 5);
  EXPECT_EQ(ids(page.events), (Ids{"a", "b"}));
}

std::vector<WireSessionEvent> replyCard(const std::vector<Kind>& kinds, std::int64_t firstSeq = 2) {
  std::vector<WireSessionEvent> out;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    out.push_back(ev("r" + std::to_string(i), kinds[i], firstSeq + static_cast<std::int64_t>(i)));
  }
  return out;
}

TEST(SessionHistoryPaginator, LongReplyCardsAreShortened) {
  using K = Kind;
  // 1 assistant message, 3 thinking, 7 tool calls and results: 11 events become 9.
  const std::vector<K> eleven = {K::thinking, K::toolCall,  K::toolResult, K::thinking, K::toolCall, K::toolResult,
                                 K::thinking, K::toolCall,  K::toolResult, K::toolCall, K::assistantMessage};
  // r2 is the sixth-last of the seven tool calls and results; the kept run r2..r10 drops the
  // thinking event r0 and the tool call r1.
  EXPECT_EQ(ids(P::compactReplyForPhone(replyCard(eleven))), (Ids{"r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"}));
  std::vector<K> ten(eleven.begin() + 1, eleven.end());
  // The same card without r0 has ten events and comes back unchanged, so only longer cards are
  // shortened.
  EXPECT_EQ(P::compactReplyForPhone(replyCard(ten)), replyCard(ten));

  const auto twelve = replyCard(std::vector<K>(12, K::toolResult));
  EXPECT_EQ(ids(P::compactReplyForPhone(twelve)), (Ids{"r6", "r7", "r8", "r9", "r10", "r11"}));

  // Statuses and diffs: the last status, diffs among the six tool events.
  const std::vector<K> mixed = {K::status, K::diff, K::status, K::toolCall, K::toolCall, K::toolCall,
                                K::toolCall, K::toolCall, K::diff, K::assistantMessage, K::assistantMessage};
  // Kept are r2, the later of the two statuses; the tool calls r3..r7 together with the diff r8;
  // and r10, the last assistant message. Dropped are r0, r1 and r9.
  EXPECT_EQ(ids(P::compactReplyForPhone(replyCard(mixed))), (Ids{"r2", "r3", "r4", "r5", "r6", "r7", "r8", "r10"}));

  // A long card that opens with a user message is left alone; in a page, the reply card is cut.
  auto page = replyCard(eleven);
  page.insert(page.begin(), ev("u", K::userMessage, 1));
  // page still shortens the reply behind the user message: one user card plus nine kept reply
  // events makes ten.
  EXPECT_EQ(P::compactReplyForPhone(page).size(), 12u);
  EXPECT_EQ(P::page(page, std::nullopt, std::nullopt, 5).events.size(), 10u);
}

TEST(SessionHistoryPaginator, DialogueRecoveryPage) {
  using K = Kind;
  const std::vector<WireSessionEvent> events = {ev("u1", K::userMessage, 1), ev("t", K::thinking, 2),
                                                ev("a1", K::assistantMessage, 3), ev("c", K::toolCall, 4),
                                                ev("a2", K::assistantMessage, 5), ev("u2", K::userMessage, 6),
                                                ev("a3", K::assistantMessage, 7)};
  // Thinking and the tool call are dropped, and of a1 and a2 only a2, the last one before u2,
  // stays.
  const auto page = P::dialogueRecoveryPage(events, 50);
  EXPECT_EQ(ids(page.events), (Ids{"u1", "a2", "u2", "a3"}));
  EXPECT_FALSE(page.hasMore);
  EXPECT_EQ(page.latestSeq, 7);
  EXPECT_EQ(page.oldestEventId, "u1");

  // A page of tool events alone keeps nothing, and the page's oldest fields.
  const auto tools = P::dialogueRecoveryPage({ev("u", K::userMessage, 1), ev("c", K::toolCall, 2)}, 1);
  EXPECT_TRUE(tools.events.empty());
  EXPECT_TRUE(tools.hasMore);
  EXPECT_EQ(tools.oldestEventId, "c");
  EXPECT_EQ(tools.oldestSeq, 2);
}

TEST(SessionHistoryPaginator, AppendingPendingAsks) {
  using K = Kind;
  std::vector<WireSessionEvent> transcript;
  for (int i = 1; i <= 5; ++i) transcript.push_back(ev("e" + std::to_string(i), K::assistantMessage, i));
  auto known = ev("e3", K::askUser, 9);
  auto open = ev("cursor-ask:1", K::askUser, 40);
  auto answered = ev("cursor-ask:2", K::askUser, 41);
  answered.answered = true;
  auto other = ev("x", K::userMessage, 42);
  // known reuses the transcript id e3, answered is marked answered, other is no ask, and open is
  // passed twice; only one copy of open is added.
  auto out = P::appendingPendingAsks(transcript, {known, answered, other, open, open});
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[5].id, "cursor-ask:1");
  // The added ask is renumbered to one past the last transcript seq, 5 + 1 = 6, and gets seq 1 on
  // an empty transcript.
  EXPECT_EQ(out[5].seq, 6);
  EXPECT_EQ(P::appendingPendingAsks({}, {open})[0].seq, 1);
}

}  // namespace session_history_paginator_test
}  // namespace flarepost
