#pragma once
// Hook-error alerts held back for a short delay, so that a failure the agent or
// the user recovers from at once never reaches the phone, and the cooldown that
// rate-limits the alerts that do.
//
// Hook processes schedule and cancel; the resident application collects what is
// due. The only link between them is two small JSON files in the data root, each
// read whole, changed and replaced atomically under the file's lock, so processes
// acting at once all keep their changes. Nothing throws and file failures are
// swallowed. Times are seconds since 1970.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/detection/hook_error_alert_cooldown.h"
#include "core/phonelink/wire_records.h"
#include "platform/json.h"

namespace flarepost::HookErrorAlertScheduler {

using Json = platform::json::Json;

// Delay between scheduling an alert and the time it becomes due. The host may
// pass another; hook processes always use this one.
inline constexpr double kDefaultDeferSec = 15.0;

// The store key of an alert whose event carried no conversation id.
inline constexpr std::string_view noConversationKey = "<no-cid>";

struct PendingAlert {
  std::string conversationId;  // equal to the alert's key in the store
  std::string rawEvent;
  std::string source;
  std::string summary;
  std::string title;
  std::string detail;
  double fireAt = 0;
  WireSource wireSource;

  bool operator==(const PendingAlert&) const = default;
  // Every field is required.
  static PendingAlert fromJson(const Json& j);
  Json toJson() const;
};

// "pending-hook-error-alerts.json" in the data root.
std::filesystem::path pendingFile();

// Stores the alert, due deferSec after now, replacing the conversation's pending one.
void schedule(std::optional<std::string_view> conversationId, std::string_view rawEvent, std::string_view source,
              std::string_view summary, std::string_view title, std::string_view detail,
              const WireSource& wireSource, double now, double deferSec = kDefaultDeferSec);

// Removes the conversation's pending alert when this event is a successful one
// (a recovery kind for which the detector finds no failure).
void noteRecoveryIfSucceeded(std::string_view rawEvent, std::string_view normalized, const Json& json,
                             std::optional<std::string_view> conversationId);
bool countsAsSuccessfulRecovery(std::string_view rawEvent, std::string_view normalized);
void noteRecovery(std::string_view conversationId);
// True for the events whose failures are deferred: stops and failed stops.
bool shouldDeferFailureAlert(std::string_view rawEvent, std::string_view normalized);

// Removes the alerts due at now (fireAt <= now), then hands them to handler oldest
// first and returns them. At most once: an alert the handler fails to show is gone.
std::vector<PendingAlert> flushDue(double now, const std::function<void(const PendingAlert&)>& handler);

// With false the number of pending alerts; with true the store is emptied and 0 returned.
int pendingCount(bool forTesting);

}  // namespace flarepost::HookErrorAlertScheduler
