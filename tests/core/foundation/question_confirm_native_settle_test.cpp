/*
 * Checks two pure decisions of QuestionConfirmNativeSettle. One is whether an answer event,
 * stamped in whole seconds, is recent enough compared with when the prompt opened. The other is
 * whether to cancel, given the transcript and pending-ask state.
 */
#include "core/foundation/question_confirm_native_settle.h"

#include <gtest/gtest.h>

namespace flarepost {
namespace question_confirm_native_settle_test {

using Clock = std::chrono::system_clock;

TEST(QuestionConfirmNativeSettle, FreshnessBoundary) {
  const auto openedAt = Clock::time_point(std::chrono::milliseconds(1'000'500));  // 1000.5 s
  struct Case {
    std::optional<std::int64_t> eventTs;
    bool fresh;
  };
  // With the opening at 1000.5 s, 1000 is half a second before it and fresh, while 999 is one and
  // a half seconds before and stale. A missing timestamp is never fresh.
  const Case cases[] = {{std::nullopt, false}, {998, false}, {999, false}, {1000, true}, {1001, true}, {5000, true}};
  for (const auto& c : cases)
    EXPECT_EQ(QuestionConfirmNativeSettle::isFreshUserAnswer(c.eventTs, openedAt), c.fresh)
        << (c.eventTs ? std::to_string(*c.eventTs) : "none");

  // Exactly one second before the opening counts as fresh.
  const auto onTheSecond = Clock::time_point(std::chrono::seconds(1000));
  EXPECT_TRUE(QuestionConfirmNativeSettle::isFreshUserAnswer(999, onTheSecond));
  EXPECT_FALSE(QuestionConfirmNativeSettle::isFreshUserAnswer(998, onTheSecond));
}

TEST(QuestionConfirmNativeSettle, ShouldCancel) {
  struct Case {
    bool transcriptWaiting, hasPendingAsk, freshUserAnswer, cancel;
  };
  // All eight input combinations appear. A fresh answer always cancels; otherwise only a waiting
  // transcript with no pending ask does.
  const Case cases[] = {
      {true, true, false, false},  {true, false, false, true},  {false, false, false, false},
      {false, true, false, false}, {false, false, true, true},  {true, true, true, true},
      {false, true, true, true},   {true, false, true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QuestionConfirmNativeSettle::shouldCancel(c.transcriptWaiting, c.hasPendingAsk, c.freshUserAnswer),
              c.cancel)
        << c.transcriptWaiting << c.hasPendingAsk << c.freshUserAnswer;
}

}  // namespace question_confirm_native_settle_test
}  // namespace flarepost
