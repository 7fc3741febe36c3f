// A hook event payload read for a failure to alert on.
#include "platform/json_full.h"
#include "core/detection/hook_error_detector.h"
#include "tests/fuzz/fuzz_support.h"

namespace detector = flarepost::HookErrorDetector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::text(data, size);
  auto payload = platform::json::parse(input);
  // Input that does not parse is still checked, as a JSON null.
  const platform::json::Json json = payload ? *payload : platform::json::Json(nullptr);
  // When no hook_event_name string can be read, the raw event is taken as Stop.
  const std::string event = platform::json::getString(json, "hook_event_name").value_or("Stop");
  // Every normalized kind is paired with the same raw event, so mismatched pairs are exercised
  // too, such as raw Stop with Notification.
  for (std::string_view normalized : {"Stop", "PostToolUse", "Notification", "SessionEnd"}) {
    if (auto summary = detector::failureSummary(event, normalized, json)) {
      (void)detector::userFacingTitle("claude", event, *summary);
      (void)detector::userFacingDetail(*summary, json);
    }
  }
  (void)detector::isBenignCancellation(input);
  (void)detector::isUserAbort(input);
  (void)detector::isUsageLimitMessage(input);
  return 0;
}
