#include "core/detection/hook_error_alert_scheduler.h"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "core/detection/hook_error_detector.h"
#include "core/foundation/paths.h"
#include "platform/files.h"
#include "platform/locked_update.h"
#include "platform/text.h"
#include "platform/text_budget.h"
#include "platform/json_full.h"

namespace flarepost {

namespace json = platform::json;
namespace text = platform::text;

namespace {

using PendingStore = std::map<std::string, HookErrorAlertScheduler::PendingAlert>;

// A missing or undecodable store counts as empty.
PendingStore decodePending(const std::optional<std::string>& content) {
  if (!content) return {};
  auto store = json::decode<PendingStore>(*content);
  return store ? std::move(*store) : PendingStore{};
}

PendingStore loadPending() { return decodePending(platform::files::read(HookErrorAlertScheduler::pendingFile())); }

// Runs change on the pending store under its lock; the store is written only when
// change returns true. Failures are swallowed: the previous file stays.
void updatePending(const std::function<bool(PendingStore&)>& change) {
  (void)platform::files::updateLocked(HookErrorAlertScheduler::pendingFile(), 0644, Paths::kSharedFileLockWait,
                                      [&](const std::optional<std::string>& current) -> std::optional<std::string> {
                                        PendingStore store = decodePending(current);
                                        if (!change(store)) return std::nullopt;
                                        return json::encode(store);
                                      });
}

// Every text comes from a hook payload: each is kept within a byte budget, so that one
// huge payload cannot bloat the store that every hook process reads and rewrites.
constexpr std::size_t kIdBytes = text::kStoredKeyBytes;
constexpr std::size_t kTextBytes = 8192;

std::string keyOf(std::optional<std::string_view> conversationId) {
  if (!conversationId || conversationId->empty()) return std::string(HookErrorAlertScheduler::noConversationKey);
  // Two long ids that start alike keep two alerts: one's recovery never clears the other's.
  return text::storedKey(*conversationId, kIdBytes);
}

WireSource bounded(WireSource source) {
  for (std::optional<std::string>* field :
       {&source.conversationId, &source.project, &source.topic, &source.cwd, &source.host, &source.cursorSurface,
        &source.surfaceId, &source.workspaceId, &source.socketPath, &source.tty}) {
    if (*field && (*field)->size() > kTextBytes) *field = text::cutBytes(**field, kTextBytes);
  }
  return source;
}

}  // namespace

namespace HookErrorAlertScheduler {

PendingAlert PendingAlert::fromJson(const Json& j) {
  return PendingAlert{
      json::req<std::string>(j, "conversationId"), json::req<std::string>(j, "rawEvent"),
      json::req<std::string>(j, "source"),         json::req<std::string>(j, "summary"),
      json::req<std::string>(j, "title"),          json::req<std::string>(j, "detail"),
      json::req<double>(j, "fireAt"),              json::req<WireSource>(j, "wireSource"),
  };
}

Json PendingAlert::toJson() const {
  Json j = Json::object();
  json::put(j, "conversationId", conversationId);
  json::put(j, "rawEvent", rawEvent);
  json::put(j, "source", source);
  json::put(j, "summary", summary);
  json::put(j, "title", title);
  json::put(j, "detail", detail);
  json::put(j, "fireAt", fireAt);
  json::put(j, "wireSource", wireSource);
  return j;
}

std::filesystem::path pendingFile() { return Paths::root() / "pending-hook-error-alerts.json"; }

void schedule(std::optional<std::string_view> conversationId, std::string_view rawEvent, std::string_view source,
              std::string_view summary, std::string_view title, std::string_view detail,
              const WireSource& wireSource, double now, double deferSec) {
  try {
    std::string key = keyOf(conversationId);
    Paths::ensureDirs();
    PendingAlert alert{key,
                       text::cutBytes(rawEvent, kIdBytes),
                       text::cutBytes(source, kIdBytes),
                       text::cutBytes(summary, kTextBytes),
                       text::cutBytes(title, kTextBytes),
                       text::cutBytes(detail, kTextBytes),
                       now + deferSec,
                       bounded(wireSource)};
    updatePending([&](PendingStore& store) {
      // A new failure restarts the conversation's delay.
      store[key] = alert;
      return true;
    });
  } catch (...) {
  }
}

void noteRecoveryIfSucceeded(std::string_view rawEvent, std::string_view normalized, const Json& json,
                             std::optional<std::string_view> conversationId) {
  if (!conversationId || conversationId->empty()) return;
  if (!countsAsSuccessfulRecovery(rawEvent, normalized)) return;
  // With no alert pending there is nothing to clear, and the failure test, which may read
  // the transcript, is not needed.
  try {
    if (!platform::files::exists(HookErrorAlertScheduler::pendingFile())) return;
  } catch (...) {
    return;
  }
  // A failed event is never a recovery.
  if (HookErrorDetector::failureSummary(rawEvent, normalized, json)) return;
  noteRecovery(*conversationId);
}

bool countsAsSuccessfulRecovery(std::string_view rawEvent, std::string_view normalized) {
  try {
    std::string event = text::lower(rawEvent);
    return event == "aftershellexecution" || event == "aftermcpexecution" || event == "stop" ||
           event == "stopfailure" || normalized == "PostToolUse" || normalized == "SubagentStop" ||
           normalized == "Stop";
  } catch (...) {
    return false;
  }
}

void noteRecovery(std::string_view conversationId) {
  if (conversationId.empty()) return;
  try {
    // Nothing pending, nothing to remove: no lock file is made or taken on every event.
    if (!platform::files::exists(HookErrorAlertScheduler::pendingFile())) return;
    // The file is rewritten only when an alert was removed.
    updatePending([&](PendingStore& store) { return store.erase(keyOf(conversationId)) > 0; });
  } catch (...) {
  }
}

bool shouldDeferFailureAlert(std::string_view rawEvent, std::string_view normalized) {
  try {
    std::string event = text::lower(rawEvent);
    return event == "stop" || event == "stopfailure" || normalized == "StopFailure";
  } catch (...) {
    return false;
  }
}

std::vector<PendingAlert> flushDue(double now, const std::function<void(const PendingAlert&)>& handler) {
  std::vector<PendingAlert> due;
  try {
    // Never creates the store or its lock when there is nothing to collect.
    if (!platform::files::exists(pendingFile())) return due;
    updatePending([&](PendingStore& store) {
      due.clear();
      for (const auto& [key, alert] : store) {
        if (alert.fireAt <= now) due.push_back(alert);
      }
      for (const auto& alert : due) store.erase(alert.conversationId);
      return !due.empty();
    });
    std::stable_sort(due.begin(), due.end(),
                     [](const PendingAlert& a, const PendingAlert& b) { return a.fireAt < b.fireAt; });
  } catch (...) {
    return {};
  }
  if (handler) {
    for (const auto& alert : due) {
      try {
        handler(alert);
      } catch (...) {
        // Delivery is at most once; one failing alert does not hold back the others.
      }
    }
  }
  return due;
}

int pendingCount(bool forTesting) {
  try {
    if (forTesting) {
      updatePending([](PendingStore& store) {
        store.clear();
        return true;
      });
      return 0;
    }
    return static_cast<int>(loadPending().size());
  } catch (...) {
    return 0;
  }
}

}  // namespace HookErrorAlertScheduler

}  // namespace flarepost
