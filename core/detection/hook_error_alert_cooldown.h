#pragma once
// The cooldown that rate-limits hook-error alerts: one small JSON file in the data
// root mapping an alert key to the time it last fired, changed under the file's
// lock so that processes firing at once all keep their entries. Times are
// seconds since 1970.
#include <filesystem>
#include <optional>
#include <string_view>

namespace flarepost::HookErrorAlertScheduler {

// "hook-error-alert-cooldown.json" in the data root.
std::filesystem::path cooldownFile();

}  // namespace flarepost::HookErrorAlertScheduler

namespace flarepost::HookErrorDetector {

// True when the alert may be shown now, and then records it; false while its
// cooldown runs. The key is the conversation (or "<no-cid>") and the raw event, each as
// its budgeted stored key, and a hash of the summary's first 240 characters. Entries
// older than a day are dropped.
// A store that cannot be read or written never silences an alert.
bool shouldFireAlert(std::optional<std::string_view> conversationId, std::string_view rawEvent,
                     std::string_view summary, double cooldownSec);
// The same at a given time instead of the system clock.
bool shouldFireAlert(std::optional<std::string_view> conversationId, std::string_view rawEvent,
                     std::string_view summary, double cooldownSec, double now);

}  // namespace flarepost::HookErrorDetector
