/*
 * Groups a session's events into cards and returns the newest cards before a cursor, thinning long
 * reply cards for the phone. page sorts pointers by seq then id, cuts the window at an event id or
 * a seq, walks back card by card and runs each card through compactIndices. dialogueRecoveryPage
 * reduces such a page to openers and last replies, and appendingPendingAsks adds unanswered
 * questions to transcript events.
 */
#include "core/history/session_history_paginator.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <string_view>

namespace flarepost {

namespace {

using Kind = WireSessionEventKind;

// In page each event of these kinds is a card by itself, and each run of other events between them
// is one more card.
bool pageOpensCard(Kind kind) { return kind == Kind::userMessage || kind == Kind::askUser || kind == Kind::userImage; }

constexpr std::size_t kCompactAbove = 10;
constexpr std::size_t kThinkingKept = 2;
constexpr std::size_t kToolsKept = 6;

// Indices into `card`, chosen from its end.
std::vector<std::size_t> compactIndices(const std::vector<const WireSessionEvent*>& card) {
  // A card holding an opener stays whole; since page gives openers as one-event cards, thinning
  // hits only reply runs of eleven or more events.
  if (card.size() <= kCompactAbove ||
      std::any_of(card.begin(), card.end(), [](const WireSessionEvent* e) { return pageOpensCard(e->kind); })) {
    std::vector<std::size_t> all(card.size());
    std::iota(all.begin(), all.end(), 0);
    return all;
  }
  std::set<std::string_view> chosen;
  std::size_t assistant = 0, thinking = 0, tools = 0, status = 0;
  // Walking newest first keeps the last assistant message, two thinking events, six tool calls,
  // results and diffs together, and one status; other kinds drop. Eight tool calls, three thinking
  // events and one reply keep nine.
  for (auto it = card.rbegin(); it != card.rend(); ++it) {
    const WireSessionEvent& e = **it;
    switch (e.kind) {
      case Kind::assistantMessage:
        if (assistant++ < 1) chosen.insert(e.id);
        break;
      case Kind::thinking:
        if (thinking++ < kThinkingKept) chosen.insert(e.id);
        break;
      case Kind::toolCall:
      case Kind::toolResult:
      case Kind::diff:
        if (tools++ < kToolsKept) chosen.insert(e.id);
        break;
      case Kind::status:
        if (status++ < 1) chosen.insert(e.id);
        break;
      default:
        break;
    }
  }
  std::vector<std::size_t> out;
  // Selection is by id, so an event sharing a kept id stays too; card order is preserved.
  for (std::size_t i = 0; i < card.size(); ++i) {
    if (chosen.contains(card[i]->id)) out.push_back(i);
  }
  return out;
}

}  // namespace

std::vector<WireSessionEvent> SessionHistoryPaginator::compactReplyForPhone(const std::vector<WireSessionEvent>& card) {
  std::vector<const WireSessionEvent*> refs;
  refs.reserve(card.size());
  for (const auto& e : card) refs.push_back(&e);
  std::vector<WireSessionEvent> out;
  for (std::size_t i : compactIndices(refs)) out.push_back(card[i]);
  return out;
}

SessionHistoryPaginator::Page SessionHistoryPaginator::page(const std::vector<WireSessionEvent>& events,
                                                            const std::optional<std::string>& beforeEventId,
                                                            std::optional<std::int64_t> beforeSeq,
                                                            std::int64_t cardLimit) {
  // Pointers are sorted, never the events (one may carry megabytes of images).
  std::vector<const WireSessionEvent*> sorted;
  sorted.reserve(events.size());
  for (const auto& e : events) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const WireSessionEvent* a, const WireSessionEvent* b) {
    if (a->seq != b->seq) return a->seq < b->seq;
    return a->id < b->id;
  });
  Page page;
  // The highest seq of all events, not just the window's, or 0 when there are none.
  page.latestSeq = sorted.empty() ? 0 : sorted.back()->seq;

  std::size_t windowEnd = sorted.size();
  if (beforeEventId) {
    auto found = std::find_if(sorted.begin(), sorted.end(),
                              [&](const WireSessionEvent* e) { return e->id == *beforeEventId; });
    // An unknown beforeEventId gives an empty window and hasMore false, not the newest page.
    windowEnd = found == sorted.end() ? 0 : static_cast<std::size_t>(found - sorted.begin());
  } else if (beforeSeq) {
    windowEnd = static_cast<std::size_t>(
        std::find_if(sorted.begin(), sorted.end(), [&](const WireSessionEvent* e) { return e->seq >= *beforeSeq; }) -
        sorted.begin());
  }

  // Card starts, walking back from the window's end only as far as needed.
  const std::size_t wanted = static_cast<std::size_t>(std::max<std::int64_t>(cardLimit, 1));
  std::vector<std::size_t> starts;  // newest first
  std::size_t i = windowEnd;
  // For U1 A1 T1 U2 A2 the cards found are A2, U2, A1 T1 and U1; a cardLimit of 2 returns U2 and
  // A2 with hasMore true.
  while (i > 0 && starts.size() < wanted) {
    std::size_t start = i - 1;
    // When the newest event is no opener, the start moves back to just after the nearest earlier
    // opener, which then begins the next card.
    if (!pageOpensCard(sorted[start]->kind)) {
      while (start > 0 && !pageOpensCard(sorted[start - 1]->kind)) --start;
    }
    starts.push_back(start);
    i = start;
  }
  page.hasMore = i > 0;

  std::size_t end = windowEnd;
  std::vector<std::vector<const WireSessionEvent*>> cards(starts.size());
  for (std::size_t c = 0; c < starts.size(); ++c) {
    // starts runs newest first, so cards are filled from the back to come out oldest first.
    cards[starts.size() - 1 - c].assign(sorted.begin() + static_cast<std::ptrdiff_t>(starts[c]),
                                        sorted.begin() + static_cast<std::ptrdiff_t>(end));
    end = starts[c];
  }
  for (const auto& card : cards) {
    for (std::size_t k : compactIndices(card)) page.events.push_back(*card[k]);
  }
  if (!page.events.empty()) {
    // The first returned event is the cursor for the next older page.
    page.oldestSeq = page.events.front().seq;
    page.oldestEventId = page.events.front().id;
  }
  return page;
}

SessionHistoryPaginator::Page SessionHistoryPaginator::dialogueRecoveryPage(
    const std::vector<WireSessionEvent>& events, std::int64_t cardLimit) {
  Page full = page(events, std::nullopt, std::nullopt, cardLimit);
  Page out;
  out.hasMore = full.hasMore;
  out.latestSeq = full.latestSeq;
  std::optional<WireSessionEvent> pending;
  for (auto& e : full.events) {
    // Each opener flushes the last assistant message seen since the previous opener: U1 A1 A2 U2
    // A3 becomes U1 A2 U2 A3, and other kinds drop.
    if (pageOpensCard(e.kind)) {
      if (pending) out.events.push_back(std::move(*pending));
      pending.reset();
      out.events.push_back(std::move(e));
    } else if (e.kind == Kind::assistantMessage) {
      pending = std::move(e);
    }
  }
  if (pending) out.events.push_back(std::move(*pending));
  if (!out.events.empty()) {
    out.oldestSeq = out.events.front().seq;
    out.oldestEventId = out.events.front().id;
  } else {
    // With nothing kept, the full page's cursor is reused so paging still moves past these events.
    out.oldestSeq = full.oldestSeq;
    out.oldestEventId = full.oldestEventId;
  }
  return out;
}

std::vector<WireSessionEvent> SessionHistoryPaginator::appendingPendingAsks(
    const std::vector<WireSessionEvent>& transcriptEvents, const std::vector<WireSessionEvent>& mirrorEvents) {
  std::vector<WireSessionEvent> out = transcriptEvents;
  std::set<std::string> known;
  // New seqs follow the highest transcript seq: after 7, two pending asks get 8 and 9; with no
  // transcript events they start at 1.
  std::int64_t running = 0;
  for (const auto& e : transcriptEvents) {
    known.insert(e.id);
    running = std::max(running, e.seq);
  }
  for (const auto& e : mirrorEvents) {
    // Adding each id to known also drops repeated asks within mirrorEvents.
    if (e.kind != Kind::askUser || e.answered == true || known.contains(e.id)) continue;
    known.insert(e.id);
    WireSessionEvent copy = e;
    copy.seq = ++running;
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace flarepost
