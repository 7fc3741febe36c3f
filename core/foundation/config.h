#pragma once
// The settings record, kept as one JSON object in "config.json" in the data root.
// Loading never fails and never writes the file; saving writes every field
// atomically with mode 0600.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/agent_done_sound.h"
#include "core/foundation/global_rule.h"
#include "platform/json.h"

namespace flarepost {

struct Config {
  // Members default to the values of a fresh record, except the three that are made
  // up (clientName, macId, e2eRootKey), which stay empty here: see defaults() and init().
  std::optional<std::string> pairingCode;
  std::optional<std::string> address;
  std::optional<std::string> lastSeenAddress;
  std::optional<std::string> deviceName;
  std::string clientName;
  double discoverTimeoutSec = 3;
  double connectTimeoutSec = 5;
  double pingIntervalSec = 20;
  double pingTimeoutSec = 10;
  double reconnectMinSec = 1;
  double reconnectMaxSec = 30;
  bool caffeinateWhileBusy = true;
  bool awayModeEnabled = false;
  std::optional<std::string> relayURL;
  std::optional<std::string> relayToken;
  std::string macId;
  std::string e2eRootKey;
  bool agentIntegrationsDisabled = false;
  bool cursorUsageEnabled = true;  // always usageDisplayEnabled && usageShowCursor after a load
  bool usageDisplayEnabled = true;
  bool usageShowCursor = true;
  bool usageShowClaude = true;
  bool usageShowCodex = true;
  bool analyticsEnabled = false;
  bool localConfirmEnabled = true;
  bool agentHookErrorExperimentEnabled = true;
  bool stallWatchdogEnabled = false;
  double stallTimeoutSec = 180;
  bool userRuleAcknowledged = false;
  bool globalRulesEnabled = false;
  std::vector<GlobalRule> globalRules;
  bool globalRulesClaudeCode = true;
  bool globalRulesCodex = true;
  bool globalRulesCursor = false;
  bool globalRulesCursorAcknowledged = false;
  std::optional<std::string> globalRulesCursorAcknowledgedBody;
  bool globalRulesCursorFile = true;
  std::vector<std::string> builtinRulesDisabled;
  std::string appLanguage = "system";
  bool droverHookServerEnabled = false;
  bool cursorMcpEnabled = false;
  bool keldaDashboardBridgeEnabled = false;
  bool agentDoneSoundEnabled = true;
  double agentDoneSoundVolume = 1;
  std::string agentDoneSoundCursor = "gua";
  std::string agentDoneSoundClaude = "gua";
  std::string agentDoneSoundCodex = "gua";

  bool operator==(const Config&) const = default;

  // The initialiser: the given fields with a client name and root key made up where they
  // are nullopt (a present empty text is kept), a volume that is not finite set to 1 and
  // others bounded to 0..1, and sound ids that no preset has set to "gua". When the secure
  // random source fails, a root key (or random macId) that had to be made up stays empty:
  // tryLoad() and update() report that failure instead.
  static Config init(Config fields, std::optional<std::string> clientName, std::optional<std::string> e2eRootKey);
  // A fresh record: every default, macId from stableMacDeviceId(), client name and root key made up.
  static Config defaults();

  // Reads "config.json": missing gives defaults(); a file holding every required key is
  // read strictly; anything else that is a JSON object is read key by key under the
  // current or the older camelCase keys, a default for each key missing or mistyped.
  // Never fails and never writes the file. A file that exists but cannot be read
  // also gives defaults() here; use tryLoad() to tell it apart.
  static Config load();
  // Like load(), but a "config.json" that exists and cannot be read (permission, I/O
  // error) is reported instead of being taken for a missing one.
  static std::expected<Config, std::string> tryLoad();

  // Writes every field to "config.json" through a unique temporary sibling of mode 0600,
  // fsynced and renamed into place. Fails when writing or renaming fails, and refuses to
  // replace a "config.json" that exists but cannot be read. To change some fields of the
  // stored record, use update(): a load, change and save would lose other processes' changes.
  std::expected<void, std::string> save() const;
  // Load, change and save as one step under the file's lock, so that processes changing
  // different fields at once keep every change. Returns the record written; fails as
  // save() does (nothing is written then).
  static std::expected<Config, std::string> update(const std::function<void(Config&)>& change);

  // Strict reading of the whole object (every required key of its type; throws json::Error)
  // and the file form (snake_case keys, sorted, absent optionals left out).
  static Config fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;

  // $USER (else "user"), "@" and the host name.
  static std::string defaultClientName();
  // The platform UUID in lower case, else a new random upper-case UUID (empty when the
  // secure random source fails).
  static std::string stableMacDeviceId();

  bool showsUsage(std::string_view provider) const;
  void syncCursorUsageEnabled() { cursorUsageEnabled = usageDisplayEnabled && usageShowCursor; }
  std::vector<GlobalRule> enabledBuiltinRules() const;
  bool isBuiltinEnabled(std::string_view id) const;
  // Built-in rules first, then the user's.
  std::string composedGlobalRulesText() const;
  std::string composedGlobalRulesForCursorPasteText() const;

  // Global rules: composition, export and import (global_rule.cpp).
  static constexpr std::string_view cursorGlobalRulesPasteTitle = "Harrow Rules";
  static constexpr int globalRulesExportVersion = 1;

  struct GlobalRulesExport {
    struct Item {
      std::string title;
      std::string body;
      bool operator==(const Item&) const = default;
      static Item fromJson(const platform::json::Json& j);
      platform::json::Json toJson() const;
    };
    std::int64_t vireoGlobalRules = globalRulesExportVersion;
    std::vector<Item> rules;
    bool operator==(const GlobalRulesExport&) const = default;
    static GlobalRulesExport fromJson(const platform::json::Json& j);
    platform::json::Json toJson() const;
  };

  struct GlobalRulesImport {
    std::vector<GlobalRule> rules;
    int skipped = 0;
  };

  // Failures of importGlobalRules, in the domain "Vireo.Config" with code 10.
  enum class ImportError { notJson, notAnExport, noRulesList, noRandomSource };
  static constexpr std::string_view importErrorDomain = "Vireo.Config";
  static constexpr int importErrorCode = 10;
  static std::string_view describe(ImportError e);

  // Enabled rules only; pieces "## title\n\nbody" (trimmed), joined by one empty line.
  static std::string composeGlobalRules(const std::vector<GlobalRule>& rules);
  // The composed text under "## Harrow Rules", or empty.
  static std::string composeGlobalRulesForCursorPaste(const std::vector<GlobalRule>& rules);
  // The export file of the enabled rules (title and body as stored), pretty with sorted keys.
  static std::string exportGlobalRulesJSON(const std::vector<GlobalRule>& rules);
  // New rules from an export file (fresh ids, enabled, now); entries without title and body are skipped.
  static std::expected<GlobalRulesImport, ImportError> importGlobalRules(std::string_view bytes);

 private:
  // The rules of an older settings object: a list of rule objects, else one rule from the free text.
  static std::vector<GlobalRule> decodeGlobalRules(const platform::json::Json& obj);
  // The fallible forms: they fail when a value must be made up and the random source fails.
  static std::expected<Config, std::string> tryInit(Config fields, std::optional<std::string> clientName,
                                                    std::optional<std::string> e2eRootKey);
  static std::expected<Config, std::string> tryDefaults();
  static std::expected<Config, std::string> readLoose(const platform::json::Json& obj);
  static std::expected<Config, std::string> fromBytes(const std::optional<std::string>& bytes);
};

}  // namespace flarepost
