#pragma once
// A session's events as dialogue cards, paged newest first: each user message,
// question and user image is a card, and each run of other events is one reply
// card. Stateless.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/phonelink/wire_records.h"

namespace flarepost {

struct SessionHistoryPaginator {
  struct Page {
    std::vector<WireSessionEvent> events;  // oldest first
    bool hasMore = false;                  // older cards exist before the page
    std::optional<std::int64_t> oldestSeq;
    std::optional<std::string> oldestEventId;
    std::int64_t latestSeq = 0;  // of the whole input
    bool operator==(const Page&) const = default;
  };

  // The last max(cardLimit, 1) cards before the cursor (an event id wins over a seq;
  // an id that no event carries gives an empty page), long reply cards shortened.
  static Page page(const std::vector<WireSessionEvent>& events, const std::optional<std::string>& beforeEventId,
                   std::optional<std::int64_t> beforeSeq, std::int64_t cardLimit);
  // The newest page reduced to the dialogue: every card's opening event, and of each
  // reply card only its last assistant message.
  static Page dialogueRecoveryPage(const std::vector<WireSessionEvent>& events, std::int64_t cardLimit);
  // The transcript's events, then each unanswered mirror question the transcript lacks.
  static std::vector<WireSessionEvent> appendingPendingAsks(const std::vector<WireSessionEvent>& transcriptEvents,
                                                            const std::vector<WireSessionEvent>& mirrorEvents);
  // The events of one card to show on the phone.
  static std::vector<WireSessionEvent> compactReplyForPhone(const std::vector<WireSessionEvent>& card);
};

}  // namespace flarepost
