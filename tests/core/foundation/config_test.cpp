/*
 * Checks Config loading, saving and updating against a temporary home directory. A fixed table of
 * every settings key, with non-default values in both snake_case and camelCase spelling, is turned
 * into files by fileObject and compared with the record fullRecord builds. The cases cover
 * defaults for a missing or unusable file, the strict reader, the per-key fallback reader with its
 * migrations of older keys, writing and the mode of the written file, unreadable files,
 * normalising in init, and several processes saving or updating at once. The fixture pins USER and
 * the machine-id file so that the default client name and mac id are predictable.
 */
#include "core/foundation/config.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/machine_id.h"
#include "platform/text.h"
#include "tests/support/test_support.h"
#include "platform/json_full.h"

namespace config_test {

namespace fs = std::filesystem;
namespace json = platform::json;
using flarepost::Config;
using flarepost::GlobalRule;
using json::Json;

namespace {

// Every settings key with a value that differs from its default.
struct Key {
  const char* snake;
  const char* camel;
  Json value;
};

// The 47 entries here are the full set of keys a save writes for fullRecord();
// SaveRoundTripsEveryField checks that count. Each value must differ from its default so that a
// dropped key shows up as a mismatch.
const std::vector<Key>& fullForm() {
  static const std::vector<Key> kKeys{
      {"pairing_code", "pairingCode", "123456"},
      {"address", "address", "192.168.1.5:47923"},
      {"last_seen_address", "lastSeenAddress", "10.0.0.2:47923"},
      {"device_name", "deviceName", "Pixel"},
      {"client_name", "clientName", "me@mac"},
      {"discover_timeout_sec", "discoverTimeoutSec", 4},
      {"connect_timeout_sec", "connectTimeoutSec", 6.5},
      {"ping_interval_sec", "pingIntervalSec", 21},
      {"ping_timeout_sec", "pingTimeoutSec", 11},
      {"reconnect_min_sec", "reconnectMinSec", 2},
      {"reconnect_max_sec", "reconnectMaxSec", 31},
      {"caffeinate_while_busy", "caffeinateWhileBusy", false},
      {"away_mode_enabled", "awayModeEnabled", true},
      {"relay_url", "relayURL", "wss://relay.example/v1/ws"},
      {"relay_token", "relayToken", "tok"},
      {"mac_id", "macId", "MAC-1"},
      {"e2e_root_key", "e2eRootKey", "a2V5"},
      {"agent_integrations_disabled", "agentIntegrationsDisabled", true},
      {"cursor_usage_enabled", "cursorUsageEnabled", true},
      {"usage_display_enabled", "usageDisplayEnabled", true},
      {"usage_show_cursor", "usageShowCursor", false},
      {"usage_show_claude", "usageShowClaude", false},
      {"usage_show_codex", "usageShowCodex", false},
      {"analytics_enabled", "analyticsEnabled", true},
      {"local_confirm_enabled", "localConfirmEnabled", false},
      {"agent_hook_error_experiment_enabled", "agentHookErrorExperimentEnabled", false},
      {"stall_watchdog_enabled", "stallWatchdogEnabled", true},
      {"stall_timeout_sec", "stallTimeoutSec", 240},
      {"user_rule_acknowledged", "userRuleAcknowledged", true},
      {"global_rules_enabled", "globalRulesEnabled", true},
      {"global_rules", "globalRules",
       Json::parse(R"([{"id":"r1","title":"T","body":"B","enabled":false,"sync_to_cloud":false,
                        "updated_at":100.5,"cloud_synced_at":200}])")},
      {"global_rules_claude_code", "globalRulesClaudeCode", false},
      {"global_rules_codex", "globalRulesCodex", false},
      {"global_rules_cursor", "globalRulesCursor", true},
      {"global_rules_cursor_acknowledged", "globalRulesCursorAcknowledged", true},
      {"global_rules_cursor_acknowledged_body", "globalRulesCursorAcknowledgedBody", "acked"},
      {"global_rules_cursor_file", "globalRulesCursorFile", false},
      {"builtin_rules_disabled", "builtinRulesDisabled", Json::array({"structured-questions"})},
      {"app_language", "appLanguage", "zh-Hans"},
      {"drover_hook_server_enabled", "droverHookServerEnabled", true},
      {"cursor_mcp_enabled", "cursorMcpEnabled", true},
      {"kelda_dashboard_bridge_enabled", "keldaDashboardBridgeEnabled", true},
      {"agent_done_sound_enabled", "agentDoneSoundEnabled", false},
      {"agent_done_sound_volume", "agentDoneSoundVolume", 0.5},
      {"agent_done_sound_cursor", "agentDoneSoundCursor", "glass"},
      {"agent_done_sound_claude", "agentDoneSoundClaude", "ping"},
      {"agent_done_sound_codex", "agentDoneSoundCodex", "sosumi"},
  };
  return kKeys;
}

// The record that fullForm() describes, as a load returns it.
Config fullRecord() {
  Config c;
  c.pairingCode = "123456";
  c.address = "192.168.1.5:47923";
  c.lastSeenAddress = "10.0.0.2:47923";
  c.deviceName = "Pixel";
  c.clientName = "me@mac";
  c.discoverTimeoutSec = 4;
  c.connectTimeoutSec = 6.5;
  c.pingIntervalSec = 21;
  c.pingTimeoutSec = 11;
  c.reconnectMinSec = 2;
  c.reconnectMaxSec = 31;
  c.caffeinateWhileBusy = false;
  c.awayModeEnabled = true;
  c.relayURL = "wss://relay.example/v1/ws";
  c.relayToken = "tok";
  c.macId = "MAC-1";
  c.e2eRootKey = "a2V5";
  c.agentIntegrationsDisabled = true;
  c.cursorUsageEnabled = false;  // derived: display on, Cursor meter off
  c.usageDisplayEnabled = true;
  c.usageShowCursor = false;
  c.usageShowClaude = false;
  c.usageShowCodex = false;
  c.analyticsEnabled = true;
  c.localConfirmEnabled = false;
  c.agentHookErrorExperimentEnabled = false;
  c.stallWatchdogEnabled = true;
  c.stallTimeoutSec = 240;
  c.userRuleAcknowledged = true;
  c.globalRulesEnabled = true;
  c.globalRules = {GlobalRule{"r1", "T", "B", false, false, 100.5, 200}};
  c.globalRulesClaudeCode = false;
  c.globalRulesCodex = false;
  c.globalRulesCursor = true;
  c.globalRulesCursorAcknowledged = true;
  c.globalRulesCursorAcknowledgedBody = "acked";
  c.globalRulesCursorFile = false;
  c.builtinRulesDisabled = {"structured-questions"};
  c.appLanguage = "zh-Hans";
  c.droverHookServerEnabled = true;
  c.cursorMcpEnabled = true;
  c.keldaDashboardBridgeEnabled = true;
  c.agentDoneSoundEnabled = false;
  c.agentDoneSoundVolume = 0.5;
  c.agentDoneSoundCursor = "glass";
  c.agentDoneSoundClaude = "ping";
  c.agentDoneSoundCodex = "sosumi";
  return c;
}

enum class Form { current, camel };

// Builds a config object from the table in one spelling, leaving out every key named in `without`
// and then applying `with`.
Json fileObject(Form form, std::initializer_list<const char*> without = {},
                std::initializer_list<std::pair<const char*, Json>> with = {}) {
  Json j = Json::object();
  for (const Key& k : fullForm()) {
    bool skip = false;
    // A name in `without` matches either spelling, so one list serves both forms.
    for (const char* w : without) skip = skip || std::string_view(w) == k.snake || std::string_view(w) == k.camel;
    if (skip) continue;
    Json value = k.value;
    // In camelCase form the rule objects also use camelCase field names, as older files did.
    if (form == Form::camel && std::string_view(k.snake) == "global_rules") {
      value = Json::parse(R"([{"id":"r1","title":"T","body":"B","enabled":false,"syncToCloud":false,
                               "updatedAt":100.5,"cloudSyncedAt":200}])");
    }
    j[form == Form::current ? k.snake : k.camel] = value;
  }
  // `with` entries use the key exactly as given and are applied last, so they can replace a table
  // value with a wrong type, or add a key in the other spelling.
  for (const auto& [key, value] : with) j[key] = value;
  return j;
}

// Accepts standard base64 of 32 bytes: 44 characters, exactly one '=' pad at the end (the check on
// s[42] rejects a second one), and 43 characters from the base64 alphabet.
bool isBase64Key(const std::string& s) {
  if (s.size() != 44 || s.back() != '=' || s[42] == '=') return false;
  for (std::size_t i = 0; i < 43; ++i) {
    char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

class ConfigTest : public ::testing::Test {
 protected:
  // USER is set to "tester", so the default client name becomes "tester@<host>". The machine-id
  // file is written before any load, so the default mac id comes from it.
  ConfigTest() : user_("USER", "tester") {
    machineId_ = ids_.write("machine-id", "5f3a0c2e9b7d4e1f8a6b2c4d0e8f1a3b\n");
    platform::machine::setMachineIdPath(machineId_);
    // The expected mac id is the lower-case form of the UUID the platform code derives from that
    // file.
    platformId_ = platform::text::lower(*platform::machine::platformUuidFromMachineIdFile(machineId_));
  }
  // Restores the default machine-id path so later tests do not read this fixture's file.
  ~ConfigTest() override { platform::machine::setMachineIdPath({}); }

  fs::path configPath() const { return home_.dataRoot() / "config.json"; }
  // The path is relative to the temporary home and must name the same file as configPath().
  void writeConfig(std::string_view text) const { home_.write(".harrow/config.json", text); }
  void writeConfigJson(const Json& j) const { writeConfig(json::pretty(j)); }

  // Loads and checks that the load left the file exactly as it was.
  Config loadUnchanged() const {
    // Reads the raw bytes before loading, so any rewrite by the load, even a reformat, fails the
    // check.
    auto before = platform::files::read(configPath());
    Config c = Config::load();
    EXPECT_EQ(platform::files::read(configPath()), before);
    return c;
  }

  testsupport::TempHome home_;
  testsupport::TempDir ids_;
  testsupport::ScopedEnv user_;
  fs::path machineId_;
  std::string platformId_;
};

}  // namespace

TEST_F(ConfigTest, MissingFileGivesDefaultsAndCreatesNothing) {
  Config a = Config::load();
  Config b = Config::load();
  // Loading with no file writes nothing, not even the data directory.
  EXPECT_FALSE(fs::exists(home_.dataRoot()));

  Config expected;  // the table's defaults
  expected.clientName = "tester@" + platform::machine::hostName();
  expected.macId = platformId_;
  // The root key is random on every load, so it is copied from the result before comparing the
  // rest.
  expected.e2eRootKey = a.e2eRootKey;
  EXPECT_EQ(a, expected);
  EXPECT_EQ(a.discoverTimeoutSec, 3);
  EXPECT_EQ(a.connectTimeoutSec, 5);
  EXPECT_EQ(a.pingIntervalSec, 20);
  EXPECT_EQ(a.pingTimeoutSec, 10);
  EXPECT_EQ(a.reconnectMinSec, 1);
  EXPECT_EQ(a.reconnectMaxSec, 30);
  EXPECT_EQ(a.stallTimeoutSec, 180);
  EXPECT_EQ(a.agentDoneSoundVolume, 1);
  EXPECT_EQ(a.agentDoneSoundCursor, "gua");
  EXPECT_EQ(a.appLanguage, "system");
  EXPECT_TRUE(isBase64Key(a.e2eRootKey)) << a.e2eRootKey;
  // Two loads without a saved file make up different root keys but derive the same mac id from the
  // machine-id file.
  EXPECT_NE(a.e2eRootKey, b.e2eRootKey);
  EXPECT_EQ(a.macId, b.macId);
  EXPECT_EQ(a.macId.size(), 36u);
}

TEST_F(ConfigTest, WithoutPlatformIdTheMacIdIsRandom) {
  // With no readable machine-id file, each call makes a new random upper-case id of 36 characters.
  platform::machine::setMachineIdPath(ids_ / "absent");
  std::string a = Config::stableMacDeviceId();
  std::string b = Config::stableMacDeviceId();
  EXPECT_NE(a, b);
  EXPECT_EQ(a, platform::text::upper(a));
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(Config::stableMacDeviceId().find_first_of("abcdef"), std::string::npos);
}

TEST_F(ConfigTest, LoadTable) {
  Config defaults;
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Config&)> check;
  };
  auto isDefaults = [&](const Config& c) {
    Config d = Config::defaults();
    d.e2eRootKey = c.e2eRootKey;
    EXPECT_EQ(c, d);
    EXPECT_TRUE(isBase64Key(c.e2eRootKey));
  };
  Config full = fullRecord();
  // Non-object or malformed JSON, and nesting deeper than the parser accepts, make the whole file
  // count as absent, so even the valid "app_language" next to the deep array is lost. The
  // 129-level case is the outer object plus 128 arrays.
  const Case cases[] = {
      {"empty file", "", isDefaults},
      {"JSON array", "[]", isDefaults},
      {"JSON text", "\"config\"", isDefaults},
      {"not JSON", "{\"pairing_code\": ", isDefaults},
      {"nested 129 deep", "{\"app_language\":\"en\",\"x\":" + std::string(128, '[') + std::string(128, ']') + "}",
       isDefaults},
      {"nested 100,000 deep", "{\"app_language\":\"en\",\"x\":" + std::string(100'000, '[') +
       std::string(100'000, ']') + "}", isDefaults},
      {"full current form", json::pretty(fileObject(Form::current)), [&](const Config& c) { EXPECT_EQ(c, full); }},
      {"full camelCase form", json::pretty(fileObject(Form::camel)), [&](const Config& c) { EXPECT_EQ(c, full); }},
      {"current form without app_language", json::pretty(fileObject(Form::current, {"app_language"})),
       [&](const Config& c) {
         // A file without "app_language" goes through the per-key reader, which keeps every
         // present value and defaults only the missing key.
         Config e = full;
         e.appLanguage = "system";
         EXPECT_EQ(c, e);
       }},
      {"a rule with a wrong type",
       json::pretty(fileObject(Form::current, {}, {{"global_rules", Json::parse(R"([{"id":"r1","title":"T",
           "body":"B","enabled":"no","sync_to_cloud":false,"updated_at":100.5,"cloud_synced_at":200},
           {"title":"dropped"}])")}})),
       [&](const Config& c) {
         // A type error inside the rules sends the file through the per-key reader. The rule
         // without a body is dropped, which leaves one rule.
         Config e = full;
         e.globalRules[0].enabled = true;  // the loose reader defaults the mistyped switch
         EXPECT_EQ(c, e);
       }},
      {"wrong-typed keys fall back one by one",
       json::pretty(fileObject(Form::current, {},
                               {{"discover_timeout_sec", "4"},
                                {"caffeinate_while_busy", 0},
                                {"builtin_rules_disabled", Json::array({"a", 1})},
                                {"device_name", nullptr},
                                {"app_language", Json::array()}})),
       [&](const Config& c) {
         Config e = full;
         // Each mistyped key falls back on its own. The string "4" is not taken as a number, 0 is
         // not taken as a bool, a list with one non-string drops the whole list, and null leaves
         // the optional empty.
         e.discoverTimeoutSec = 3;
         e.caffeinateWhileBusy = true;
         e.builtinRulesDisabled = {};
         e.deviceName = std::nullopt;
         e.appLanguage = "system";
         EXPECT_EQ(c, e);
       }},
      {"volume above one", json::pretty(fileObject(Form::current, {}, {{"agent_done_sound_volume", 1.5}})),
       [&](const Config& c) { EXPECT_EQ(c.agentDoneSoundVolume, 1); }},
      {"volume below zero", json::pretty(fileObject(Form::current, {}, {{"agent_done_sound_volume", -0.2}})),
       [&](const Config& c) { EXPECT_EQ(c.agentDoneSoundVolume, 0); }},
      {"volume out of range in an older file",
       json::pretty(fileObject(Form::camel, {"appLanguage"}, {{"agentDoneSoundVolume", 7}})),
       [&](const Config& c) { EXPECT_EQ(c.agentDoneSoundVolume, 1); }},
      {"unknown sounds", json::pretty(fileObject(Form::current, {}, {{"agent_done_sound_claude", "Glass"},
                                                                     {"agent_done_sound_codex", ""}})),
       [&](const Config& c) {
         // An unknown or empty sound id becomes "gua" while the valid "glass" next to it is kept.
         EXPECT_EQ(c.agentDoneSoundCursor, "glass");
         EXPECT_EQ(c.agentDoneSoundClaude, "gua");
         EXPECT_EQ(c.agentDoneSoundCodex, "gua");
       }},
      {"older glass without a volume key",
       json::pretty(fileObject(Form::camel, {"agentDoneSoundVolume", "appLanguage"})),
       [&](const Config& c) {
         // In an older file with no volume key, a "glass" choice is migrated to "gua" while other
         // sounds stay. A null volume key blocks that migration, as the next case shows.
         EXPECT_EQ(c.agentDoneSoundCursor, "gua");
         EXPECT_EQ(c.agentDoneSoundClaude, "ping");
         EXPECT_EQ(c.agentDoneSoundVolume, 1);
       }},
      {"older glass with a null volume key",
       json::pretty(fileObject(Form::camel, {"appLanguage"}, {{"agentDoneSoundVolume", nullptr}})),
       [&](const Config& c) {
         EXPECT_EQ(c.agentDoneSoundCursor, "glass");
         EXPECT_EQ(c.agentDoneSoundVolume, 1);
       }},
      {"older usage switch only",
       R"({"cursor_usage_enabled": false, "usage_show_cursor": true})",
       [&](const Config& c) {
         // With only the old switch set to false, the usage display is off, and showsUsage then
         // answers false for any provider.
         EXPECT_FALSE(c.usageDisplayEnabled);
         EXPECT_FALSE(c.cursorUsageEnabled);
         EXPECT_FALSE(c.showsUsage("claude"));
       }},
      {"current form with a stale cursor usage switch",
       json::pretty(fileObject(Form::current, {}, {{"usage_show_cursor", false}, {"cursor_usage_enabled", true}})),
       [&](const Config& c) { EXPECT_FALSE(c.cursorUsageEnabled); }},
      {"older project sync switch", R"({"global_rules_cursor_project_sync": false})",
       [&](const Config& c) { EXPECT_FALSE(c.globalRulesCursorFile); }},
      {"older camelCase project sync switch", R"({"globalRulesCursorProjectSync": false})",
       [&](const Config& c) { EXPECT_FALSE(c.globalRulesCursorFile); }},
      {"mac id of spaces", R"({"mac_id": "  \t "})", [&](const Config& c) { EXPECT_EQ(c.macId, platformId_); }},
      {"mac id with spaces around", R"({"macId": "  Mixed-Case-ID \n"})",
       [&](const Config& c) { EXPECT_EQ(c.macId, "Mixed-Case-ID"); }},
      {"snake key hides camel key", R"({"pairing_code": 123456, "pairingCode": "654321", "deviceName": "Phone"})",
       [&](const Config& c) {
         // The present snake_case key wins even with a wrong type, so the valid camelCase pairing
         // code is ignored. deviceName has no snake_case spelling here and is read.
         EXPECT_FALSE(c.pairingCode);
         EXPECT_EQ(c.deviceName, "Phone");
       }},
      {"older rules as free text", R"({"global_rules": "not a list", "global_rules_text": "\n   First line\nmore"})",
       [&](const Config& c) {
         // When the rule list is not a list, the older free text becomes one rule: the title is
         // the first non-blank line trimmed, and the body is the whole text trimmed.
         ASSERT_EQ(c.globalRules.size(), 1u);
         EXPECT_EQ(c.globalRules[0].title, "First line");
         EXPECT_EQ(c.globalRules[0].body, "First line\nmore");
       }},
      {"older camelCase rules text", R"({"globalRulesText": "Only line"})",
       [&](const Config& c) {
         ASSERT_EQ(c.globalRules.size(), 1u);
         EXPECT_EQ(c.globalRules[0].title, "Only line");
       }},
      {"older rules text of spaces", R"({"global_rules_text": " \n\t "})",
       [&](const Config& c) { EXPECT_TRUE(c.globalRules.empty()); }},
      {"older rule without a body", R"({"global_rules": [{"title": "t"}], "global_rules_text": "ignored"})",
       [&](const Config& c) { EXPECT_TRUE(c.globalRules.empty()); }},
      {"older camelCase rule list", R"({"globalRules": [{"title": "t", "body": "b", "syncToCloud": false}]})",
       [&](const Config& c) {
         ASSERT_EQ(c.globalRules.size(), 1u);
         EXPECT_EQ(c.globalRules[0].body, "b");
         EXPECT_FALSE(c.globalRules[0].syncToCloud);
       }},
      {"older file keeps an empty client name but makes up a missing root key", R"({"clientName": ""})",
       [&](const Config& c) {
         // An empty client name from a file is kept, but a missing root key is generated.
         EXPECT_EQ(c.clientName, "");
         EXPECT_TRUE(isBase64Key(c.e2eRootKey));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.text);
    c.check(loadUnchanged());
    // No load leaves a temporary file next to the config, whichever reader ran.
    EXPECT_FALSE(fs::exists(home_.dataRoot() / "config.json.tmp"));
  }
}

TEST_F(ConfigTest, StrictReadingKeepsStoredValues) {
  // Strictly read files are not migrated: empty identifiers stay empty and "glass" stays.
  writeConfigJson(fileObject(Form::current, {}, {{"mac_id", ""}, {"e2e_root_key", ""}, {"client_name", ""}}));
  Config c = loadUnchanged();
  EXPECT_EQ(c.macId, "");
  EXPECT_EQ(c.e2eRootKey, "");
  EXPECT_EQ(c.clientName, "");
  EXPECT_EQ(c.agentDoneSoundCursor, "glass");
  // The camelCase form is read strictly too.
  writeConfigJson(fileObject(Form::camel, {}, {{"macId", ""}}));
  EXPECT_EQ(loadUnchanged().macId, "");
  // A strict read does not create the layout; a fallback read does.
  EXPECT_FALSE(fs::exists(home_.dataRoot() / "run"));
  // Leaving out "app_language" forces the fallback reader, which creates the "run" and "logs"
  // folders; the strict read above did not.
  writeConfigJson(fileObject(Form::current, {"app_language"}));
  loadUnchanged();
  EXPECT_TRUE(fs::is_directory(home_.dataRoot() / "run"));
  EXPECT_TRUE(fs::is_directory(home_.dataRoot() / "logs"));
}

TEST_F(ConfigTest, RuleWithoutIdGetsAFreshIdUntilSaved) {
  writeConfigJson(fileObject(Form::current, {}, {{"global_rules", Json::parse(R"([{"body":"b"}])")}}));
  // Without a stored id, each load makes up a new one. Saving writes it, and after that every load
  // agrees.
  std::string first = loadUnchanged().globalRules.at(0).id;
  std::string second = loadUnchanged().globalRules.at(0).id;
  EXPECT_NE(first, second);
  ASSERT_TRUE(Config::load().save());
  EXPECT_EQ(Config::load().globalRules.at(0).id, Config::load().globalRules.at(0).id);
}

TEST_F(ConfigTest, SaveRoundTripsEveryField) {
  Config c = fullRecord();
  // The second rule has a title with spaces, a body ending in a newline and no cloud time, to
  // check that text is stored verbatim and the optional is omitted.
  c.globalRules.push_back(GlobalRule{"r2", " spaced ", "line\n", true, true, 1.25, std::nullopt});
  c.agentDoneSoundVolume = 0.35;
  ASSERT_TRUE(c.save());
  EXPECT_EQ(Config::load(), c);

  std::string text = testsupport::readFile(configPath());
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  // The written object holds the same 47 keys as the table, with snake_case names inside rules too
  // and no null anywhere.
  EXPECT_EQ(parsed->size(), 47u);
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_NE(text.find("\"relay_url\": \"wss://relay.example/v1/ws\""), std::string::npos);
  EXPECT_NE(text.find("\"sync_to_cloud\""), std::string::npos);
  EXPECT_EQ(text.find("syncToCloud"), std::string::npos);
  // Keys sorted, also inside rules; the second rule has no cloud time.
  EXPECT_LT(text.find("\"address\""), text.find("\"agent_done_sound_claude\""));
  EXPECT_LT(text.find("\"body\""), text.find("\"cloud_synced_at\""));
  EXPECT_EQ((*parsed)["global_rules"][1].count("cloud_synced_at"), 0u);
  EXPECT_NO_THROW(Config::fromJson(*parsed));

  // Absent optionals write no key at all.
  Config bare = Config::defaults();
  ASSERT_TRUE(bare.save());
  auto bareJson = json::parse(testsupport::readFile(configPath()));
  // Defaults omit the 7 optional keys listed below, which leaves 40.
  EXPECT_EQ(bareJson->size(), 40u);
  for (const char* key : {"pairing_code", "address", "last_seen_address", "device_name", "relay_url", "relay_token",
                          "global_rules_cursor_acknowledged_body"}) {
    EXPECT_EQ(bareJson->count(key), 0u) << key;
  }
  EXPECT_EQ(Config::load(), bare);
}

TEST_F(ConfigTest, SaveRestrictsTheFileToItsOwner) {
  writeConfig("{}");
  ::chmod(configPath().c_str(), 0644);
  ASSERT_TRUE(Config::load().save());
  struct stat st {};
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  // Save sets mode 0600 even over a file that was 0644, and leaves no temporary file behind.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const auto& e : fs::directory_iterator(home_.dataRoot())) {
    EXPECT_FALSE(platform::text::contains(e.path().filename().string(), ".tmp")) << e.path();
  }
}

TEST_F(ConfigTest, AnUnreadableFileIsNotTakenForAMissingOne) {
  // A folder in the file's place cannot be read, not even by root.
  fs::create_directories(configPath() / "inner");
  // tryLoad reports the failure and names the file, unlike load, which falls back to defaults.
  auto r = Config::tryLoad();
  ASSERT_FALSE(r);
  EXPECT_TRUE(platform::text::contains(r.error(), "config.json"));
  Config fallback = Config::load();
  EXPECT_EQ(fallback.appLanguage, "system");
  // Saving defaults over a path that could not be read fails and leaves the directory in place.
  EXPECT_FALSE(fallback.save());
  EXPECT_TRUE(fs::is_directory(configPath()));

  // The root user can read a file of mode 0, so this part only runs for other users.
  if (::geteuid() != 0) {
    fs::remove_all(configPath());
    fullRecord().save().value();
    ::chmod(configPath().c_str(), 0);
    EXPECT_FALSE(Config::tryLoad());
    // A file that exists but cannot be read is not overwritten; after the mode is restored, the
    // earlier full record is still there.
    auto saved = Config::load().save();
    ASSERT_FALSE(saved);
    ::chmod(configPath().c_str(), 0600);
    EXPECT_EQ(Config::load(), fullRecord());
  }
}

TEST_F(ConfigTest, InitialiserNormalises) {
  Config fields;
  fields.macId = "m";
  fields.agentDoneSoundVolume = std::nan("");
  fields.agentDoneSoundCursor = "nope";
  fields.agentDoneSoundCodex = "frog";
  fields.cursorUsageEnabled = true;
  fields.usageShowCursor = false;
  fields.discoverTimeoutSec = -5;
  Config c = Config::init(fields, std::nullopt, std::string());
  EXPECT_EQ(c.agentDoneSoundVolume, 1);
  EXPECT_EQ(c.agentDoneSoundCursor, "gua");
  EXPECT_EQ(c.agentDoneSoundCodex, "frog");
  EXPECT_EQ(c.clientName, "tester@" + platform::machine::hostName());
  EXPECT_EQ(c.e2eRootKey, "");
  EXPECT_TRUE(c.cursorUsageEnabled);  // stored as given until synced
  // init clamps volume and sound ids but leaves timeouts as given, even negative ones.
  EXPECT_EQ(c.discoverTimeoutSec, -5);
  // syncCursorUsageEnabled recomputes the derived switch from usageShowCursor.
  c.syncCursorUsageEnabled();
  EXPECT_FALSE(c.cursorUsageEnabled);

  fields.agentDoneSoundVolume = -3;
  EXPECT_EQ(Config::init(fields, "n", std::nullopt).agentDoneSoundVolume, 0);
  EXPECT_TRUE(isBase64Key(Config::init(fields, "n", std::nullopt).e2eRootKey));
}

TEST_F(ConfigTest, DefaultClientNameWithoutUser) {
  testsupport::ScopedEnv noUser("USER", std::nullopt);
  // With USER unset, the default client name uses "user" before the host name.
  EXPECT_EQ(Config::defaultClientName(), "user@" + platform::machine::hostName());
}

TEST_F(ConfigTest, ShowsUsageTable) {
  Config c;
  c.usageShowCursor = true;
  c.usageShowClaude = false;
  c.usageShowCodex = true;
  // Provider names match regardless of case, and "claude" and "claude-code" both follow
  // usageShowClaude. Unknown providers are never shown.
  EXPECT_TRUE(c.showsUsage("Cursor"));
  EXPECT_FALSE(c.showsUsage("CLAUDE-CODE"));
  EXPECT_FALSE(c.showsUsage("claude"));
  EXPECT_TRUE(c.showsUsage("codex"));
  EXPECT_FALSE(c.showsUsage("gemini"));
  c.usageShowClaude = true;
  EXPECT_TRUE(c.showsUsage("Claude-Code"));
  c.usageDisplayEnabled = false;
  // Turning the display off hides every provider whatever its own switch says.
  for (const char* p : {"cursor", "claude", "claude-code", "codex", "other"}) EXPECT_FALSE(c.showsUsage(p)) << p;
}

TEST_F(ConfigTest, ParallelSaversNeverLoseTheFile) {
  Config seed = Config::defaults();
  // The seed key starts with "key-", so any complete file a child reads passes the prefix check
  // below.
  seed.e2eRootKey = "key-seed";
  ASSERT_TRUE(seed.save());

  constexpr int kProcesses = 8;
  constexpr int kCycles = 50;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child loads, changes and saves 50 times. Status 2 means it read a missing or torn file,
    // and status 1 means a save failed.
    if (pid == 0) {
      int status = 0;
      for (int j = 0; j < kCycles && status == 0; ++j) {
        auto loaded = Config::tryLoad();
        // A torn or missing file would give a made-up root key here.
        if (!loaded || !loaded->e2eRootKey.starts_with("key-")) status = 2;
        Config c = loaded ? *loaded : Config::defaults();
        c.e2eRootKey = "key-" + std::to_string(i) + "-" + std::to_string(j);
        // Distinct six-digit codes per process and cycle: i = 3, j = 7 gives 103007.
        c.pairingCode = std::to_string(100000 + i * 1000 + j);
        if (!c.save()) status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  auto parsed = json::parse(testsupport::readFile(configPath()));
  ASSERT_TRUE(parsed);
  Config final = Config::fromJson(*parsed);
  // The globally last save is some process's last one.
  std::set<std::string> lastKeys;
  for (int i = 0; i < kProcesses; ++i) lastKeys.insert("key-" + std::to_string(i) + "-" + std::to_string(kCycles - 1));
  // Whatever order the saves ran in, the final file must hold some child's key from cycle 49,
  // which shows no stale or mixed write was left last.
  EXPECT_TRUE(lastKeys.contains(final.e2eRootKey)) << final.e2eRootKey;
  // Concurrent saves leave no temporary file behind either.
  for (const auto& e : fs::directory_iterator(home_.dataRoot())) {
    EXPECT_FALSE(platform::text::contains(e.path().filename().string(), ".tmp")) << e.path();
  }
}

// Processes changing the settings at once through update(): every change survives.
TEST_F(ConfigTest, ParallelUpdatersKeepEveryChange) {
  constexpr int kProcesses = 8;
  constexpr int kChanges = 5;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      for (int j = 0; j < kChanges && status == 0; ++j) {
        // update applies each change to the stored state, so changes from different processes add
        // up instead of overwriting each other.
        auto done = Config::update([&](Config& c) {
          c.builtinRulesDisabled.push_back("p" + std::to_string(i) + "-" + std::to_string(j));
        });
        if (!done) status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto loaded = Config::tryLoad();
  ASSERT_TRUE(loaded);
  std::set<std::string> ids(loaded->builtinRulesDisabled.begin(), loaded->builtinRulesDisabled.end());
  // All 8 × 5 = 40 distinct entries must be present; a lost read-modify-write would leave fewer.
  EXPECT_EQ(loaded->builtinRulesDisabled.size(), static_cast<std::size_t>(kProcesses * kChanges));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProcesses * kChanges));
  // Values made up on the first load are stored once and kept by every later change.
  auto again = Config::update([](Config&) {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->e2eRootKey, loaded->e2eRootKey);
  EXPECT_EQ(again->clientName, loaded->clientName);
}
}  // namespace config_test
