/*
 * Two rules that decide whether an open question confirmation is withdrawn because the agent's own
 * window already answered it.
 */
#include "core/foundation/question_confirm_native_settle.h"

namespace flarepost {

bool QuestionConfirmNativeSettle::isFreshUserAnswer(std::optional<std::int64_t> eventTs,
                                                    std::chrono::system_clock::time_point confirmOpenedAt) {
  if (!eventTs) return false;
  const double opened = std::chrono::duration<double>(confirmOpenedAt.time_since_epoch()).count();
  // A one-second allowance absorbs whole-second event times. If the confirmation opened at 100.4
  // s, an event at 100 counts as fresh and one at 99 does not.
  return static_cast<double>(*eventTs) >= opened - 1.0;
}

bool QuestionConfirmNativeSettle::shouldCancel(bool transcriptWaiting, bool hasPendingAsk, bool freshUserAnswer) {
  if (freshUserAnswer) return true;
  // Without a fresh answer, only a waiting transcript with no pending question cancels.
  return transcriptWaiting && !hasPendingAsk;
}

}  // namespace flarepost
