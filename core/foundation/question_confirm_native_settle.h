#pragma once
// When an open question confirmation is withdrawn because the agent's own
// window already got the answer.
#include <chrono>
#include <cstdint>
#include <optional>

namespace flarepost {

struct QuestionConfirmNativeSettle {
  // True when the answer event (whole seconds since 1970) is no older than one second
  // before the confirmation opened; false without an event time.
  static bool isFreshUserAnswer(std::optional<std::int64_t> eventTs,
                                std::chrono::system_clock::time_point confirmOpenedAt);
  static bool shouldCancel(bool transcriptWaiting, bool hasPendingAsk, bool freshUserAnswer);
};

}  // namespace flarepost
