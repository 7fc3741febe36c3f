// An assistant message read for a question that offers the user a choice.
#include "core/detection/multi_choice_prompt_detector.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_support.h"

namespace detector = flarepost::MultiChoicePromptDetector;

// Runs the detector and each of its helpers on the same message; only the match snippet and the
// cleaned display question have their length checked, and every other call passes as long as it
// returns without an abort or sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message = fuzz_support::text(data, size);
  if (auto match = detector::detect(message)) {
    // Whatever the message's length, a match keeps its snippet to at most 600 as
    // platform::text::length counts it.
    FUZZ_CHECK(platform::text::length(match->snippet) <= 600);
  }
  (void)detector::extractOptionLabels(message);
  (void)detector::numberedOptionLabels(message, 80);
  (void)detector::letteredOptionLabels(message, 80);
  (void)detector::isIntentClarificationLeak(message);
  (void)detector::suppressInformationalSimulation(message);
  (void)detector::isVerificationInstructionMenu(message);
  (void)detector::isAgreementOrStatusSummary(message);
  (void)detector::allowsMultipleSelection(message);
  (void)detector::textByStrippingAgentRecap(message);
  // The limit passed in, 120, bounds the cleaned question under the same length measure.
  FUZZ_CHECK(platform::text::length(detector::cleanProseQuestionForDisplay(message, 120)) <= 120);
  return 0;
}
