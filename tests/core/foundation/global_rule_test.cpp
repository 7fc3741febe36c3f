#include "core/foundation/global_rule.h"

#include <gtest/gtest.h>

#include <set>

#include "core/foundation/config.h"
#include "platform/hash.h"
#include "platform/text.h"
#include "platform/json_full.h"

namespace global_rule_test {

namespace json = platform::json;
using flarepost::BuiltinRules;
using flarepost::Config;
using flarepost::GlobalRule;

namespace {

GlobalRule rule(std::string title, std::string body, bool enabled = true) {
  GlobalRule r;
  r.id = "id-" + title;
  r.title = std::move(title);
  r.body = std::move(body);
  r.enabled = enabled;
  r.updatedAt = 1000;
  return r;
}

bool looksLikeUpperUuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

TEST(BuiltinRules, CatalogHoldsTheStructuredQuestionsRuleVerbatim) {
  const auto& catalog = BuiltinRules::catalog();
  ASSERT_EQ(catalog.size(), 1u);
  const auto& b = catalog[0];
  EXPECT_EQ(b.id, "structured-questions");
  EXPECT_EQ(b.title, "Structured questions");
  EXPECT_TRUE(b.defaultEnabled);
  EXPECT_EQ(platform::hash::sha256Hex(b.body), "564387588b1c3f48f4bc7e427705750670e4f7fa60657069c0b3d28d2ed20ac9");
  EXPECT_EQ(platform::text::length(b.body), 2577u);
  EXPECT_EQ(platform::text::split(b.body, '\n').size(), 13u);
  EXPECT_NE(b.body.back(), '\n');
  EXPECT_TRUE(platform::text::startsWith(b.body, "当你需要用户做选择"));
  EXPECT_TRUE(platform::text::endsWith(b.body, "discards anything above it."));
}

TEST(GlobalRules, ComposeTable) {
  struct Case {
    const char* name;
    std::vector<GlobalRule> rules;
    std::string expected;
  };
  const Case cases[] = {
      {"empty list", {}, ""},
      {"title and body trimmed", {rule("  Style  ", "\nUse tabs.\n")}, "## Style\n\nUse tabs."},
      {"empty title gives body alone", {rule("", "Body only")}, "Body only"},
      {"empty body gives heading alone", {rule("Heading", "")}, "## Heading"},
      {"whitespace-only rule left out", {rule(" \t", "\n \n")}, ""},
      {"disabled rule left out", {rule("Off", "x", false)}, ""},
      {"one empty line between rules",
       {rule("A", "a"), rule("", "   "), rule("B", "b", false), rule("C", "c")},
       "## A\n\na\n\n## C\n\nc"},
      {"unicode spaces trimmed", {rule("\u3000T\u00a0", "b\u2028")}, "## T\n\nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Config::composeGlobalRules(c.rules), c.expected) << c.name;
  }
}

TEST(GlobalRules, CursorPasteTable) {
  EXPECT_EQ(Config::composeGlobalRulesForCursorPaste({}), "");
  EXPECT_EQ(Config::composeGlobalRulesForCursorPaste({rule("Off", "x", false), rule(" ", " ")}), "");
  EXPECT_EQ(Config::composeGlobalRulesForCursorPaste({rule("A", "a"), rule("", "b")}), "## Harrow Rules\n\n## A\n\na\n\nb");
}

TEST(GlobalRules, SettingsComposeBuiltinsFirst) {
  Config c;
  const std::string& body = BuiltinRules::catalog()[0].body;
  EXPECT_EQ(c.composedGlobalRulesText(), "## Structured questions\n\n" + body);
  EXPECT_EQ(c.composedGlobalRulesForCursorPasteText(), "## Harrow Rules\n\n## Structured questions\n\n" + body);

  c.globalRules = {rule("Mine", "mine"), rule("Off", "off", false)};
  EXPECT_EQ(c.composedGlobalRulesText(), "## Structured questions\n\n" + body + "\n\n## Mine\n\nmine");

  c.builtinRulesDisabled = {"structured-questions"};
  EXPECT_FALSE(c.isBuiltinEnabled("structured-questions"));
  EXPECT_TRUE(c.enabledBuiltinRules().empty());
  EXPECT_EQ(c.composedGlobalRulesText(), "## Mine\n\nmine");
  c.globalRules.clear();
  EXPECT_EQ(c.composedGlobalRulesText(), "");
  EXPECT_EQ(c.composedGlobalRulesForCursorPasteText(), "");
}

TEST(GlobalRules, EnabledBuiltinRulesAreFreshRules) {
  Config c;
  double before = flarepost::currentTimeSeconds();
  auto rules = c.enabledBuiltinRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].id, "structured-questions");
  EXPECT_TRUE(rules[0].enabled);
  EXPECT_TRUE(rules[0].syncToCloud);
  EXPECT_GE(rules[0].updatedAt, before);
  EXPECT_FALSE(rules[0].cloudSyncedAt);
}

TEST(GlobalRules, ExportWritesEnabledRulesAsStored) {
  std::string out = Config::exportGlobalRulesJSON({rule("  Kept  ", "\nbody\n"), rule("Off", "x", false)});
  auto doc = json::decode<Config::GlobalRulesExport>(out);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->vireoGlobalRules, 1);
  ASSERT_EQ(doc->rules.size(), 1u);
  EXPECT_EQ(doc->rules[0].title, "  Kept  ");
  EXPECT_EQ(doc->rules[0].body, "\nbody\n");
  // Pretty, sorted keys, no case conversion.
  EXPECT_NE(out.find('\n'), std::string::npos);
  EXPECT_LT(out.find("\"rules\""), out.find("\"vireoGlobalRules\""));
  EXPECT_EQ(out.find("vireo_global_rules"), std::string::npos);
  EXPECT_EQ(out.find("\"id\""), std::string::npos);

  EXPECT_EQ(json::decode<Config::GlobalRulesExport>(Config::exportGlobalRulesJSON({}))->rules.size(), 0u);
}

TEST(GlobalRules, ImportErrorsHaveTheirExactTexts) {
  const std::string notJson = "This file isn't valid JSON.";
  const std::string notExport = "This file isn't a Vireo Global Rules export (missing \"vireoGlobalRules\").";
  const std::string noRules = "The file has no \"rules\" list to import.";
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"", notJson},
      {"not json", notJson},
      {"[]", notJson},
      {"[{\"vireoGlobalRules\":1,\"rules\":[]}]", notJson},
      {"\"text\"", notJson},
      {"{}", notExport},
      {"{\"rules\":[]}", notExport},
      {"{\"VireoGlobalRules\":1,\"rules\":[]}", notExport},
      {"{\"vireoGlobalRules\":1}", noRules},
      {"{\"vireoGlobalRules\":1,\"rules\":null}", noRules},
      {"{\"vireoGlobalRules\":1,\"rules\":{}}", noRules},
      {"{\"vireoGlobalRules\":1,\"rules\":[{\"title\":\"a\",\"body\":\"b\"},3]}", noRules},
      {"{\"vireo_global_rules\":1,\"rules\":\"x\"}", noRules},
      {"{\"vireoGlobalRules\":1,\"rules\":[{\"title\":\"a\",\"x\":" + std::string(126, '[') + std::string(126, ']') +
       "}]}", notJson},  // 129 levels
      {"{\"vireoGlobalRules\":1,\"rules\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}", notJson},
  };
  for (const auto& c : cases) {
    auto r = Config::importGlobalRules(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(Config::describe(r.error()), c.message) << c.input;
  }
  EXPECT_EQ(Config::importErrorDomain, "Vireo.Config");
  EXPECT_EQ(Config::importErrorCode, 10);
}

TEST(GlobalRules, ImportReadsEntriesLeniently) {
  auto empty = Config::importGlobalRules(R"({"vireo_global_rules":"two","rules":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rules.empty());
  EXPECT_EQ(empty->skipped, 0);

  double before = flarepost::currentTimeSeconds();
  auto r = Config::importGlobalRules(R"({"vireoGlobalRules":null,"rules":[
      {"title":7,"body":"   "},
      {"title":" T ","body":"\n b \n"},
      {"body":"only body"},
      {"title":"only title","body":false},
      {},
      {"title":"\n","body":"\t"}
  ]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->skipped, 3);
  ASSERT_EQ(r->rules.size(), 3u);
  EXPECT_EQ(r->rules[0].title, " T ");
  EXPECT_EQ(r->rules[0].body, "\n b \n");
  EXPECT_EQ(r->rules[1].title, "");
  EXPECT_EQ(r->rules[1].body, "only body");
  EXPECT_EQ(r->rules[2].title, "only title");
  EXPECT_EQ(r->rules[2].body, "");
  std::set<std::string> ids;
  for (const auto& g : r->rules) {
    EXPECT_TRUE(looksLikeUpperUuid(g.id)) << g.id;
    EXPECT_TRUE(g.enabled);
    EXPECT_TRUE(g.syncToCloud);
    EXPECT_GE(g.updatedAt, before);
    EXPECT_FALSE(g.cloudSyncedAt);
    ids.insert(g.id);
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST(GlobalRules, ExportThenImportTwiceGivesTheSameContentUnderNewIds) {
  std::vector<GlobalRule> rules{rule("A", "a"), rule("B", " b "), rule("C", "c", false)};
  std::string file = Config::exportGlobalRulesJSON(rules);
  auto first = Config::importGlobalRules(file);
  auto second = Config::importGlobalRules(file);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->rules.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(first->rules[i].contentEquals(rules[i]));
    EXPECT_NE(first->rules[i].id, second->rules[i].id);
  }
}

TEST(GlobalRule, RecordDecodingDefaultsMissingKeysAndRejectsWrongTypes) {
  double before = flarepost::currentTimeSeconds();
  auto a = json::decode<GlobalRule>("{}");
  auto b = json::decode<GlobalRule>(R"({"title":null,"cloudSyncedAt":null})");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(looksLikeUpperUuid(a->id));
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->title, "");
  EXPECT_EQ(a->body, "");
  EXPECT_TRUE(a->enabled);
  EXPECT_TRUE(a->syncToCloud);
  EXPECT_GE(a->updatedAt, before);
  EXPECT_FALSE(b->cloudSyncedAt);

  for (const char* bad : {R"({"enabled":"yes"})", R"({"id":5})", R"({"title":[]})", R"({"updatedAt":"1"})",
                          R"({"sync_to_cloud":1})", R"({"cloud_synced_at":true})", "[]"}) {
    EXPECT_FALSE(json::decode<GlobalRule>(bad)) << bad;
  }

  auto snake = json::decode<GlobalRule>(
      R"({"id":"x","title":"t","body":"b","enabled":false,"sync_to_cloud":false,"updated_at":5,"cloud_synced_at":6.5})");
  auto camel = json::decode<GlobalRule>(
      R"({"id":"x","title":"t","body":"b","enabled":false,"syncToCloud":false,"updatedAt":5,"cloudSyncedAt":6.5})");
  ASSERT_TRUE(snake && camel);
  EXPECT_EQ(*snake, *camel);
  EXPECT_FALSE(snake->syncToCloud);
  EXPECT_EQ(snake->cloudSyncedAt, 6.5);
}

TEST(GlobalRule, EncodingWritesCloudSyncedAtOnlyWhenPresent) {
  GlobalRule r = rule("t", "b");
  EXPECT_EQ(json::compact(r.toJson()),
            R"({"body":"b","enabled":true,"id":"id-t","syncToCloud":true,"title":"t","updatedAt":1000.0})");
  r.cloudSyncedAt = 2000.5;
  EXPECT_EQ(json::compact(r.toSettingsJson()),
            R"({"body":"b","cloud_synced_at":2000.5,"enabled":true,"id":"id-t","sync_to_cloud":true,"title":"t","updated_at":1000.0})");
  EXPECT_EQ(json::decodeValue<GlobalRule>(r.toJson()).value(), r);
  EXPECT_EQ(json::decodeValue<GlobalRule>(r.toSettingsJson()).value(), r);
}

TEST(GlobalRule, LooseReadingOfOlderRuleObjects) {
  auto parse = [](const char* text) { return GlobalRule::fromLooseJson(*json::parse(text)); };
  EXPECT_FALSE(parse(R"({"title":"no body"})"));
  EXPECT_FALSE(parse(R"({"title":"t","body":3})"));

  auto r = parse(R"({"id":9,"title":false,"body":"b","enabled":"no","sync_to_cloud":"x","syncToCloud":false,
                     "updated_at":"soon","updatedAt":12,"cloudSyncedAt":3.5})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(looksLikeUpperUuid(r->id));
  EXPECT_EQ(r->title, "");
  EXPECT_EQ(r->body, "b");
  EXPECT_TRUE(r->enabled);
  EXPECT_FALSE(r->syncToCloud);
  EXPECT_EQ(r->updatedAt, 12);
  EXPECT_EQ(r->cloudSyncedAt, 3.5);

  auto s = parse(R"({"id":"keep","body":"","enabled":false,"sync_to_cloud":true,"syncToCloud":false,
                     "updated_at":1.5,"updatedAt":9})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "keep");
  EXPECT_FALSE(s->enabled);
  EXPECT_TRUE(s->syncToCloud);
  EXPECT_EQ(s->updatedAt, 1.5);
  EXPECT_FALSE(s->cloudSyncedAt);
}

TEST(GlobalRule, MigratedFromFreeText) {
  struct Case {
    std::string text;
    std::string title;
    std::string body;
  };
  const std::string seventy(70, 'x');
  const std::string cjk70 = [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "规";
    return s;
  }();
  const Case cases[] = {
      {"\n   First line  \nsecond", "First line", "First line  \nsecond"},
      {"", "Imported", ""},
      {"  \t ", "Imported", ""},
      {seventy + "\nrest", std::string(60, 'x'), seventy + "\nrest"},
      {cjk70, platform::text::prefix(cjk70, 60), cjk70},
      {"\tTabbed title\t\r\nbody", "Tabbed title", "Tabbed title\t\r\nbody"},
  };
  for (const auto& c : cases) {
    GlobalRule r = GlobalRule::migratedFrom(c.text);
    EXPECT_EQ(r.title, c.title) << c.text;
    EXPECT_EQ(r.body, c.body) << c.text;
    EXPECT_TRUE(r.enabled);
    EXPECT_TRUE(r.syncToCloud);
    EXPECT_FALSE(r.cloudSyncedAt);
    EXPECT_TRUE(looksLikeUpperUuid(r.id));
  }
  EXPECT_EQ(platform::text::length(GlobalRule::migratedFrom(cjk70).title), 60u);
}

TEST(GlobalRule, ContentEqualsIgnoresIdAndTimes) {
  GlobalRule a = rule("t", "b");
  GlobalRule b = a;
  b.id = "other";
  b.markEdited(5000);
  b.cloudSyncedAt = 1;
  EXPECT_EQ(b.updatedAt, 5000);
  EXPECT_TRUE(a.contentEquals(b));
  EXPECT_NE(a, b);
  b.enabled = false;
  EXPECT_FALSE(a.contentEquals(b));
}

}  // namespace global_rule_test
