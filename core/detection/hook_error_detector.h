#pragma once
// Failures that agents report only implicitly through their hooks and
// transcripts: failed tool calls, API errors, turns that ended with an error,
// and API requests that the agent is still retrying. Each is turned into a
// one-line summary, an alert title and a detail text for the phone.
//
// Stateless: every operation is a function of its arguments and the newest
// lines of the transcript (read through the shared tail cache). Nothing throws;
// unreadable transcripts and values of an unexpected JSON kind count as absent.
// Lengths and cuts count user-perceived characters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/usage_snapshots.h"
#include "platform/json.h"

namespace flarepost::HookErrorDetector {

using Json = platform::json::Json;

// An API request the agent is still retrying.
struct ApiRetryStatus {
  std::int64_t attempt = 0;
  std::int64_t maxAttempts = 0;
  std::string summary;
  bool operator==(const ApiRetryStatus&) const = default;
};

// Share of the Cursor spending limit below which a usage-limit alert is dropped.
inline constexpr double usageLimitHeadroomThreshold = 0.9;

// The failure that one hook event reports, or nullopt. rawEvent is the event name as
// the agent sent it, normalized the hook bridge's canonical name, json the payload.
std::optional<std::string> failureSummary(std::string_view rawEvent, std::string_view normalized, const Json& json);

// "<agent> · <kind of failure>".
std::string userFacingTitle(std::string_view source, std::string_view rawEvent, std::string_view summary);
// Readable lines of the summary or the payload; the summary itself (cut to 400) when neither gives any.
std::string userFacingDetail(std::string_view summary, const Json& json);

// Phrase tests on the lower-cased text; an absent text gives false.
bool isBenignCancellation(std::optional<std::string_view> text);
bool isUserAbort(std::optional<std::string_view> text);
bool isUsageLimitMessage(std::optional<std::string_view> text);
// True when a usage-limit alert is contradicted by a fresh usage snapshot below the threshold.
bool shouldSuppressUsageLimitAlert(std::optional<std::string_view> message,
                                   const std::optional<CursorUsageSnapshot>& usage, double headroomThreshold);

// The terminal API failure in the newest 60 lines, unless something newer recovered from it.
std::optional<std::string> confirmedTranscriptFailure(const std::optional<std::string>& path);
// The API retry in progress (attempt >= minAttempt) in the newest 80 lines.
std::optional<ApiRetryStatus> confirmedTranscriptApiRetry(const std::optional<std::string>& path,
                                                          std::int64_t minAttempt);

// The alert cooldown lives with the deferred-alert store (hook_error_alert_scheduler.h).

// The scans behind the transcript checks, on lines already read (oldest first).
namespace internal {
std::optional<std::string> currentTerminalApiFailure(const std::vector<std::string>& lines);
std::optional<std::string> transcriptTailFailure(const std::vector<std::string>& lines);
std::optional<ApiRetryStatus> currentTranscriptApiRetry(const std::vector<std::string>& lines,
                                                        std::int64_t minAttempt);
}  // namespace internal

}  // namespace flarepost::HookErrorDetector
