#include "core/detection/hook_error_alert_scheduler.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "core/detection/hook_error_detector.h"
#include "core/foundation/paths.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/text.h"
#include "platform/json_full.h"

namespace flarepost {

namespace json = platform::json;
namespace text = platform::text;

namespace {

using PendingStore = std::map<std::string, HookErrorAlertScheduler::PendingAlert>;
using CooldownStore = std::map<std::string, double>;

constexpr double kCooldownRetentionSec = 86400;
constexpr std::size_t kCooldownSummaryChars = 240;

PendingStore loadPending() {
  auto content = platform::files::read(HookErrorAlertScheduler::pendingFile());
  if (!content) return {};
  auto store = json::decode<PendingStore>(*content);
  return store ? std::move(*store) : PendingStore{};
}

void savePending(const PendingStore& store) {
  try {
    (void)platform::files::writeAtomic(HookErrorAlertScheduler::pendingFile(), json::encode(store));
  } catch (...) {
  }
}

CooldownStore loadCooldown() {
  auto content = platform::files::read(HookErrorAlertScheduler::cooldownFile());
  if (!content) return {};
  auto store = json::decode<CooldownStore>(*content);
  return store ? std::move(*store) : CooldownStore{};
}

std::string keyOf(std::optional<std::string_view> conversationId) {
  if (!conversationId || conversationId->empty()) return std::string(HookErrorAlertScheduler::noConversationKey);
  return std::string(*conversationId);
}

double systemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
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
std::filesystem::path cooldownFile() { return Paths::root() / "hook-error-alert-cooldown.json"; }

void schedule(std::optional<std::string_view> conversationId, std::string_view rawEvent, std::string_view source,
              std::string_view summary, std::string_view title, std::string_view detail,
              const WireSource& wireSource, double now) {
  try {
    std::string key = keyOf(conversationId);
    Paths::ensureDirs();
    PendingStore store = loadPending();
    // A new failure restarts the conversation's delay.
    store[key] = PendingAlert{key,
                              std::string(rawEvent),
                              std::string(source),
                              std::string(summary),
                              std::string(title),
                              std::string(detail),
                              now + deferSec,
                              wireSource};
    savePending(store);
  } catch (...) {
  }
}

void noteRecoveryIfSucceeded(std::string_view rawEvent, std::string_view normalized, const Json& json,
                             std::optional<std::string_view> conversationId) {
  if (!conversationId || conversationId->empty()) return;
  // A failed event is never a recovery.
  if (HookErrorDetector::failureSummary(rawEvent, normalized, json)) return;
  if (countsAsSuccessfulRecovery(rawEvent, normalized)) noteRecovery(*conversationId);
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
    PendingStore store = loadPending();
    if (store.erase(std::string(conversationId)) > 0) savePending(store);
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
    PendingStore store = loadPending();
    for (const auto& [key, alert] : store) {
      if (alert.fireAt <= now) due.push_back(alert);
    }
    if (due.empty()) return due;
    std::stable_sort(due.begin(), due.end(),
                     [](const PendingAlert& a, const PendingAlert& b) { return a.fireAt < b.fireAt; });
    for (const auto& alert : due) store.erase(alert.conversationId);
    savePending(store);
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
      savePending({});
      return 0;
    }
    return static_cast<int>(loadPending().size());
  } catch (...) {
    return 0;
  }
}

}  // namespace HookErrorAlertScheduler

namespace HookErrorDetector {

bool shouldFireAlert(std::optional<std::string_view> conversationId, std::string_view rawEvent,
                     std::string_view summary, double cooldownSec) {
  return shouldFireAlert(conversationId, rawEvent, summary, cooldownSec, systemNow());
}

bool shouldFireAlert(std::optional<std::string_view> conversationId, std::string_view rawEvent,
                     std::string_view summary, double cooldownSec, double now) {
  try {
    Paths::ensureDirs();
    std::string key = keyOf(conversationId) + "|" + std::string(rawEvent) + "|" +
                      platform::hash::djb2Hex(text::prefix(summary, kCooldownSummaryChars));
    CooldownStore store = loadCooldown();
    std::erase_if(store, [&](const auto& entry) { return now - entry.second >= kCooldownRetentionSec; });
    if (auto it = store.find(key); it != store.end() && now - it->second < cooldownSec) return false;
    store[key] = now;
    try {
      (void)platform::files::writeAtomic(HookErrorAlertScheduler::cooldownFile(), json::encode(store));
    } catch (...) {
    }
    return true;
  } catch (...) {
    return true;
  }
}

}  // namespace HookErrorDetector

}  // namespace flarepost
