/*
 * Decides whether a hook-error alert may fire, keeping each key's last firing time in one JSON
 * file changed under its lock. shouldFireAlert builds a key from the conversation, the event and a
 * hash of the summary. Inside updateLocked it drops day-old entries, refuses while the key is
 * within cooldownSec, and otherwise records now. Any failure lets the alert fire.
 */
#include "core/detection/hook_error_alert_cooldown.h"

#include <chrono>
#include <map>
#include <string>

#include "core/detection/hook_error_alert_scheduler.h"
#include "core/foundation/paths.h"
#include "platform/hash.h"
#include "platform/json_full.h"
#include "platform/locked_update.h"
#include "platform/text.h"
#include "platform/text_budget.h"

namespace flarepost {

namespace {

using CooldownStore = std::map<std::string, double>;

// Entries are pruned at this age before the lookup, so a cooldownSec above one day acts as one
// day.
constexpr double kRetentionSec = 86400;
constexpr std::size_t kSummaryChars = 240;

// A missing or undecodable file counts as empty, which forgets every cooldown.
CooldownStore decodeStore(const std::optional<std::string>& content) {
  if (!content) return {};
  auto store = platform::json::decode<CooldownStore>(*content);
  return store ? std::move(*store) : CooldownStore{};
}

double systemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::filesystem::path HookErrorAlertScheduler::cooldownFile() {
  return Paths::root() / "hook-error-alert-cooldown.json";
}

namespace HookErrorDetector {

bool shouldFireAlert(std::optional<std::string_view> conversationId, std::string_view rawEvent,
                     std::string_view summary, double cooldownSec) {
  return shouldFireAlert(conversationId, rawEvent, summary, cooldownSec, systemNow());
}

bool shouldFireAlert(std::optional<std::string_view> conversationId, std::string_view rawEvent,
                     std::string_view summary, double cooldownSec, double now) {
  try {
    Paths::ensureDirs();
    const std::string cid = conversationId && !conversationId->empty()
                                ? platform::text::storedKey(*conversationId)
                                : std::string(HookErrorAlertScheduler::noConversationKey);
    const std::string key = cid + "|" + platform::text::storedKey(rawEvent) + "|" +
                            platform::hash::djb2Hex(platform::text::prefix(summary, kSummaryChars));
    bool fire = true;
    // A lock or write failure still lets the alert fire.
    (void)platform::files::updateLocked(
        HookErrorAlertScheduler::cooldownFile(), 0644, Paths::kSharedFileLockWait,
        [&](const std::optional<std::string>& current) -> std::optional<std::string> {
          CooldownStore store = decodeStore(current);
          std::erase_if(store, [&](const auto& entry) { return now - entry.second >= kRetentionSec; });
          // With cooldownSec 60 and a last firing at 1000, now 1030 gives 30 < 60 and the alert is
          // silenced; at 1060 it fires and 1060 is recorded.
          if (auto it = store.find(key); it != store.end() && now - it->second < cooldownSec) {
            fire = false;
            // Nothing is written, so a silenced attempt does not push the key's time forward; the
            // cooldown keeps counting from the last alert that fired.
            return std::nullopt;
          }
          store[key] = now;
          return platform::json::encode(store);
        });
    return fire;
  } catch (...) {
    return true;
  }
}

}  // namespace HookErrorDetector

}  // namespace flarepost
