/*
 * Answers a question card in a Cursor conversation, either through Cursor's internal questionnaire
 * submission or by clicking the card in the page. answerQuestion first selects the card's
 * conversation in the agents sidebar when it is not already selected, and a ScopeExit reselects
 * the previous one on every exit. When the card allows it, submitPendingQuestionnaire builds a
 * draft with questionnaireDraft. It pauses the renderer inside getStates to reach the composer
 * service, stores the agent and draft on window, resumes, then submits in a separate evaluation,
 * while PausedRendererGuard undoes the debugger state. When that path is unavailable or fails,
 * questionAnswerExpression clicks the matching option and the Continue button on each candidate
 * page.
 */
#include "platform/json_full.h"
#include "core/control/cursor_cdp_answer.h"

#include <algorithm>

#include "core/control/cursor_cdp_agents.h"
#include "core/control/cursor_cdp_discovery.h"
#include "core/control/cursor_cdp_pacing.h"
#include "core/control/cursor_cdp_pages.h"
#include "core/control/cursor_cdp_script.h"
#include "core/control/cursor_cdp_transport.h"
#include "platform/text.h"

namespace flarepost::CursorCDPJumpClient {

namespace {

using platform::json::Json;

// Caps and pauses for clicking the card's conversation in the sidebar before answering: each
// evaluation is limited to 0.8 s and up to 3 attempts run 0.3 s apart.
constexpr double kPageLookupCap = 0.5;
constexpr double kSelectionCap = 0.8;
constexpr double kSelectionWaitCap = 0.6;
constexpr double kSelectionPause = 0.3;
constexpr int kSelectionAttempts = 3;

// The internal submit gets at least 5 s even when the caller's timeout is shorter.
constexpr double kInternalSubmitFloor = 5.0;
constexpr double kStepCap = 1.5;       // enable, handle, breakpoint
// Per-step caps for the paused-renderer sequence. Cleanup calls use a fixed 0.8 s whatever the
// caller's timeout.
constexpr double kPauseCap = 2.5;
constexpr double kFrameEvalCap = 2.0;
constexpr double kResumeCap = 1.0;
constexpr double kCleanupTimeout = 0.8;
// Floor for awaiting the page-side submit promise after the renderer resumes.
constexpr double kStashSubmitFloor = 3.0;

// Objects created during the submit go into one group, so the guard releases them all with a
// single Runtime.releaseObjectGroup.
constexpr std::string_view kObjectGroup = "sableAsk";
// Evaluates to the getStates function itself, not a call, so its objectId can carry a
// function-call breakpoint. When the provider is absent, `&&` yields a falsy value with no
// objectId and the submit fails early.
constexpr std::string_view kGetStatesHandle =
    "window.__SSG_COMPOSER_PROVIDER__ && window.__SSG_COMPOSER_PROVIDER__.getStates";
// Calling getStates hits the breakpoint and pauses the renderer inside it.
constexpr std::string_view kGetStatesCall = "window.__SSG_COMPOSER_PROVIDER__.getStates()";

// Runs in the frame paused inside getStates, where `this` is the composer service.
constexpr std::string_view kPayloadHead = R"JS((function (payload) {
  const service = this;
  let agentRef = null;
  let stage = 'handle';
  const fail = (at) => {
    try { if (agentRef && typeof agentRef.dispose === 'function') agentRef.dispose(); } catch (e) {}
    return { ok: false, stage: at };
  };
  const isObject = (o) => o !== null && (typeof o === 'object' || typeof o === 'function');
  const read = (o, key) => { try { return o[key]; } catch (e) { return undefined; } };
  const isRepository = (o) => {
    try {
      return (typeof o.getAgent === 'function' && typeof o.getAgentHeader === 'function') ||
        (isObject(o.delegate) && typeof o.delegate.getAgent === 'function');
    } catch (e) { return false; }
  };
  const seen = new Set();
  const findRepository = (o, depth) => {
    if (!isObject(o) || depth > 4 || seen.has(o)) return null;
    seen.add(o);
    if (isRepository(o)) return o;
    let names = [];
    try { names = Object.getOwnPropertyNames(o); } catch (e) {}
    for (const name of names) {
      if (!/_services|_parent|_instances|delegate|Service|service/.test(name) && !name.startsWith('_')) continue;
      const found = findRepository(read(o, name), depth + 1);
      if (found) return found;
    }
    try {
      if (o instanceof Map || (typeof o.values === 'function' && 'size' in o)) {
        for (const entry of o.values()) {
          const instance = isObject(entry) && read(entry, 'instance') ? read(entry, 'instance') : entry;
          const found = findRepository(instance, depth + 1);
          if (found) return found;
        }
      }
    } catch (e) {}
    return null;
  };
  try {
    const cid = String(payload.conversationId);
    const handle = typeof service.getHandleIfLoaded === 'function' ? service.getHandleIfLoaded(cid) : null;
    if (!handle) return fail('handle');
    stage = 'repo';
    const repository = findRepository(read(service, '_instantiationService') || read(service, 'instantiationService'), 0);
    const direct = repository && typeof repository.getAgent === 'function';
    const delegated = repository && isObject(repository.delegate) && typeof repository.delegate.getAgent === 'function';
    if (!direct && !delegated) return fail('repo');
    stage = 'agent';
    try { agentRef = direct ? repository.getAgent(cid) : null; } catch (e) { agentRef = null; }
    if (!agentRef && delegated) {
      try { agentRef = repository.delegate.getAgent(cid); } catch (e) { agentRef = null; }
    }
    if (!agentRef || typeof agentRef.submitPendingQuestionnaire !== 'function') return fail('agent');
    stage = 'former';
    const data = read(handle, 'data');
    const capabilities = isObject(data) && Array.isArray(data.capabilities) ? data.capabilities : [];
    const former = capabilities.find((c) => isObject(c) && typeof c.getBubbleIdByToolCallId === 'function');
    if (!former) return fail('former');
    stage = 'params';
    const bubbleId = former.getBubbleIdByToolCallId(payload.toolCallId);
    const bubble = bubbleId && typeof former.getBubbleData === 'function' ? former.getBubbleData(bubbleId) : undefined;
    let params = isObject(bubble) ? bubble.params : undefined;
    if (isObject(params) && params.value !== undefined && !params.questions) params = params.value;
    if (!isObject(params) || !params.questions) return fail('params');
    const questionId = String(payload.questionId);
    const freeformText = payload.freeformText === undefined || payload.freeformText === null ? '' : String(payload.freeformText);
    const draft = {
      selections: { [questionId]: Array.isArray(payload.optionIds) ? payload.optionIds : [] },
      freeformTexts: freeformText ? { [questionId]: freeformText } : {},
      freeformRichTexts: {},
    };
    window.__sablePendingAskSubmit = { agentRef, questionnaire: { toolCallId: payload.toolCallId, bubbleId, params }, draft };
    return { ok: true, stage: 'stash' };
  } catch (e) {
    return fail(stage);
  }
}).call(this, )JS";

// Reads and clears the stash before submitting, so running the script again cannot submit the same
// draft twice. The agent reference is disposed in `finally` whether the submit resolves, throws or
// returns falsy.
constexpr std::string_view kStashSubmit = R"JS((async () => {
  const stash = window.__sablePendingAskSubmit;
  window.__sablePendingAskSubmit = undefined;
  if (!stash || !stash.agentRef) return false;
  try {
    return Boolean(await stash.agentRef.submitPendingQuestionnaire(stash.questionnaire, stash.draft));
  } catch (e) {
    return false;
  } finally {
    try { if (typeof stash.agentRef.dispose === 'function') stash.agentRef.dispose(); } catch (e) {}
  }
})())JS";

// `input` receives the [prompt, choice] JSON array; the body returns false for any other shape,
// including the "null" fallback.
constexpr std::string_view kAnswerHead = R"JS((async () => {
  const input = )JS";

// A control matches when its normalised text equals the normalised choice, or the choice
// as cleaned: letter badges ("A", "B") sit in the control's text but not in the choice,
// whose own first letter the badge rule would otherwise strip.
constexpr std::string_view kAnswerBody = R"JS(;
  if (!Array.isArray(input) || input.length !== 2 || typeof input[0] !== 'string' || typeof input[1] !== 'string') {
    return false;
  }
  const [prompt, choice] = input;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const clean = (value) => String(value === undefined || value === null ? '' : value).replace(/\s+/g, ' ').trim();
  const textOf = (el) => { try { return String(el.innerText || el.textContent || ''); } catch (e) { return ''; } };
  const isVisible = (el) => {
    try {
      const style = window.getComputedStyle(el);
      if (style.display === 'none' || style.visibility === 'hidden') return false;
      const box = el.getBoundingClientRect();
      return box.width > 0 && box.height > 0;
    } catch (e) { return false; }
  };
  const normalized = (value) => clean(value).replace(/^[A-H]\s*[.)]?\s*/i, '').replace(/^\d+\s*[.)]\s*/, '');
  const wantedPrompt = clean(prompt);
  const wanted = normalized(choice);
  const cleanedChoice = clean(choice);
  const putText = (field) => {
    field.focus();
    if ('value' in field) {
      const proto = Object.getPrototypeOf(field);
      const descriptor = proto ? Object.getOwnPropertyDescriptor(proto, 'value') : undefined;
      if (descriptor && typeof descriptor.set === 'function') descriptor.set.call(field, choice);
      else field.value = choice;
      field.dispatchEvent(new Event('input', { bubbles: true }));
    } else {
      document.execCommand('insertText', false, choice);
    }
  };
  const submits = Array.from(document.querySelectorAll('button,[role="button"]'))
    .filter((el) => isVisible(el) && /^Continue(?:\s|$)/i.test(clean(textOf(el))));
  for (const submit of submits) {
    try {
      let card = null;
      let node = submit.parentElement;
      for (let i = 0; i < 12 && node; i += 1, node = node.parentElement) {
        if (clean(textOf(node)).includes(wantedPrompt)) { card = node; break; }
      }
      if (!card) continue;
      const controls = Array.from(card.querySelectorAll('[role="radio"],[role="option"],button,[role="button"]'))
        .filter(isVisible);
      let option = controls.find((control) => {
        const text = normalized(textOf(control));
        return text.length > 0 && (text === wanted || text === cleanedChoice);
      });
      if (option) {
        option.click();
      } else {
        option = controls.find((control) => /^Other(?:\.\.\.)?$/i.test(normalized(textOf(control))));
        if (option) {
          option.click();
          await sleep(80);
          const field = Array.from(card.querySelectorAll('textarea,input,[contenteditable="true"]')).find(isVisible);
          if (field) putText(field);
        }
      }
      if (!option) continue;
      await sleep(100);
      if (submit.disabled === true || submit.getAttribute('aria-disabled') === 'true') continue;
      submit.click();
      return true;
    } catch (e) {}
  }
  return false;
})())JS";

std::string stashSubmitExpression() { return std::string(kStashSubmit); }

// The head ends with `.call(this, `. The payload JSON becomes its argument, and `this` stays the
// paused frame's receiver; the ")" closes the call.
std::string payloadExpression(const std::string& payloadJson) {
  std::string script(kPayloadHead);
  script += payloadJson;
  script += ")";
  return script;
}

// The returned pointer stays valid only while the map is unchanged; null means the key is absent.
const std::string* lookup(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Follows the keys through nested objects, for example {"result", "objectId"} on a
// Runtime.evaluate reply. Returns nullopt if any step is not an object, a key is missing, or the
// final value is not a string.
std::optional<std::string> stringAt(const Json& object, std::initializer_list<const char*> path) {
  const Json* at = &object;
  for (const char* key : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// Holds the page's debugger state during an internal submit. Whatever way the submit
// ends, the breakpoint, debugger and object group are cleaned up once armed, the page
// is resumed unless it already was, and the connection is closed: a renderer left
// paused freezes the user's Cursor.
class PausedRendererGuard {
 public:
  PausedRendererGuard(CdpSession& session, double timeout) : session_(session), timeout_(timeout) {}
  ~PausedRendererGuard() { finish(); }
  PausedRendererGuard(const PausedRendererGuard&) = delete;
  PausedRendererGuard& operator=(const PausedRendererGuard&) = delete;

  // Called only once the breakpoint exists. A nullopt id skips the removal step, but disable and
  // release still run.
  void armCleanup(std::optional<std::string> breakpointId) {
    cleanupArmed_ = true;
    breakpointId_ = std::move(breakpointId);
  }
  // Sends Debugger.resume at most once. resumeOwed_ starts true, so finish resumes even when no
  // pause was ever observed.
  void resume() {
    if (!resumeOwed_) return;
    resumeOwed_ = false;
    session_.send("Debugger.resume", Json::object(), std::min(timeout_, kResumeCap));
  }
  // finished_ makes finish and the destructor run the cleanup once. Exceptions from the sends are
  // swallowed so session_.close() always runs.
  void finish() {
    if (finished_) return;
    finished_ = true;
    try {
      if (cleanupArmed_) {
        if (breakpointId_) {
          session_.send("Debugger.removeBreakpoint", Json{{"breakpointId", *breakpointId_}}, kCleanupTimeout);
        }
        session_.send("Debugger.disable", Json::object(), kCleanupTimeout);
        session_.send("Runtime.releaseObjectGroup", Json{{"objectGroup", kObjectGroup}}, kCleanupTimeout);
      }
      resume();
    } catch (...) {
    }
    session_.close();
  }

 private:
  CdpSession& session_;
  double timeout_;
  bool cleanupArmed_ = false;
  bool resumeOwed_ = true;
  bool finished_ = false;
  std::optional<std::string> breakpointId_;
};

// Runs the restore action when the scope ends, if one is set. Not copyable, so the action cannot
// run twice.
class ScopeExit {
 public:
  explicit ScopeExit(RestoreAction action) : action_(std::move(action)) {}
  ~ScopeExit() {
    if (action_) action_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  RestoreAction action_;
};

// Endpoints are tried in order, each lookup capped at 0.5 s.
std::optional<std::string> firstAgentsPage(const std::vector<std::string>& endpoints, double timeout) {
  for (const auto& endpoint : endpoints) {
    if (auto page = agentsPage(endpoint, std::min(timeout, kPageLookupCap))) return page;
  }
  return std::nullopt;
}

}  // namespace

// The trimmed question id and choice must both be non-empty. A choice matching a non-Other option
// is sent as that option's id, looked up by the option label, else by the raw answer when the
// label is not a key. Otherwise the draft selects the freeform Other id with the answer as text.
// Nullopt is returned only when the choice matches an option, no usable id is found and no Other
// option is offered.
std::optional<QuestionnaireDraft> questionnaireDraft(const QuestionCard& card, const std::string& choice) {
  std::string qid = card.questionId ? platform::text::trim(*card.questionId) : std::string();
  std::string answer = platform::text::trim(choice);
  if (qid.empty() || answer.empty()) return std::nullopt;

  const std::string wanted = normalizedOptionLabel(answer);
  auto matched = std::find_if(card.options.begin(), card.options.end(),
                              [&](const std::string& option) { return normalizedOptionLabel(option) == wanted; });
  auto selecting = [&](const std::string& id) {
    QuestionnaireDraft draft;
    draft.selections[qid] = {id};
    return draft;
  };
  if (matched != card.options.end() && !isOtherOptionLabel(*matched) && !card.optionIdsByLabel.empty()) {
    if (const std::string* id = lookup(card.optionIdsByLabel, *matched)) {
      if (!id->empty()) return selecting(*id);
    } else if (const std::string* byAnswer = lookup(card.optionIdsByLabel, answer); byAnswer && !byAnswer->empty()) {
      return selecting(*byAnswer);
    }
  }
  bool offersOther = std::any_of(card.options.begin(), card.options.end(),
                                 [](const std::string& option) { return isOtherOptionLabel(option); }) ||
                     std::any_of(card.optionIdsByLabel.begin(), card.optionIdsByLabel.end(),
                                 [](const auto& entry) { return isOtherOptionLabel(entry.first); });
  // A choice that matched no option still becomes a freeform answer even when the card lists no
  // Other option.
  if (!offersOther && matched != card.options.end()) return std::nullopt;
  QuestionnaireDraft draft;
  draft.selections[qid] = {std::string(freeformOtherOptionId)};
  draft.freeformTexts[qid] = answer;
  return draft;
}

// Sequence: enable the debugger, get the getStates handle and set a breakpoint on it. Then call it
// and wait for the pause, run the payload in the paused frame to stash the agent and draft,
// resume, and await the stashed submit. Each failure returns early; the guard handles cleanup.
std::expected<void, ClientError> submitPendingQuestionnaire(const QuestionCard& card, const std::string& choice,
                                                            const std::string& page, double timeout) {
  const double t = timeout;
  auto draft = questionnaireDraft(card, choice);
  if (!draft || !card.toolCallId || !card.questionId) return std::unexpected(ClientError::submissionFailed);

  // The draft is keyed by the trimmed question id.
  const std::string key = platform::text::trim(*card.questionId);
  Json optionIds = Json::array();
  if (auto it = draft->selections.find(key); it != draft->selections.end()) optionIds = it->second;
  std::string freeformText;
  if (auto it = draft->freeformTexts.find(key); it != draft->freeformTexts.end()) freeformText = it->second;
  Json payload = {{"conversationId", card.conversationId},
                  {"toolCallId", *card.toolCallId},
                  {"questionId", *card.questionId},
                  {"optionIds", optionIds},
                  {"freeformText", freeformText}};
  // embedJson falls back to the empty string here, so an empty result means the payload could not
  // be encoded.
  std::string payloadJson = embedJson(payload, "");
  if (payloadJson.empty()) return std::unexpected(ClientError::invalidResponse);

  CdpSession session(page);
  // Built right after the session so that every return below removes the breakpoint, disables the
  // debugger, resumes and closes the connection.
  PausedRendererGuard guard(session, t);

  if (auto enabled = session.send("Debugger.enable", Json::object(), std::min(t, kStepCap)); !enabled) {
    return std::unexpected(enabled.error());
  }
  // returnByValue is false so the reply holds a remote objectId for the function, which the
  // breakpoint call needs.
  auto handle = session.send("Runtime.evaluate",
                             Json{{"expression", kGetStatesHandle}, {"returnByValue", false}, {"objectGroup", kObjectGroup}},
                             std::min(t, kStepCap));
  auto objectId = handle ? stringAt(*handle, {"result", "objectId"}) : std::nullopt;
  if (!objectId) return std::unexpected(ClientError::submissionFailed);
  auto breakpoint = session.send("Debugger.setBreakpointOnFunctionCall", Json{{"objectId", *objectId}}, std::min(t, kStepCap));
  if (!breakpoint) return std::unexpected(ClientError::submissionFailed);
  // The debugger cleanup is armed only after the breakpoint was set.
  guard.armCleanup(stringAt(*breakpoint, {"breakpointId"}));

  // Not awaited: this evaluation stops at the breakpoint, so its reply cannot arrive until the
  // page resumes. The Debugger.paused event is what the code waits for instead.
  session.sendFireAndForget("Runtime.evaluate",
                            Json{{"expression", kGetStatesCall}, {"returnByValue", true}, {"objectGroup", kObjectGroup}});
  auto paused = session.waitForEvent("Debugger.paused", std::min(t, kPauseCap));
  std::optional<std::string> frame;
  if (paused) {
    auto frames = paused->find("callFrames");
    // The first call frame is the paused getStates call, whose receiver is the composer service.
    if (frames != paused->end() && frames->is_array() && !frames->empty()) frame = stringAt(frames->front(), {"callFrameId"});
  }
  // No pause within the cap is reported as a timeout; the guard still resumes and closes.
  if (!frame) return std::unexpected(ClientError::timeout);

  // Runs the payload in the paused frame, so `this` inside kPayloadHead is the service that
  // getStates was called on.
  auto evaluated = session.send("Debugger.evaluateOnCallFrame",
                                Json{{"callFrameId", *frame}, {"expression", payloadExpression(payloadJson)}, {"returnByValue", true}},
                                std::min(t, kFrameEvalCap));
  // Resumes before the result is examined, whether the evaluation succeeded or not. The stashed
  // submit is asynchronous and needs a running page.
  guard.resume();
  bool stashed = false;
  // Success requires result.value.ok to be exactly the boolean true; the stage string on failure
  // is not used.
  if (evaluated) {
    auto result = evaluated->find("result");
    if (result != evaluated->end() && result->is_object()) {
      auto value = result->find("value");
      if (value != result->end() && value->is_object()) {
        auto ok = value->find("ok");
        stashed = ok != value->end() && ok->is_boolean() && ok->get<bool>();
      }
    }
  }
  if (!stashed) return std::unexpected(ClientError::submissionFailed);

  // A separate evaluation after resume awaits the submit promise, with at least 3 s even for short
  // caller timeouts.
  auto submitted = session.send("Runtime.evaluate",
                                Json{{"expression", stashSubmitExpression()}, {"awaitPromise", true}, {"returnByValue", true}},
                                std::max(t, kStashSubmitFloor));
  if (!submitted || !cdpBool(*submitted)) return std::unexpected(ClientError::submissionFailed);
  return {};
}

// Prompt and choice travel as one JSON array. The "null" fallback makes the page script return
// false instead of failing to parse.
std::string questionAnswerExpression(const std::string& prompt, const std::string& choice) {
  std::string script(kAnswerHead);
  script += embedJson(Json::array({prompt, choice}), "null");
  script += kAnswerBody;
  return script;
}

// Returns the action that reselects the previous conversation, or a no-op. Nothing is done for
// non-agents surfaces, empty or synthetic ids, a conversation already selected, or when no agents
// page is found. Clicking is tried up to 3 times, 0.3 s apart, then Cursor's database is polled
// for up to 0.6 s with the result ignored. A restore is returned only when the previous selection
// was known and non-empty; it captures copies of the page and id and ignores its own result.
RestoreAction selectAnsweringConversation(const QuestionCard& card, const std::vector<std::string>& commands,
                                          const std::vector<std::string>& endpoints, double timeout) {
  RestoreAction nothing = [] {};
  const std::string& id = card.conversationId;
  if (card.surface != Surface::agents || id.empty() || id.starts_with(kSyntheticConversationPrefix)) return nothing;
  auto previous = selectedAgent(commands);
  if (previous == id) return nothing;
  auto page = firstAgentsPage(endpoints, timeout);
  if (!page) return nothing;

  const double selectionTimeout = std::min(timeout, kSelectionCap);
  bool selected = false;
  for (int attempt = 0; attempt < kSelectionAttempts && !selected; ++attempt) {
    if (attempt > 0) pacedSleep(kSelectionPause);
    auto clicked = evaluate(selectionExpression(id), *page, selectionTimeout);
    selected = clicked && *clicked;
  }
  if (!selected) return nothing;
  waitForSelection(id, commands, std::min(timeout, kSelectionWaitCap));
  if (!previous || previous->empty()) return nothing;
  return [page = *page, previous = *previous, selectionTimeout] {
    evaluate(selectionExpression(previous), page, selectionTimeout);
  };
}

std::expected<void, ClientError> answerQuestion(const QuestionCard& card, const std::string& choice, double timeout) {
  auto commands = cursorProcessCommands();
  auto endpoints = debugEndpoints(commands);
  if (endpoints.empty()) return std::unexpected(ClientError::endpointUnavailable);
  // Constructed before any answering, so the previous selection is restored on every return path,
  // including success.
  ScopeExit restore(selectAnsweringConversation(card, commands, endpoints, timeout));

  const double lookupTimeout = std::min(timeout, kPageLookupCap);
  if (card.canSubmitInternally()) {
    for (const auto& endpoint : endpoints) {
      auto page = agentsPage(endpoint, lookupTimeout);
      if (!page) continue;
      // Any failure, whatever its error, moves on to the next endpoint and finally to the
      // page-clicking path.
      if (submitPendingQuestionnaire(card, choice, *page, std::max(timeout, kInternalSubmitFloor))) return {};
    }
  }

  // userGesture marks the evaluation as initiated by the user, so the script's clicks and text
  // insertion are treated as user input.
  const Json params = {{"expression", questionAnswerExpression(card.prompt, choice)},
                       {"awaitPromise", true},
                       {"returnByValue", true},
                       {"userGesture", true}};
  bool triedPage = false;
  for (const auto& endpoint : endpoints) {
    std::vector<std::string> pages;
    // IDE cards are tried on every IDE page of the endpoint; other cards only on its agents page.
    // The first page whose script resolves to true ends the search.
    if (card.surface == Surface::ide) {
      pages = idePages(endpoint, lookupTimeout);
    } else if (auto page = agentsPage(endpoint, lookupTimeout)) {
      pages.push_back(*page);
    }
    for (const auto& page : pages) {
      triedPage = true;
      auto reply = cdpCall("Runtime.evaluate", params, page, timeout);
      if (reply && cdpBool(*reply)) return {};
    }
  }
  // submissionFailed means at least one page ran the script; agentsPageMissing means no endpoint
  // offered a page.
  return std::unexpected(triedPage ? ClientError::submissionFailed : ClientError::agentsPageMissing);
}

}  // namespace flarepost::CursorCDPJumpClient
