/*
 * Reads Cursor's multiple-choice question cards out of its DevTools pages and turns them into
 * QuestionCard values. Each scan builds two page scripts as text: a card scraper that finds
 * "Continue" buttons and reads the question from React props or the card's own markup, and a
 * sidebar script that reads the pending AskQuestion tool call of each conversation in the agents
 * window. The JSON each script returns is decoded into RawQuestionCard records, cleaned, filtered
 * and given a conversation id, then merged by identity. visibleQuestionCards reads every page
 * once, while probeQuestionCards switches the agents window to each requested conversation in turn
 * and restores the previous selection at the end.
 */
#include "platform/json_full.h"
#include "core/control/cursor_cdp_questions.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/control/cursor_cdp_agents.h"
#include "core/control/cursor_cdp_discovery.h"
#include "core/control/cursor_cdp_pages.h"
#include "core/control/cursor_cdp_script.h"
#include "core/control/cursor_cdp_transport.h"
#include "platform/hash.h"
#include "platform/text.h"

namespace flarepost::CursorCDPJumpClient {

namespace {

using platform::json::Json;
using platform::text::Regex;

// Separates the conversation, prompt and options part in identity(); the option separator also
// joins options there and in the key hashed for a made-up conversation id.
constexpr std::string_view kIdentitySeparator = "\u001E";
constexpr std::string_view kOptionSeparator = "\u001F";
// Upper bounds in seconds, each applied with std::min against the caller's timeout: a page lookup,
// the script that selects a conversation, and the wait for that selection to take.
constexpr double kQuestionsPageLookupCap = 0.5;
constexpr double kQuestionsSelectionCap = 0.8;
constexpr double kQuestionsSelectionWaitCap = 0.6;

// Shared by both page scripts: text cleaning, visibility and React props access.
constexpr std::string_view kCommonHelpers = R"JS(
  const clean = (value) => {
    if (value === undefined || value === null) return '';
    if (typeof value !== 'string' && typeof value !== 'number') return '';
    return String(value).replace(/\s+/g, ' ').trim();
  };
  const read = (object, key) => { try { return object[key]; } catch (e) { return undefined; } };
  const firstText = (object, keys) => {
    for (const key of keys) {
      const text = clean(read(object, key));
      if (text) return text;
    }
    return '';
  };
  const reactPropsKeys = (el) => {
    try { return Object.getOwnPropertyNames(el).filter((k) => k.startsWith('__reactProps$')); } catch (e) { return []; }
  };
  // A bounded depth-first walk over own enumerable properties; the last property is
  // examined first. `visit` returns a found value or undefined.
  const walk = (root, maxPops, maxDepth, visit) => {
    const stack = [[root, 0]];
    const seen = new Set();
    let pops = 0;
    while (stack.length > 0 && pops < maxPops) {
      const [value, depth] = stack.pop();
      pops += 1;
      if (!value || depth > maxDepth) continue;
      if (typeof value !== 'object' && typeof value !== 'function') continue;
      if (seen.has(value)) continue;
      seen.add(value);
      try {
        const found = visit(value);
        if (found !== undefined) return found;
        for (const key of Object.keys(value)) {
          try { stack.push([value[key], depth + 1]); } catch (e) {}
        }
      } catch (e) {}
    }
    return undefined;
  };
)JS";

// The scraper opens an immediately invoked function and stops at "const surface = ", so
// questionCardsExpression must append the surface value, its trailing "[0];", the includeHidden
// declaration and the helpers in that order before the body, which uses all of them.
constexpr std::string_view kScraperHead = R"JS((() => {
  const surface = )JS";

// Each visible "Continue" button, or any such button when includeHidden is true, is climbed
// through up to 12 ancestors to the first whose text mentions both "Question" and "Skip". From
// that card up to the root element, React props are searched for a structured question and a
// conversation id until both are found. The card's markup is read only when the props give no
// question. Every record carries surface, prompt, 2 to 8 options and conversationId, which may be
// null.
constexpr std::string_view kScraperBody = R"JS(
  const isVisible = (el) => {
    try {
      const style = window.getComputedStyle(el);
      if (style.display === 'none' || style.visibility === 'hidden') return false;
      const box = el.getBoundingClientRect();
      return box.width > 0 && box.height > 0;
    } catch (e) { return false; }
  };
  const accepted = (el) => includeHidden || isVisible(el);
  const textOf = (el) => { try { return String(el.innerText || el.textContent || ''); } catch (e) { return ''; } };
  const optionLabel = (value) => clean(value).replace(/^[A-H]\s*[.)]?\s*/i, '').replace(/^\d+\s*[.)]\s*/, '');
  const isArtifact = (value) => {
    const label = clean(value);
    if (!label) return true;
    if (/^(https?:\/\/|ttps?:\/\/|ttp:\/\/|\/|~\/)/i.test(label)) return true;
    if (/(?:^|:\/\/)go\//i.test(label)) return true;
    if (/^(worked for|thought for|thought briefly|explored\b|xplored\b)/i.test(label)) return true;
    if (/\.(swift|kt|kts|java|jsonl?|ndjson|md|ts|tsx|js|mjs|py|sh|wav|png|jpe?g)\b/i.test(label) &&
        (/[\/\\]/.test(label) || !/\s/.test(label))) return true;
    return false;
  };
  const structuredQuestion = (value) => {
    if (!value || typeof value !== 'object') return null;
    const prompt = firstText(value, ['question', 'prompt', 'label']);
    const list = read(value, 'options');
    if (!prompt || !Array.isArray(list)) return null;
    const options = [];
    for (const element of list) {
      const label = typeof element === 'string' ? clean(element)
        : (element && typeof element === 'object' ? firstText(element, ['label', 'text', 'title', 'value']) : '');
      if (label) options.push(label);
      if (options.length >= 8) break;
    }
    return options.length >= 2 ? { prompt, options } : null;
  };
  const deepFind = (root) => walk(root, 30000, 10, (value) => {
    const questions = read(value, 'questions');
    if (Array.isArray(questions)) {
      for (const element of questions) {
        const found = structuredQuestion(element);
        if (found) return found;
      }
    }
    return structuredQuestion(value) || undefined;
  });
  const idText = (value) => (typeof value === 'string' && value.trim().length > 0 ? value.trim() : undefined);
  const findComposerId = (root) => walk(root, 20000, 9, (value) => {
    const header = read(value, 'header');
    const props = read(value, 'props');
    const propsHeader = props && typeof props === 'object' ? read(props, 'header') : undefined;
    return idText(read(value, 'composerId')) || idText(read(value, 'conversationId')) ||
      idText(header && read(header, 'id')) || idText(propsHeader && read(propsHeader, 'id'));
  });
  const readCard = (card) => {
    const controls = Array.from(card.querySelectorAll('[role="radio"],[role="option"],button,[role="button"]'))
      .filter(accepted);
    const options = [];
    // The card's own words are recognised before the marker removal too, which would
    // otherwise turn "Continue" into "ontinue".
    const cardWords = /^(Questions?|Skip|Continue|Add more optional details)/i;
    for (const control of controls) {
      const text = clean(textOf(control));
      const label = optionLabel(text);
      if (!label || cardWords.test(text) || cardWords.test(label) || isArtifact(label)) continue;
      if (options.includes(label)) continue;
      options.push(label);
      if (options.length >= 8) break;
    }
    const lines = textOf(card).split('\n').map(clean).filter((line) => line.length > 0);
    const prompt = lines.find((line) => /[?\uFF1F]$/.test(line)) ||
      lines.find((line) => !/^(Questions?|Skip|Continue)/i.test(line) && !options.includes(optionLabel(line))) || '';
    return prompt && options.length >= 2 ? { prompt, options } : null;
  };
  const records = [];
  const buttons = Array.from(document.querySelectorAll('button,[role="button"]'))
    .filter((el) => accepted(el) && /^Continue(?:\s|$)/i.test(clean(textOf(el))));
  for (const button of buttons) {
    try {
      let card = null;
      let node = button.parentElement;
      for (let i = 0; i < 12 && node; i += 1, node = node.parentElement) {
        const text = clean(textOf(node));
        if (/Questions?/i.test(text) && /Skip/i.test(text)) { card = node; break; }
      }
      if (!card) continue;
      let question = null;
      let conversationId = null;
      for (let el = card; el && el !== document.documentElement && !(question && conversationId); el = el.parentElement) {
        for (const key of reactPropsKeys(el)) {
          const props = read(el, key);
          if (!question) question = deepFind(props) || null;
          if (!conversationId) conversationId = findComposerId(props) || null;
        }
      }
      if (!question) question = readCard(card);
      if (!question) continue;
      records.push({ surface, prompt: question.prompt, options: question.options, conversationId });
    } catch (e) {}
  }
  return JSON.stringify(records);
})())JS";

// The selector list is appended here as a JSON array; the body starts with the ";" that ends this
// assignment.
constexpr std::string_view kSidebarHead = R"JS((() => {
  const selectors = )JS";

// Buttons matched by the selectors are collected once each, in selector order. Each button's React
// props are searched for a header with an id, and each trimmed id is handled once. A record comes
// only from the first pending entry whose content holds exactly one AskQuestion call, when that
// call has exactly one question with a prompt and at least two labelled options. optionIds follow
// the options by position and hold '' for options given as plain strings.
constexpr std::string_view kSidebarBody = R"JS(;
  const querySidebarButtons = () => {
    const out = [];
    const seen = new Set();
    for (const selector of selectors) {
      let found = [];
      try { found = document.querySelectorAll(selector); } catch (e) { continue; }
      for (const el of found) {
        if (!seen.has(el)) { seen.add(el); out.push(el); }
      }
    }
    return out;
  };
  const findHeader = (root) => walk(root, 20000, 9, (value) => {
    let header = read(value, 'header');
    if (!header) {
      const props = read(value, 'props');
      header = props && typeof props === 'object' ? read(props, 'header') : undefined;
    }
    if (header && typeof header === 'object' && read(header, 'id') !== undefined && read(header, 'id') !== null) return header;
    return undefined;
  });
  const asText = (value) => (value === undefined || value === null ? '' : String(value));
  const askOf = (pending) => {
    for (const raw of pending) {
      let entry = raw;
      if (typeof raw === 'string') {
        try { entry = JSON.parse(raw); } catch (e) { continue; }
      }
      if (!entry || typeof entry !== 'object') continue;
      const content = read(entry, 'content');
      if (!Array.isArray(content)) continue;
      const asks = content.filter((item) => item && typeof item === 'object' && item.type === 'tool-call' &&
        (item.toolName || item.name) === 'AskQuestion');
      if (asks.length === 1) return asks[0];
    }
    return null;
  };
  const recordOf = (id, header) => {
    let state = read(header, 'conversationState');
    if (state && typeof state === 'object') {
      if (read(state, '_value') !== undefined) state = read(state, '_value');
      else if (read(state, 'value') !== undefined) state = read(state, 'value');
    }
    const pending = state && typeof state === 'object' ? read(state, 'pendingToolCalls') : undefined;
    if (!Array.isArray(pending) || pending.length === 0) return null;
    const ask = askOf(pending);
    if (!ask) return null;
    const args = read(ask, 'args');
    const questions = args && typeof args === 'object' ? read(args, 'questions') : undefined;
    if (!Array.isArray(questions) || questions.length !== 1) return null;
    const question = questions[0];
    if (!question || typeof question !== 'object') return null;
    const prompt = firstText(question, ['prompt', 'question', 'label']);
    const list = read(question, 'options');
    const options = [];
    const optionIds = [];
    for (const element of Array.isArray(list) ? list : []) {
      if (options.length >= 8) break;
      const label = typeof element === 'string' ? clean(element)
        : (element && typeof element === 'object' ? firstText(element, ['label', 'text', 'title', 'value']) : '');
      if (!label) continue;
      options.push(label);
      optionIds.push(typeof element === 'string' ? '' : clean(read(element, 'id')));
    }
    if (!prompt || options.length < 2) return null;
    const toolCallId = asText(read(ask, 'toolCallId')) || asText(read(ask, 'id'));
    return {
      surface: 'agents', prompt, options, conversationId: id, toolCallId,
      questionId: asText(read(question, 'id')), optionIds, allowMultiple: Boolean(read(question, 'allowMultiple')),
    };
  };
  const records = [];
  const readIds = new Set();
  for (const button of querySidebarButtons()) {
    for (const key of reactPropsKeys(button)) {
      try {
        const header = findHeader(read(button, key));
        if (!header) continue;
        const rawId = read(header, 'id');
        const id = typeof rawId === 'string' ? rawId.trim() : '';
        if (!id || readIds.has(id)) continue;
        readIds.add(id);
        const record = recordOf(id, header);
        if (record) records.push(record);
      } catch (e) {}
    }
  }
  return JSON.stringify(records);
})())JS";

// The C++ forms of the scraper's option-label and artifact rules, so labels read here and in the
// page are judged alike; each regex is built once on first use.
const Regex& whitespaceRuns() {
  static const Regex r = Regex::fixed(R"(\s+)");
  return r;
}
const Regex& letterMarker() {
  static const Regex r = Regex::fixed(R"(^[A-H]\s*[.)]?\s*)", Regex::kCaseInsensitive);
  return r;
}
const Regex& numberMarker() {
  static const Regex r = Regex::fixed(R"(^\d+\s*[.)]\s*)");
  return r;
}

// Drops only the first match; with the anchored marker patterns this strips a prefix, so "B) Yes"
// gives "Yes" and text without a match comes back unchanged.
std::string removeFirst(const Regex& pattern, const std::string& text) {
  auto match = pattern.first(text);
  if (!match) return text;
  return text.substr(0, match->begin()) + text.substr(match->end());
}

bool hasWhitespace(std::string_view text) { return whitespaceRuns().search(text); }

// An absent value and a blank one both become the empty string.
std::string trimmed(const std::optional<std::string>& text) { return text ? platform::text::trim(*text) : std::string(); }

// Turns an empty string into nullopt, so blank ids never count as present ids.
std::optional<std::string> nonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The cards of one page script run; nothing when the run fails.
void appendDecoded(std::vector<QuestionCard>& out, const std::expected<std::string, ClientError>& result,
                   const std::optional<std::string>& selected) {
  // A failed script run adds nothing; text that does not decode also adds nothing, since
  // decodeQuestionCards then returns an empty list.
  if (!result) return;
  auto cards = decodeQuestionCards(*result, selected);
  out.insert(out.end(), std::make_move_iterator(cards.begin()), std::make_move_iterator(cards.end()));
}

}  // namespace

// For conversation "c1", prompt "Pick?" and options "A" and "B", this gives c1, separator, Pick?,
// separator, A, option separator, B. Two cards with the same identity are treated as one by
// mergeQuestionCards and probeQuestionCards.
std::string QuestionCard::identity() const {
  std::string out = conversationId;
  out += kIdentitySeparator;
  out += prompt;
  out += kIdentitySeparator;
  out += platform::text::join(options, kOptionSeparator);
  return out;
}

// A present but empty id counts as missing, the same as an absent one.
bool QuestionCard::canSubmitInternally() const {
  return toolCallId && !toolCallId->empty() && questionId && !questionId->empty();
}

// The surface key must be present and non-null, and prompt and options are required, so a record
// missing any of them throws instead of yielding a default; the other fields may be absent.
RawQuestionCard RawQuestionCard::fromJson(const Json& j) {
  using platform::json::opt;
  using platform::json::req;
  if (!j.is_object()) platform::json::fail("record", "expected an object");
  RawQuestionCard r;
  auto surfaceIt = j.find("surface");
  if (surfaceIt == j.end() || surfaceIt->is_null()) platform::json::fail("surface", "missing");
  r.surface = surfaceIt->get<Surface>();
  r.prompt = req<std::string>(j, "prompt");
  r.options = req<std::vector<std::string>>(j, "options");
  r.conversationId = opt<std::string>(j, "conversationId");
  r.toolCallId = opt<std::string>(j, "toolCallId");
  r.questionId = opt<std::string>(j, "questionId");
  r.optionIds = opt<std::vector<std::string>>(j, "optionIds");
  r.allowMultiple = opt<bool>(j, "allowMultiple");
  return r;
}

// Only optional fields that hold a value are written, so a record read by fromJson can be written
// back without adding keys.
Json RawQuestionCard::toJson() const {
  Json j = {{"surface", surface}, {"prompt", prompt}, {"options", options}};
  if (conversationId) j["conversationId"] = *conversationId;
  if (toolCallId) j["toolCallId"] = *toolCallId;
  if (questionId) j["questionId"] = *questionId;
  if (optionIds) j["optionIds"] = *optionIds;
  if (allowMultiple) j["allowMultiple"] = *allowMultiple;
  return j;
}

// Example: "  B)   2. Yes " is trimmed and collapsed to "B) 2. Yes", the letter marker leaves "2.
// Yes", and the number marker leaves "Yes". The letter marker's punctuation is optional, so a
// leading A to H with nothing after it is removed too, as the scraper's note on "Continue" shows.
std::string normalizedOptionLabel(std::string_view label) {
  std::string text = whitespaceRuns().replace(platform::text::trim(label), " ");
  text = removeFirst(letterMarker(), text);
  return removeFirst(numberMarker(), text);
}

bool isQuestionUiArtifact(std::string_view label) {
  static const Regex link = Regex::fixed(R"(^(https?://|ttps?://|ttp://))", Regex::kCaseInsensitive);
  static const Regex shortLink = Regex::fixed(R"((?i)(?:^|://)go/)");
  static const Regex status =
      Regex::fixed(R"(^(worked for|thought for|thought briefly|explored\b|xplored\b))", Regex::kCaseInsensitive);
  static const Regex fileName =
      Regex::fixed(R"(\.(swift|kt|kts|java|jsonl?|ndjson|md|ts|tsx|js|mjs|py|sh|wav|png|jpe?g)\b)", Regex::kCaseInsensitive);
  std::string text = platform::text::trim(label);
  if (text.empty()) return true;
  if (text.starts_with("/") || text.starts_with("~/")) return true;
  if (link.search(text) || shortLink.search(text) || status.search(text)) return true;
  if (fileName.search(text)) {
    return text.find('/') != std::string::npos || text.find('\\') != std::string::npos || !hasWhitespace(text);
  }
  return false;
}

// Example: ["Yes", "No", "/tmp"] has one artifact and passes, while ["Yes", "/tmp", "main.ts"] has
// two and fails.
bool isPlausibleNativeQuestion(const std::vector<std::string>& options) {
  if (options.size() < kMinQuestionOptions) return false;
  auto artifacts = std::count_if(options.begin(), options.end(), [](const std::string& o) { return isQuestionUiArtifact(o); });
  return artifacts < 2;
}

// Example: "D) Other..." normalises to "Other..." and matches, while "Others" does not.
bool isOtherOptionLabel(std::string_view label) {
  std::string normalized = normalizedOptionLabel(label);
  return platform::text::equalsCaseInsensitive(normalized, "Other") ||
         platform::text::equalsCaseInsensitive(normalized, "Other...");
}

// Deterministic across runs, so the made-up conversation id of an unchanged card stays the same
// from one scan to the next.
std::string stableHash(std::string_view text) { return platform::hash::djb2Hex(text); }

// The order of the appended pieces matters: the surface and includeHidden declarations and the
// shared helpers must come before the body that refers to them.
std::string questionCardsExpression(Surface surface, bool includeHidden) {
  std::string script(kScraperHead);
  script += embedText(rawValue(surface));
  script += "[0];\n  const includeHidden = ";
  script += includeHidden ? "true" : "false";
  script += ";";
  script += kCommonHelpers;
  script += kScraperBody;
  return script;
}

// The selector list is embedded as a JSON array with "[]" as embedJson's fallback argument,
// followed by the shared helpers and the sidebar body.
std::string sidebarQuestionCardsExpression() {
  Json selectors = Json::array();
  for (auto s : kSidebarSelectors) selectors.push_back(std::string(s));
  std::string script(kSidebarHead);
  script += embedJson(selectors, "[]");
  script += kCommonHelpers;
  script += kSidebarBody;
  return script;
}

// Text that does not parse, is not an array, or holds any record that fails conversion gives no
// cards at all. For each record the conversation id comes from the record's own trimmed id, then
// from selectedAgent for agents-surface records, and otherwise from the synthetic prefix plus a
// hash of the prompt and options. The id is chosen before the validity checks, so skipped records
// use no state.
std::vector<QuestionCard> decodeQuestionCards(std::string_view text, const std::optional<std::string>& selectedAgent) {
  std::vector<RawQuestionCard> records;
  auto parsed = platform::json::parse(text);
  if (!parsed || !parsed->is_array()) return {};
  try {
    records = platform::json::as<std::vector<RawQuestionCard>>(*parsed);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<QuestionCard> cards;
  for (const auto& record : records) {
    QuestionCard card;
    card.surface = record.surface;
    card.prompt = platform::text::trim(record.prompt);
    for (const auto& option : record.options) {
      std::string o = platform::text::trim(option);
      if (!o.empty()) card.options.push_back(std::move(o));
    }
    if (auto id = trimmed(record.conversationId); !id.empty()) {
      card.conversationId = id;
    } else if (record.surface == Surface::agents && selectedAgent) {
      card.conversationId = *selectedAgent;
    } else {
      std::string key = card.prompt;
      for (const auto& o : card.options) {
        key += kOptionSeparator;
        key += o;
      }
      card.conversationId = std::string(kSyntheticConversationPrefix) + stableHash(key);
    }
    // Cards with an empty prompt or fewer than two non-blank options are dropped; longer option
    // lists keep their first eight.
    if (card.prompt.empty() || card.options.size() < kMinQuestionOptions) continue;
    if (card.options.size() > kMaxQuestionOptions) card.options.resize(kMaxQuestionOptions);
    card.toolCallId = nonEmpty(trimmed(record.toolCallId));
    // Cards without a tool call id must pass the plausibility check, so a card whose options are
    // mostly links, paths or status lines is dropped.
    if (!card.toolCallId && !isPlausibleNativeQuestion(card.options)) continue;
    // Option ids pair with card.options by position and stop at the shorter list; blank ids are
    // left out of the map.
    if (record.optionIds) {
      for (std::size_t i = 0; i < card.options.size() && i < record.optionIds->size(); ++i) {
        std::string id = platform::text::trim((*record.optionIds)[i]);
        if (!id.empty()) card.optionIdsByLabel[card.options[i]] = std::move(id);
      }
    }
    card.questionId = nonEmpty(trimmed(record.questionId));
    card.allowMultiple = record.allowMultiple.value_or(false);
    cards.push_back(std::move(card));
  }
  return cards;
}

// The first card of each identity fixes its position. A later twin replaces the kept card only
// while the kept one cannot submit internally, so among several twins the first one carrying both
// ids stays.
std::vector<QuestionCard> mergeQuestionCards(const std::vector<QuestionCard>& cards) {
  std::vector<QuestionCard> merged;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& card : cards) {
    auto [it, fresh] = at.try_emplace(card.identity(), merged.size());
    if (fresh) {
      merged.push_back(card);
    } else if (!merged[it->second].canSubmitInternally()) {
      merged[it->second] = card;
    }
  }
  return merged;
}

// No endpoints gives endpointUnavailable, and no agents or editor page on any endpoint gives
// agentsPageMissing. If an agents page was found but no sidebar run succeeded, the scan fails with
// invalidResponse rather than returning cards that might lack the sidebar's ids.
std::expected<std::vector<QuestionCard>, ClientError> visibleQuestionCards(double timeout, bool includeHidden) {
  auto commands = cursorProcessCommands();
  auto endpoints = debugEndpoints(commands);
  if (endpoints.empty()) return std::unexpected(ClientError::endpointUnavailable);
  auto selected = selectedAgent(commands);
  const double lookup = std::min(timeout, kQuestionsPageLookupCap);
  const std::string agentsScraper = questionCardsExpression(Surface::agents, includeHidden);
  const std::string ideScraper = questionCardsExpression(Surface::ide, includeHidden);
  const std::string sidebarScript = sidebarQuestionCardsExpression();

  std::vector<QuestionCard> all;
  bool pageRead = false;
  bool agentsSeen = false;
  bool sidebarRead = false;
  for (const auto& endpoint : endpoints) {
    if (auto page = agentsPage(endpoint, lookup)) {
      agentsSeen = pageRead = true;
      // The markup scrape runs before the sidebar script, so a card read from the page claims the
      // slot and the sidebar's twin carrying ids replaces it during the merge.
      appendDecoded(all, evaluateString(agentsScraper, *page, timeout), selected);
      auto sidebar = evaluateString(sidebarScript, *page, timeout);
      if (sidebar) sidebarRead = true;
      appendDecoded(all, sidebar, selected);
    }
    auto ides = idePages(endpoint, lookup);
    if (!ides.empty()) pageRead = true;
    // Editor pages get no selected agent, so their cards keep their own id or get a made-up one.
    for (const auto& ide : ides) appendDecoded(all, evaluateString(ideScraper, ide, timeout), std::nullopt);
  }
  if (!pageRead) return std::unexpected(ClientError::agentsPageMissing);
  if (agentsSeen && !sidebarRead) return std::unexpected(ClientError::invalidResponse);
  return mergeQuestionCards(all);
}

// Blank ids are dropped; with none left the result is empty before any endpoint is contacted. Only
// the agents page of the first endpoint that has one is used.
std::expected<std::vector<QuestionCard>, ClientError> probeQuestionCards(const std::vector<std::string>& composerIds,
                                                                         double timeout) {
  std::vector<std::string> ids;
  for (const auto& raw : composerIds) {
    std::string id = platform::text::trim(raw);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  if (ids.empty()) return std::vector<QuestionCard>{};
  auto commands = cursorProcessCommands();
  auto endpoints = debugEndpoints(commands);
  if (endpoints.empty()) return std::unexpected(ClientError::endpointUnavailable);
  std::optional<std::string> page;
  for (const auto& endpoint : endpoints) {
    page = agentsPage(endpoint, std::min(timeout, kQuestionsPageLookupCap));
    if (page) break;
  }
  if (!page) return std::unexpected(ClientError::agentsPageMissing);

  auto previous = selectedAgent(commands);
  const std::string scraper = questionCardsExpression(Surface::agents, true);
  std::set<std::string> seen;
  std::vector<QuestionCard> result;
  for (const auto& id : ids) {
    // A failed selection run, or one that returns false, skips this id without reading the page.
    auto selected = evaluate(selectionExpression(id), *page, std::min(timeout, kQuestionsSelectionCap));
    if (!selected || !*selected) continue;
    waitForSelection(id, commands, std::min(timeout, kQuestionsSelectionWaitCap));
    // The scraper includes hidden elements here, and the id is passed as the selected agent so
    // cards without their own id are attributed to it.
    auto text = evaluateString(scraper, *page, timeout);
    if (!text) continue;
    for (auto& card : decodeQuestionCards(*text, id)) {
      // Made-up ids are replaced by the probed id before deduplication, and the first card of each
      // identity across all ids is kept.
      if (card.conversationId.starts_with(kSyntheticConversationPrefix)) card.conversationId = id;
      if (seen.insert(card.identity()).second) result.push_back(std::move(card));
    }
  }
  // The previous selection is restored only when there was a non-empty one, and the outcome of
  // that run does not affect the result.
  if (previous && !previous->empty()) evaluate(selectionExpression(*previous), *page, std::min(timeout, kQuestionsSelectionCap));
  return result;
}

}  // namespace flarepost::CursorCDPJumpClient
