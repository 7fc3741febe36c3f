/*
 * Reads and writes global rules in two JSON key styles, migrates older settings into rules, and
 * holds the built-in rule catalog and the Config methods that compose, export and import rules.
 * The settings form uses snake_case keys (toSettingsJson), the other form camelCase (toJson).
 * fromJson reads either style strictly, while fromLooseJson and decodeGlobalRules default or skip
 * what they cannot use. A rule lacking an id gets one from the secure random source and a missing
 * time becomes now, so reading the same rule twice can give different ids and times.
 */
#include "core/foundation/global_rule.h"

#include <chrono>

#include "core/foundation/config.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/json_full.h"

namespace flarepost {

namespace json = platform::json;
using json::Json;

double currentTimeSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

// The value under the key as the settings file writes it, else under the field's own name.
const Json* member(const Json& obj, const char* snake, const char* name) {
  // The snake_case key wins when both keys are present.
  if (auto it = obj.find(snake); it != obj.end()) return &*it;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  return nullptr;
}

template <class T>
std::optional<T> field(const Json& obj, const char* snake, const char* name) {
  const Json* v = member(obj, snake, name);
  // A null counts as absent and gets the caller's default; any other value is left to json::as to
  // convert or reject under the field's own name.
  if (!v || v->is_null()) return std::nullopt;
  return json::as<T>(*v, name);
}

// Tries the snake_case key, then the camelCase one, and takes the first value that json::getNumber
// yields.
std::optional<double> looseNumber(const Json& obj, const char* snake, const char* camel) {
  for (const char* key : {snake, camel}) {
    if (auto v = json::getNumber(obj, key)) return v;
  }
  return std::nullopt;
}

std::string trimSpacesAndTabs(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

const char kStructuredQuestionsBody[] = R"rule(当你需要用户做选择 / 拍板 / 或以一个问题结束回合时，必须调用「结构化提问」工具，把问题作为可点选的选项呈现，而不是用纯文本提问。
- Claude Code：使用 `AskUserQuestion`。
- Cursor：若工具列表里有内置 `AskQuestion`，必须用它（聊天里原生可点选）。Harrow 会镜像到 Mac/手机；谁先答谁赢。有 AskQuestion 时不要调用 Harrow MCP `ask_user`。
- Cursor 若工具列表里没有 AskQuestion（常见于 Grok）：禁止尝试调用 AskQuestion / 禁止只写「确认一下意图」就停。必须在聊天正文写出题干 + 2–8 个选项（推荐项第一）。若 Harrow MCP `ask_user` 可用，同一回合可再调用它作为 Mac/手机快捷通道；若 MCP 不可用，只写正文即可——Harrow StopSafetyNet 会补弹面板，点选后 inject 进聊天（不阻塞 tool）。
- Codex Plan 模式：使用 `request_user_input`（2–8 个互斥选项，推荐项第一）。
- Codex Default 模式：`request_user_input` 不可用。禁止在正文里写多选题或 1/2/3 选项列表；分段说明（关键要点 / 资格是什么 / 如下）不是提问。必须提问时只用一句纯文本。
- 给出 2–8 个互斥选项，把推荐项排在第一位（Cursor / Claude / Codex Plan）。
- 题干必须能被单独看懂。Harrow 会把题干原样镜像到 Mac/手机弹窗，用户在那儿看不到聊天里的任何铺垫。先用 1–3 句交代「现状是什么 / 我查到了什么」和「为什么需要你拍板」，再问那一句。禁止只甩「那你要 A 还是 B？」这种脱离上下文就无法决策的题干。
- 选项也要自解释：每个选项写清「做什么 + 代价或后果」，不要用「方案一 / 方案二」「是 / 否」这种脱离正文就没有信息量的标签。
- 没有结构化工具、只能在正文里写题的时候，把上下文压进结尾那个问句所在的段落——Harrow 的隐式兜底只抓结尾问句，写在更上面的铺垫会被丢掉。
- 仅当没有任何结构化提问工具且无法写出选项正文时，才退回含糊纯文本。

When you need the user to decide, choose, or you end a turn with a question, you MUST use a structured-question tool. Claude Code: `AskUserQuestion`. Cursor: if built-in `AskQuestion` is in your tool list, MUST use it (Harrow mirrors to Mac/phone; first answer wins) — do not also call Harrow MCP `ask_user`. If AskQuestion is NOT in your tool list (common on Grok): do NOT attempt AskQuestion and do NOT end with vague “confirm your intent” prose — MUST write the question + 2–8 options in chat prose (recommended first). If Harrow MCP `ask_user` is available, you may also call it in the same turn as a Mac/phone shortcut; if MCP is unavailable, prose alone is enough — Harrow StopSafetyNet will surface a panel and inject the tap into chat (non-blocking). Codex Plan: `request_user_input`. Codex Default: never write a multiple-choice list in assistant text; if you must ask, one plain-text sentence only. Only fall back to vague plain text when no structured tool exists and you cannot write option prose. The prompt MUST stand alone: Harrow mirrors it verbatim to a Mac/phone panel where none of the surrounding chat is visible. Open with 1–3 sentences of context (what you found, why a decision is needed) before the question itself; never ship a bare "so, A or B?". Option labels must be self-explanatory too — state the action and its cost, not "Option 1 / Option 2" or bare "Yes / No". When you can only ask in prose, pack the context into the same paragraph as the closing question: Harrow's implicit fallback scrapes only the trailing question sentence and discards anything above it.)rule";

}  // namespace

// Strict reading under either key style. A non-object fails through json::fail. A missing or null
// id gets a fresh UUID, and a failure of the random source also fails through json::fail instead
// of leaving the id empty. Title and body default to empty, both flags to true, updatedAt to now.
GlobalRule GlobalRule::fromJson(const Json& j) {
  if (!j.is_object()) json::fail("rule", "expected an object");
  GlobalRule r;
  auto id = field<std::string>(j, "id", "id");
  if (id) {
    r.id = std::move(*id);
  } else if (auto made = platform::random::uuid()) {
    r.id = std::move(*made);
  } else {
    json::fail("rule.id", made.error());
  }
  r.title = field<std::string>(j, "title", "title").value_or("");
  r.body = field<std::string>(j, "body", "body").value_or("");
  r.enabled = field<bool>(j, "enabled", "enabled").value_or(true);
  r.syncToCloud = field<bool>(j, "sync_to_cloud", "syncToCloud").value_or(true);
  auto updated = field<double>(j, "updated_at", "updatedAt");
  r.updatedAt = updated ? *updated : currentTimeSeconds();
  r.cloudSyncedAt = field<double>(j, "cloud_synced_at", "cloudSyncedAt");
  return r;
}

Json GlobalRule::toJson() const {
  Json j = Json::object();
  json::put(j, "id", id);
  json::put(j, "title", title);
  json::put(j, "body", body);
  json::put(j, "enabled", enabled);
  json::put(j, "syncToCloud", syncToCloud);
  json::put(j, "updatedAt", updatedAt);
  json::put(j, "cloudSyncedAt", cloudSyncedAt);
  return j;
}

Json GlobalRule::toSettingsJson() const {
  Json j = Json::object();
  json::put(j, "id", id);
  json::put(j, "title", title);
  json::put(j, "body", body);
  json::put(j, "enabled", enabled);
  json::put(j, "sync_to_cloud", syncToCloud);
  json::put(j, "updated_at", updatedAt);
  json::put(j, "cloud_synced_at", cloudSyncedAt);
  return j;
}

// Lenient reading for older settings. A non-object, or a rule without a string body, gives none.
// The other fields default one by one. A rule that needs a made-up id gives none when the random
// source fails, so decodeGlobalRules drops it.
std::optional<GlobalRule> GlobalRule::fromLooseJson(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  auto body = json::getString(obj, "body");
  if (!body) return std::nullopt;
  GlobalRule r;
  r.body = std::move(*body);
  auto updated = looseNumber(obj, "updated_at", "updatedAt");
  r.updatedAt = updated ? *updated : currentTimeSeconds();
  r.cloudSyncedAt = looseNumber(obj, "cloud_synced_at", "cloudSyncedAt");
  auto id = json::getString(obj, "id");
  if (id) {
    r.id = std::move(*id);
  } else if (auto made = platform::random::uuid()) {
    r.id = std::move(*made);
  } else {
    return std::nullopt;
  }
  r.title = json::getString(obj, "title").value_or("");
  r.enabled = json::getBool(obj, "enabled").value_or(true);
  // sync_to_cloud is tried first; the camelCase key is read only when that gives no bool.
  auto sync = json::getBool(obj, "sync_to_cloud");
  if (!sync) sync = json::getBool(obj, "syncToCloud");
  r.syncToCloud = sync.value_or(true);
  return r;
}

// Turns free text into one rule. The body is the trimmed text; the title is its first line trimmed
// of spaces and tabs and cut by text::prefix to 60, or "Imported" when that line is blank. For
// example, "  Be brief\nAlways cite\n" gives the title "Be brief".
GlobalRule GlobalRule::migratedFrom(std::string_view text) {
  GlobalRule r;
  r.body = platform::text::trim(text);
  // The first line is taken from the already trimmed body, so leading blank lines never become the
  // title.
  std::string_view first(r.body);
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  // A CRLF text would otherwise leave its carriage return in the title.
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::string line = trimSpacesAndTabs(first);
  r.title = line.empty() ? std::string("Imported") : platform::text::prefix(line, 60);
  r.id = platform::random::uuid().value_or("");
  r.updatedAt = currentTimeSeconds();
  return r;
}

const std::vector<BuiltinRule>& BuiltinRules::catalog() {
  static const std::vector<BuiltinRule> kCatalog{
      BuiltinRule{"structured-questions", "Structured questions", kStructuredQuestionsBody, true},
  };
  return kCatalog;
}

// --- Config: composition, export and import of rules ---

std::string Config::composeGlobalRules(const std::vector<GlobalRule>& rules) {
  // Skips disabled rules. Each enabled rule becomes a heading with its body, a bare heading, or a
  // bare body, depending on which trimmed part is non-empty; a rule with neither adds nothing.
  // Titles "A" and "" with bodies "x" and "y" give "## A\n\nx\n\ny".
  std::vector<std::string> pieces;
  for (const GlobalRule& r : rules) {
    if (!r.enabled) continue;
    std::string title = platform::text::trim(r.title);
    std::string body = platform::text::trim(r.body);
    if (!title.empty() && !body.empty()) {
      pieces.push_back("## " + title + "\n\n" + body);
    } else if (!title.empty()) {
      pieces.push_back("## " + title);
    } else if (!body.empty()) {
      pieces.push_back(std::move(body));
    }
  }
  return platform::text::join(pieces, "\n\n");
}

std::string Config::composeGlobalRulesForCursorPaste(const std::vector<GlobalRule>& rules) {
  std::string composed = composeGlobalRules(rules);
  std::string trimmed = platform::text::trim(composed);
  // Empty only when no enabled rule has a title or body; then no heading is added.
  if (trimmed.empty()) return composed;
  return "## " + std::string(cursorGlobalRulesPasteTitle) + "\n\n" + trimmed;
}

Config::GlobalRulesExport::Item Config::GlobalRulesExport::Item::fromJson(const Json& j) {
  return Item{json::req<std::string>(j, "title"), json::req<std::string>(j, "body")};
}

Json Config::GlobalRulesExport::Item::toJson() const {
  Json j = Json::object();
  json::put(j, "title", title);
  json::put(j, "body", body);
  return j;
}

Config::GlobalRulesExport Config::GlobalRulesExport::fromJson(const Json& j) {
  // The strict form needs both the version and the rules keys, while importGlobalRules reads the
  // same file leniently.
  return GlobalRulesExport{json::req<std::int64_t>(j, "vireoGlobalRules"), json::req<std::vector<Item>>(j, "rules")};
}

Json Config::GlobalRulesExport::toJson() const {
  Json j = Json::object();
  json::put(j, "vireoGlobalRules", vireoGlobalRules);
  json::put(j, "rules", rules);
  return j;
}

std::string Config::exportGlobalRulesJSON(const std::vector<GlobalRule>& rules) {
  GlobalRulesExport doc;
  // Only enabled rules are exported, with title and body untrimmed and no ids, flags or times.
  doc.vireoGlobalRules = globalRulesExportVersion;
  for (const GlobalRule& r : rules) {
    if (r.enabled) doc.rules.push_back({r.title, r.body});
  }
  return json::pretty(doc.toJson());
}

std::string_view Config::describe(ImportError e) {
  switch (e) {
    case ImportError::notJson:
      return "This file isn't valid JSON.";
    case ImportError::notAnExport:
      return "This file isn't a Vireo Global Rules export (missing \"vireoGlobalRules\").";
    case ImportError::noRulesList:
      return "The file has no \"rules\" list to import.";
    case ImportError::noRandomSource:
      return "No secure random numbers are available to give the rules their ids.";
  }
  // Reached only for a value outside the enum's four members, and gives an empty view.
  return {};
}

std::expected<Config::GlobalRulesImport, Config::ImportError> Config::importGlobalRules(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  // A parse failure and valid JSON that is not an object both report notJson.
  if (!parsed || !parsed->is_object()) return std::unexpected(ImportError::notJson);
  const Json& obj = *parsed;
  // Any value marks the file as an export; no version is compared.
  if (!obj.contains("vireoGlobalRules") && !obj.contains("vireo_global_rules"))
    return std::unexpected(ImportError::notAnExport);
  const Json* list = json::getArray(obj, "rules");
  if (!list) return std::unexpected(ImportError::noRulesList);
  // Every entry is checked before any is read, so one non-object entry rejects the whole list and
  // no ids are drawn.
  for (const Json& e : *list) {
    if (!e.is_object()) return std::unexpected(ImportError::noRulesList);
  }
  GlobalRulesImport out;
  for (const Json& e : *list) {
    std::string title = json::getString(e, "title").value_or("");
    std::string body = json::getString(e, "body").value_or("");
    // Blank means both trimmed parts are empty; a rule with only a title or only a body is kept,
    // stored untrimmed.
    if (platform::text::trim(title).empty() && platform::text::trim(body).empty()) {
      ++out.skipped;
      continue;
    }
    auto id = platform::random::uuid();
    // One failed id ends the import, and no rules are returned, not even those already built.
    if (!id) return std::unexpected(ImportError::noRandomSource);
    GlobalRule r;
    r.id = std::move(*id);
    r.title = std::move(title);
    r.body = std::move(body);
    r.updatedAt = currentTimeSeconds();
    out.rules.push_back(std::move(r));
  }
  return out;
}

std::vector<GlobalRule> Config::decodeGlobalRules(const Json& obj) {
  const Json* value = nullptr;
  // global_rules wins over globalRules when both keys exist.
  if (auto it = obj.find("global_rules"); it != obj.end()) {
    value = &*it;
  } else if (auto it2 = obj.find("globalRules"); it2 != obj.end()) {
    value = &*it2;
  }
  // Rule objects are read only when the value is an array whose every element is an object. An
  // array holding anything else falls back to the free text, as a missing key does. An empty array
  // still counts as a list and yields no rules without the text being consulted.
  bool listOfObjects = value && value->is_array();
  if (listOfObjects) {
    for (const Json& e : *value) {
      if (!e.is_object()) listOfObjects = false;
    }
  }
  if (listOfObjects) {
    std::vector<GlobalRule> rules;
    for (const Json& e : *value) {
      // Entries that fromLooseJson refuses are dropped one at a time, not the whole list.
      if (auto r = GlobalRule::fromLooseJson(e)) rules.push_back(std::move(*r));
    }
    return rules;
  }
  std::optional<std::string> text;
  // Once the snake_case key is present it is the only one read, even if it holds no string.
  if (obj.contains("global_rules_text")) {
    text = json::getString(obj, "global_rules_text");
  } else {
    text = json::getString(obj, "globalRulesText");
  }
  if (text && !platform::text::trim(*text).empty()) return {GlobalRule::migratedFrom(*text)};
  return {};
}

}  // namespace flarepost
