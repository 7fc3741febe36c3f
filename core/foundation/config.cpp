/*
 * Loads, saves and updates the persisted configuration through one field table that pairs each
 * Config member with its snake_case file key and an older camelCase key. fromJson and toJson walk
 * that table strictly. When strict reading throws, readLoose takes each value only when its JSON
 * type fits, keeps the default otherwise, and then applies migrations for renamed or newer
 * settings. Records made by tryInit get a client name and an end-to-end root key, and every load
 * path bounds the sound volume and replaces unknown sound presets with the default. save replaces
 * the file with the whole record, while update reads, changes and writes under the file lock.
 */
#include "core/foundation/config.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "core/foundation/paths.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/regular_file.h"
#include "platform/locked_update.h"
#include "platform/machine_id.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/json_full.h"

namespace flarepost {

namespace json = platform::json;
using json::Json;

namespace {

using Member = std::variant<std::optional<std::string> Config::*, std::string Config::*, double Config::*,
                            bool Config::*, std::vector<std::string> Config::*, std::vector<GlobalRule> Config::*>;

// std::visit dispatches on the member pointer's type, so each Config member listed here must have
// one of the Member variant's types.
struct Field {
  const char* key;   // the key in config.json
  const char* name;  // the field's own name, the key of older camelCase files
  Member member;
};

// Every stored field, in record order.
const std::vector<Field>& fields() {
  // A Config member missing from this table is neither read by fromJson/readLoose nor written by
  // toJson, so it is not persisted.
  static const std::vector<Field> kFields{
      {"pairing_code", "pairingCode", &Config::pairingCode},
      {"address", "address", &Config::address},
      {"last_seen_address", "lastSeenAddress", &Config::lastSeenAddress},
      {"device_name", "deviceName", &Config::deviceName},
      {"client_name", "clientName", &Config::clientName},
      {"discover_timeout_sec", "discoverTimeoutSec", &Config::discoverTimeoutSec},
      {"connect_timeout_sec", "connectTimeoutSec", &Config::connectTimeoutSec},
      {"ping_interval_sec", "pingIntervalSec", &Config::pingIntervalSec},
      {"ping_timeout_sec", "pingTimeoutSec", &Config::pingTimeoutSec},
      {"reconnect_min_sec", "reconnectMinSec", &Config::reconnectMinSec},
      {"reconnect_max_sec", "reconnectMaxSec", &Config::reconnectMaxSec},
      {"caffeinate_while_busy", "caffeinateWhileBusy", &Config::caffeinateWhileBusy},
      {"away_mode_enabled", "awayModeEnabled", &Config::awayModeEnabled},
      {"relay_url", "relayURL", &Config::relayURL},
      {"relay_token", "relayToken", &Config::relayToken},
      {"mac_id", "macId", &Config::macId},
      {"e2e_root_key", "e2eRootKey", &Config::e2eRootKey},
      {"agent_integrations_disabled", "agentIntegrationsDisabled", &Config::agentIntegrationsDisabled},
      {"cursor_usage_enabled", "cursorUsageEnabled", &Config::cursorUsageEnabled},
      {"usage_display_enabled", "usageDisplayEnabled", &Config::usageDisplayEnabled},
      {"usage_show_cursor", "usageShowCursor", &Config::usageShowCursor},
      {"usage_show_claude", "usageShowClaude", &Config::usageShowClaude},
      {"usage_show_codex", "usageShowCodex", &Config::usageShowCodex},
      {"analytics_enabled", "analyticsEnabled", &Config::analyticsEnabled},
      {"local_confirm_enabled", "localConfirmEnabled", &Config::localConfirmEnabled},
      {"agent_hook_error_experiment_enabled", "agentHookErrorExperimentEnabled",
       &Config::agentHookErrorExperimentEnabled},
      {"stall_watchdog_enabled", "stallWatchdogEnabled", &Config::stallWatchdogEnabled},
      {"stall_timeout_sec", "stallTimeoutSec", &Config::stallTimeoutSec},
      {"user_rule_acknowledged", "userRuleAcknowledged", &Config::userRuleAcknowledged},
      {"global_rules_enabled", "globalRulesEnabled", &Config::globalRulesEnabled},
      {"global_rules", "globalRules", &Config::globalRules},
      {"global_rules_claude_code", "globalRulesClaudeCode", &Config::globalRulesClaudeCode},
      {"global_rules_codex", "globalRulesCodex", &Config::globalRulesCodex},
      {"global_rules_cursor", "globalRulesCursor", &Config::globalRulesCursor},
      {"global_rules_cursor_acknowledged", "globalRulesCursorAcknowledged", &Config::globalRulesCursorAcknowledged},
      {"global_rules_cursor_acknowledged_body", "globalRulesCursorAcknowledgedBody",
       &Config::globalRulesCursorAcknowledgedBody},
      {"global_rules_cursor_file", "globalRulesCursorFile", &Config::globalRulesCursorFile},
      {"builtin_rules_disabled", "builtinRulesDisabled", &Config::builtinRulesDisabled},
      {"app_language", "appLanguage", &Config::appLanguage},
      {"drover_hook_server_enabled", "droverHookServerEnabled", &Config::droverHookServerEnabled},
      {"cursor_mcp_enabled", "cursorMcpEnabled", &Config::cursorMcpEnabled},
      {"kelda_dashboard_bridge_enabled", "keldaDashboardBridgeEnabled", &Config::keldaDashboardBridgeEnabled},
      {"agent_done_sound_enabled", "agentDoneSoundEnabled", &Config::agentDoneSoundEnabled},
      {"agent_done_sound_volume", "agentDoneSoundVolume", &Config::agentDoneSoundVolume},
      {"agent_done_sound_cursor", "agentDoneSoundCursor", &Config::agentDoneSoundCursor},
      {"agent_done_sound_claude", "agentDoneSoundClaude", &Config::agentDoneSoundClaude},
      {"agent_done_sound_codex", "agentDoneSoundCodex", &Config::agentDoneSoundCodex},
  };
  return kFields;
}

// The value under the file key, else (only when that key is absent) under the field's name.
const Json* lookup(const Json& obj, const char* key, const char* name) {
  // The file key wins even when its value is null. With {"pairing_code": null, "pairingCode":
  // "x"}, the null is used.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  return nullptr;
}

// A value of the wrong type reads as absent, just like a missing key.
std::optional<std::string> looseText(const Json& obj, const char* key, const char* name) {
  const Json* v = lookup(obj, key, name);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<bool> looseSwitch(const Json& obj, const char* key, const char* name) {
  const Json* v = lookup(obj, key, name);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

// Same bounds as AgentDoneSound::resolvedVolume: not finite gives 1, otherwise clamped to 0..1.
double boundedVolume(double v) {
  if (!std::isfinite(v)) return 1;
  if (v < 0) return 0;
  if (v > 1) return 1;
  return v;
}

// Lower-case text of IOKit's platform UUID (or the Linux stand-in), trimmed; none when empty.
std::optional<std::string> ioPlatformUUID() {
  auto uuid = platform::machine::platformUuid();
  if (!uuid) return std::nullopt;
  std::string s = platform::text::trim(*uuid);
  if (s.empty()) return std::nullopt;
  return platform::text::lower(s);
}

// Files written before the volume setting existed move from the old "glass" choice to "gua".
std::string migrateAgentDonePreset(const std::optional<std::string>& raw, bool hasVolumeKey) {
  // An unknown or absent id becomes "gua" first. Then "glass" becomes "gua" only when the file has
  // no volume key: {"agent_done_sound_cursor":"glass"} alone gives "gua", and with a volume key it
  // stays "glass".
  std::string id = raw && AgentDoneSound::preset(*raw) ? *raw : std::string(AgentDoneSound::defaultPresetId);
  if (!hasVolumeKey && id == "glass") return std::string(AgentDoneSound::defaultPresetId);
  return id;
}

// Error text returned by tryInit, tryDefaults and readLoose when no random key or device id could
// be made.
constexpr std::string_view kNoRandom = "secure random source failed";

// Standard Base64 of 32 secure random bytes (44 characters). A guessable end-to-end key
// would be worse than none, so there is no fallback.
std::optional<std::string> newRootKey() {
  auto bytes = platform::crypto::randomBytes(32);
  if (!bytes) return std::nullopt;
  return platform::crypto::base64Encode(*bytes);
}

}  // namespace

std::expected<Config, std::string> Config::tryInit(Config c, std::optional<std::string> clientName,
                                                   std::optional<std::string> e2eRootKey) {
  c.clientName = clientName ? std::move(*clientName) : defaultClientName();
  // A provided key is kept as given, even empty; only an absent one is generated, and only that
  // case can fail.
  if (e2eRootKey) {
    c.e2eRootKey = std::move(*e2eRootKey);
  } else if (auto key = newRootKey()) {
    c.e2eRootKey = std::move(*key);
  } else {
    return std::unexpected(std::string(kNoRandom));
  }
  // Bounds the volume and resets unknown preset ids, so every record from tryInit has valid sound
  // settings.
  c.agentDoneSoundVolume = boundedVolume(c.agentDoneSoundVolume);
  for (std::string* id : {&c.agentDoneSoundCursor, &c.agentDoneSoundClaude, &c.agentDoneSoundCodex}) {
    if (!AgentDoneSound::preset(*id)) *id = std::string(AgentDoneSound::defaultPresetId);
  }
  return c;
}

Config Config::init(Config c, std::optional<std::string> clientName, std::optional<std::string> e2eRootKey) {
  // When random bytes fail, the key becomes an empty string rather than absent, so tryInit cannot
  // fail and the dereference below is always on a value.
  if (!e2eRootKey) e2eRootKey = newRootKey().value_or("");
  return *tryInit(std::move(c), std::move(clientName), std::move(e2eRootKey));
}

std::expected<Config, std::string> Config::tryDefaults() {
  Config c;
  c.macId = stableMacDeviceId();
  // Empty only when both the platform UUID and a random UUID are unavailable.
  if (c.macId.empty()) return std::unexpected(std::string(kNoRandom));
  return tryInit(std::move(c), std::nullopt, std::nullopt);
}

// Never fails, but when randomness is unavailable the result can hold an empty macId and an empty
// root key.
Config Config::defaults() {
  Config c;
  c.macId = stableMacDeviceId();
  return init(std::move(c), std::nullopt, std::nullopt);
}

std::string Config::defaultClientName() {
  // A missing USER variable gives "user@" followed by the host name.
  const char* user = std::getenv("USER");
  std::string name = user ? std::string(user) : std::string("user");
  return name + "@" + platform::machine::hostName();
}

std::string Config::stableMacDeviceId() {
  if (auto id = ioPlatformUUID()) return *id;
  return platform::random::uuid().value_or("");
}

// An absent or null key gives nullopt for optional members. For required members it fails the
// whole record through json::fail, which fromBytes catches before falling back to readLoose.
Config Config::fromJson(const Json& j) {
  if (!j.is_object()) json::fail("config", "expected an object");
  Config c;
  for (const Field& f : fields()) {
    const Json* v = lookup(j, f.key, f.name);
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(c.*member)>;
          if constexpr (json::IsOptional<T>::value) {
            c.*member = (!v || v->is_null()) ? T{} : T{json::as<typename T::value_type>(*v, f.key)};
          } else {
            if (!v || v->is_null()) json::fail(f.key, "missing");
            c.*member = json::as<T>(*v, f.key);
          }
        },
        f.member);
  }
  return c;
}

Json Config::toJson() const {
  Json j = Json::object();
  for (const Field& f : fields()) {
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(this->*member)>;
          // Rules are written through GlobalRule::toSettingsJson; every other member goes through
          // json::put under its snake_case key.
          if constexpr (std::is_same_v<T, std::vector<GlobalRule>>) {
            Json rules = Json::array();
            for (const GlobalRule& r : this->*member) rules.push_back(r.toSettingsJson());
            j[f.key] = std::move(rules);
          } else {
            json::put(j, f.key, this->*member);
          }
        },
        f.member);
  }
  return j;
}

// Starts from a default Config and overwrites a field only when the stored value has the right
// JSON type. A string list is taken only when every element is text, and a mixed list keeps the
// default.
std::expected<Config, std::string> Config::readLoose(const Json& obj) {
  Config c;
  std::optional<std::string> clientName;
  std::optional<std::string> rootKey;
  std::optional<std::string> macId;
  for (const Field& f : fields()) {
    const Json* v = lookup(obj, f.key, f.name);
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(c.*member)>;
          if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if (v && v->is_string()) c.*member = v->get<std::string>();
          } else if constexpr (std::is_same_v<T, std::string>) {
            if (v && v->is_string()) c.*member = v->get<std::string>();
          } else if constexpr (std::is_same_v<T, double>) {
            if (v && v->is_number()) c.*member = v->get<double>();
          } else if constexpr (std::is_same_v<T, bool>) {
            if (v && v->is_boolean()) c.*member = v->get<bool>();
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            if (v && v->is_array()) {
              bool allText = true;
              for (const Json& e : *v) allText = allText && e.is_string();
              if (allText) c.*member = v->get<std::vector<std::string>>();
            }
          }
          // The rules have a reader of their own (below).
        },
        f.member);
  }
  // Read again here because tryInit overwrites clientName and e2eRootKey; passing the file's
  // values keeps them, and absent values get a default name and a fresh key.
  clientName = looseText(obj, "client_name", "clientName");
  rootKey = looseText(obj, "e2e_root_key", "e2eRootKey");
  macId = looseText(obj, "mac_id", "macId");

  std::string trimmedMac = macId ? platform::text::trim(*macId) : std::string();
  // A blank or whitespace-only stored id is replaced by a freshly derived one.
  c.macId = trimmedMac.empty() ? stableMacDeviceId() : trimmedMac;
  if (c.macId.empty()) return std::unexpected(std::string(kNoRandom));

  // Files without usage_display_enabled take the older cursor_usage_enabled switch, else true;
  // either way this overrides what the loop stored.
  if (auto shown = looseSwitch(obj, "usage_display_enabled", "usageDisplayEnabled")) {
    c.usageDisplayEnabled = *shown;
  } else {
    c.usageDisplayEnabled = looseSwitch(obj, "cursor_usage_enabled", "cursorUsageEnabled").value_or(true);
  }
  // Likewise, an absent global_rules_cursor_file falls back to the older project-sync switch, else
  // true.
  if (auto file = looseSwitch(obj, "global_rules_cursor_file", "globalRulesCursorFile")) {
    c.globalRulesCursorFile = *file;
  } else {
    c.globalRulesCursorFile =
        looseSwitch(obj, "global_rules_cursor_project_sync", "globalRulesCursorProjectSync").value_or(true);
  }
  c.globalRules = decodeGlobalRules(obj);

  // Counts the key as present whatever its value, null included, so only files that never had the
  // key get the "glass" migration.
  bool hasVolumeKey = lookup(obj, "agent_done_sound_volume", "agentDoneSoundVolume") != nullptr;
  c.agentDoneSoundCursor =
      migrateAgentDonePreset(looseText(obj, "agent_done_sound_cursor", "agentDoneSoundCursor"), hasVolumeKey);
  c.agentDoneSoundClaude =
      migrateAgentDonePreset(looseText(obj, "agent_done_sound_claude", "agentDoneSoundClaude"), hasVolumeKey);
  c.agentDoneSoundCodex =
      migrateAgentDonePreset(looseText(obj, "agent_done_sound_codex", "agentDoneSoundCodex"), hasVolumeKey);

  auto made = tryInit(std::move(c), std::move(clientName), std::move(rootKey));
  // Runs only on success, after tryInit, so it sees the final values.
  if (made) made->syncCursorUsageEnabled();
  return made;
}

// The record a file's bytes give (nullopt: no file), by the rules of load().
std::expected<Config, std::string> Config::fromBytes(const std::optional<std::string>& bytes) {
  // No file at all gives a fresh default record.
  if (!bytes) return tryDefaults();
  auto parsed = json::parse(*bytes);
  if (parsed) {
    try {
      Config c = fromJson(*parsed);
      // The strict path bounds volume and presets like tryInit but keeps the stored client name
      // and root key untouched.
      c.agentDoneSoundVolume = boundedVolume(c.agentDoneSoundVolume);
      for (std::string* id : {&c.agentDoneSoundCursor, &c.agentDoneSoundClaude, &c.agentDoneSoundCodex}) {
        *id = AgentDoneSound::resolvedPresetId(*id);
      }
      c.syncCursorUsageEnabled();
      return c;
    } catch (const std::exception&) {
      // Read again key by key below.
    }
  }
  Paths::ensureDirs();
  // Bytes that are not JSON, or JSON that is not an object, give defaults, and nothing from the
  // file survives.
  if (!parsed || !parsed->is_object()) return tryDefaults();
  return readLoose(*parsed);
}

std::expected<Config, std::string> Config::tryLoad() {
  const std::filesystem::path path = Paths::configFile();
  auto bytes = platform::files::readOrErrno(path);
  if (!bytes) {
    // A missing file or a non-directory along the path means first run; any other read error is
    // reported with the path.
    if (bytes.error() == ENOENT || bytes.error() == ENOTDIR) return tryDefaults();
    return std::unexpected(path.string() + ": " + platform::files::readErrorText(bytes.error()));
  }
  return fromBytes(*bytes);
}

// Never fails: any error or exception gives defaults(), whose macId and root key may be empty if
// randomness failed.
Config Config::load() {
  try {
    auto c = tryLoad();
    if (c) return std::move(*c);
  } catch (const std::exception&) {
  }
  return defaults();
}

std::expected<void, std::string> Config::save() const {
  try {
    Paths::ensureDirs();
    const std::filesystem::path path = Paths::configFile();
    // A file that exists but cannot be read may hold the only copy of the keys: never
    // replace it with a record that could only be made up from defaults.
    if (auto current = platform::files::readOrErrno(path);
        !current && current.error() != ENOENT && current.error() != ENOTDIR) {
      return std::unexpected(path.string() + " exists but cannot be read: " + platform::files::readErrorText(current.error()));
    }
    // A whole record replaces the file whatever it held, so it needs no lock: the lock
    // serves update(), whose change must apply to the bytes it read.
    return platform::files::writeAtomic(path, json::pretty(toJson()) + "\n", 0600);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Config, std::string> Config::update(const std::function<void(Config&)>& change) {
  try {
    Paths::ensureDirs();
    const std::filesystem::path path = Paths::configFile();
    Config result;
    std::string madeUpFailure;
    // Under the file's lock, so a process saving at the same moment cannot undo this change.
    // A file that exists but cannot be read may hold the only copy of the keys: the
    // helper refuses to replace it rather than write a record made up from defaults.
    auto done = platform::files::updateLocked(
        path, 0600, Paths::kSharedFileLockWait,
        [&](const std::optional<std::string>& current) -> std::optional<std::string> {
          // A loading failure is kept in madeUpFailure and the callback returns nullopt, so no
          // made-up record is handed back for writing.
          auto loaded = fromBytes(current);
          if (!loaded) {
            madeUpFailure = loaded.error();
            return std::nullopt;
          }
          result = std::move(*loaded);
          // The change applies to the very record then serialized, so the returned Config matches
          // what was written.
          change(result);
          return json::pretty(result.toJson()) + "\n";
        });
    if (!done) {
      if (done.error().kind == platform::files::LockedUpdateFailure::readFailed)
        return std::unexpected(path.string() + " exists but cannot be read: " + done.error().message);
      return std::unexpected(done.error().message);
    }
    // A loading failure inside the callback is reported here, after the helper itself succeeded.
    if (!madeUpFailure.empty()) return std::unexpected(madeUpFailure);
    return result;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// usageDisplayEnabled is the master switch. "claude-code" is an alias for "claude", and any other
// provider gives false.
bool Config::showsUsage(std::string_view provider) const {
  if (!usageDisplayEnabled) return false;
  std::string p = platform::text::lower(provider);
  if (p == "cursor") return usageShowCursor;
  if (p == "claude" || p == "claude-code") return usageShowClaude;
  if (p == "codex") return usageShowCodex;
  return false;
}

std::vector<GlobalRule> Config::enabledBuiltinRules() const {
  std::vector<GlobalRule> out;
  for (const BuiltinRule& b : BuiltinRules::catalog()) {
    if (!isBuiltinEnabled(b.id)) continue;
    GlobalRule r;
    r.id = b.id;
    r.title = b.title;
    r.body = b.body;
    // Stamped with the current time at each call, so two calls can give rules that differ only in
    // updatedAt.
    r.updatedAt = currentTimeSeconds();
    out.push_back(std::move(r));
  }
  return out;
}

// Exact, case-sensitive match against the disabled list; an id not listed counts as enabled.
bool Config::isBuiltinEnabled(std::string_view id) const {
  for (const std::string& d : builtinRulesDisabled) {
    if (d == id) return false;
  }
  return true;
}

std::string Config::composedGlobalRulesText() const {
  // Built-in rules come first, then the user's rules in stored order.
  std::vector<GlobalRule> all = enabledBuiltinRules();
  all.insert(all.end(), globalRules.begin(), globalRules.end());
  return composeGlobalRules(all);
}

std::string Config::composedGlobalRulesForCursorPasteText() const {
  std::vector<GlobalRule> all = enabledBuiltinRules();
  all.insert(all.end(), globalRules.begin(), globalRules.end());
  return composeGlobalRulesForCursorPaste(all);
}

}  // namespace flarepost
