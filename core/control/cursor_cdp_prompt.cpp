/*
 * Sends a prompt to a Cursor conversation found by composer id, or stops its running turn, in
 * either the agents window or an IDE page. Each operation builds a per-page attempt and hands it
 * to drive. drive tries the page remembered in the route cache first, then the matching pages of
 * each discovered endpoint, and caches the page that succeeds. Page scripts are put together from
 * a head that binds the inputs, the selector tables, shared helpers and a body. They run through
 * Runtime.evaluate with the promise awaited. A page on which a click may have happened is not
 * retried within the call.
 */
#include "platform/json_full.h"
#include "core/control/cursor_cdp_prompt.h"

#include <algorithm>
#include <functional>
#include <set>

#include "core/control/cursor_cdp_agents.h"
#include "core/control/cursor_cdp_discovery.h"
#include "core/control/cursor_cdp_pacing.h"
#include "core/control/cursor_cdp_pages.h"
#include "core/control/cursor_cdp_route_cache.h"
#include "core/control/cursor_cdp_script.h"
#include "core/control/cursor_cdp_transport.h"
#include "platform/text.h"

namespace flarepost::CursorCDPJumpClient {

namespace {

using platform::json::Json;

// A page-list request gets 15% of the caller's timeout, capped at 0.5 s. Evaluation gets the
// remainder, but never less than 1.5 s.
constexpr double kPromptPageShare = 0.15;
constexpr double kPromptPageCap = 0.5;
constexpr double kEvaluateFloor = 1.5;

// These limits apply to the agents selection steps. Each pause goes through pacedSleep, so tests
// can shorten it.
constexpr double kPromptSelectionCap = 0.8;
constexpr int kSelectionTries = 4;
constexpr double kSelectionRetryPause = 0.3;
constexpr double kAfterSelectionPause = 0.15;
constexpr double kPromptSelectionWaitCap = 0.6;

// These are per-step caps for runAgentsComposer. The send click uses kClickFloor as a minimum
// instead, because its script alone can wait 2.5 s for a stop button to turn back and then 2 s for
// the editor to empty.
constexpr double kClearCap = 2.0;
constexpr double kStopCap = 2.5;
constexpr double kAfterStopPause = 0.2;
constexpr double kInsertCap = 1.0;
constexpr double kClickFloor = 3.5;

// Keeps the array's order. firstMatch depends on it: the earliest selector that matches wins.
template <std::size_t N>
Json listJson(const std::array<std::string_view, N>& list) {
  Json out = Json::array();
  for (auto s : list) out.push_back(std::string(s));
  return out;
}

// The keys must be the names the script bodies read from selectors: agentsEditor, agentsSend,
// ideEditor and ideSend.
std::string selectorTables() {
  Json tables = {{"agentsEditor", listJson(kAgentsEditorSelectors)},
                 {"agentsSend", listJson(kAgentsSendSelectors)},
                 {"ideEditor", listJson(kIdeEditorSelectors)},
                 {"ideSend", listJson(kIdeSendSelectors)}};
  return embedJson(tables, "{}");
}

// Shared by every script: the selector tables, element texts and labels, and the
// Enter key event used when no send button is ready.
constexpr std::string_view kHelpers = R"JS(;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const visibleText = (el) => {
    let text = '';
    try { text = el.innerText || el.textContent || ''; } catch (e) { text = ''; }
    return String(text).replace(/\u00a0/g, ' ').trim();
  };
  const firstMatch = (list) => {
    for (const selector of list) {
      let found = null;
      try { found = document.querySelector(selector); } catch (e) { found = null; }
      if (found) return found;
    }
    return null;
  };
  const ariaLabel = (el) => String(el.getAttribute('aria-label') || '').toLowerCase();
  const fullLabel = (el) => (String(el.getAttribute('aria-label') || '') + ' ' + String(el.textContent || '')).toLowerCase();
  const isDisabled = (el) => el.disabled === true || el.hasAttribute('disabled');
  const pressEnter = (editor) => editor.dispatchEvent(new KeyboardEvent('keydown', {
    key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true, cancelable: true, metaKey: true,
  }));
  const waitEmpty = async (editor, ms) => {
    const until = Date.now() + ms;
    while (true) {
      if (visibleText(editor) === '') return true;
      if (Date.now() >= until) return false;
      await sleep(50);
    }
  };
)JS";

// Resolves true only when the message was typed in and the editor emptied within 1.5 s of sending;
// it refuses an editor that already holds text. With a Lexical editor it dispatches the registered
// command whose listener source inserts text, and otherwise loads a one-paragraph state. Without
// Lexical it uses execCommand, then a beforeinput event. On a failed insert it empties the editor,
// so no partial prompt is left. On agents it clicks a stop button first. With no ready send button
// it sends a Cmd+Enter keydown.
constexpr std::string_view kSubmissionBody = R"JS(
  try {
    const editorList = surface === 'ide' ? selectors.ideEditor : selectors.agentsEditor;
    const sendList = surface === 'ide' ? selectors.ideSend : selectors.agentsSend;
    const editor = firstMatch(editorList);
    if (!editor || visibleText(editor) !== '') return false;
    editor.focus();
    const lexical = editor.__lexicalEditor;
    const load = (root) => {
      try { lexical.setEditorState(lexical.parseEditorState(JSON.stringify({ root }))); } catch (e) {}
    };
    const messageDocument = () => ({
      children: [{
        children: [{ detail: 0, format: 0, mode: 'normal', style: '', text: message, type: 'text', version: 1 }],
        direction: 'ltr', format: '', indent: 0, type: 'paragraph', version: 1,
      }],
      direction: 'ltr', format: '', indent: 0, type: 'root', version: 1,
    });
    const emptyDocument = () => ({
      children: [{ children: [], direction: null, format: '', indent: 0, type: 'paragraph', version: 1 }],
      direction: null, format: '', indent: 0, type: 'root', version: 1,
    });
    let inserted = false;
    if (lexical) {
      await sleep(60);
      try {
        let chosen;
        let found = false;
        for (const [command, groups] of lexical._commands) {
          const sources = [];
          for (const group of groups || []) for (const listener of group || []) sources.push(String(listener));
          const source = sources.join('\n');
          if (source.includes('insertText(n)') && source.includes('typeof n')) { chosen = command; found = true; break; }
        }
        if (found) inserted = lexical.dispatchCommand(chosen, message) === true;
      } catch (e) { inserted = false; }
      if (!inserted || visibleText(editor) !== message) {
        load(messageDocument());
        inserted = visibleText(editor) === message;
      }
    } else {
      try {
        document.execCommand('selectAll', false);
        inserted = document.execCommand('insertText', false, message) === true;
      } catch (e) { inserted = false; }
      if (!visibleText(editor).includes(message)) {
        try {
          editor.dispatchEvent(new InputEvent('beforeinput', {
            bubbles: true, cancelable: true, composed: true, inputType: 'insertText', data: message,
          }));
        } catch (e) {}
        inserted = visibleText(editor).includes(message);
      }
    }
    await sleep(100);
    if (!inserted || !visibleText(editor).includes(message)) {
      if (lexical) {
        load(emptyDocument());
      } else {
        try { editor.focus(); document.execCommand('selectAll', false); document.execCommand('delete', false); } catch (e) {}
      }
      return false;
    }
    let button = firstMatch(sendList);
    if (surface === 'agents' && button && ariaLabel(button).includes('stop')) {
      button.click();
      const until = Date.now() + 2500;
      while (Date.now() < until) {
        await sleep(80);
        const again = firstMatch(sendList);
        if (again && !ariaLabel(again).includes('stop') && !ariaLabel(again).includes('voice')) break;
      }
    }
    button = firstMatch(sendList);
    const ready = button !== null && (surface === 'ide'
      ? !button.classList.contains('mic-icon-showing') && button.querySelector('.codicon-arrow-up-two') !== null
      : !isDisabled(button) && !ariaLabel(button).includes('voice') && !ariaLabel(button).includes('stop'));
    if (ready) button.click(); else pressEnter(editor);
    return await waitEmpty(editor, 1500);
  } catch (e) {
    return false;
  }
})())JS";

// Sends whatever the editor already holds. A non-empty expected aborts unless the editor text
// contains it. With no listed send button, it looks through every button by label text. A stop
// button is clicked and awaited for up to 2.5 s, and Enter is pressed when no enabled send button
// remains. It returns true only when the editor empties within 2 s.
constexpr std::string_view kClickSendBody = R"JS(
  try {
    const editor = firstMatch(selectors.agentsEditor);
    if (!editor) return false;
    if (expected !== '' && !visibleText(editor).includes(expected)) return false;
    const findButton = () => {
      const listed = firstMatch(selectors.agentsSend);
      if (listed) return listed;
      return Array.from(document.querySelectorAll('button, [role="button"]')).find((el) => {
        const label = fullLabel(el);
        return label.includes('send') || label.includes('stop') || label.includes('发送');
      }) || null;
    };
    let button = findButton();
    if (button && fullLabel(button).includes('stop')) {
      button.click();
      const until = Date.now() + 2500;
      while (Date.now() < until) {
        await sleep(80);
        const again = findButton();
        if (again && !fullLabel(again).includes('stop') && !fullLabel(again).includes('voice')) break;
      }
    }
    button = findButton();
    const ready = button !== null && !isDisabled(button) &&
      !fullLabel(button).includes('voice') && !fullLabel(button).includes('stop');
    if (ready) button.click(); else pressEnter(editor);
    return await waitEmpty(editor, 2000);
  } catch (e) {
    return false;
  }
})())JS";

// Clicks the first enabled element whose label or text contains "stop". True means a click
// happened, not that a turn was running.
constexpr std::string_view kStopBody = R"JS(
  try {
    const button = Array.from(document.querySelectorAll('button, [role="button"]'))
      .find((el) => fullLabel(el).includes('stop') && !isDisabled(el));
    if (!button) return false;
    button.click();
    await sleep(80);
    return true;
  } catch (e) {
    return false;
  }
})())JS";

// When text remains after select-all and delete, it selects the editor's contents with an explicit
// range and deletes again. It returns true whenever the editor exists, even if text is still left.
constexpr std::string_view kClearBody = R"JS(
  try {
    const editor = firstMatch(selectors.agentsEditor);
    if (!editor) return false;
    editor.focus();
    await sleep(40);
    document.execCommand('selectAll', false);
    document.execCommand('delete', false);
    if (visibleText(editor) !== '') {
      const range = document.createRange();
      range.selectNodeContents(editor);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      document.execCommand('delete', false);
    }
    return true;
  } catch (e) {
    return false;
  }
})())JS";

// The order matters: the head opens the async function and binds its inputs, then selectors and
// the helpers are declared, and the body closes with "})())". The result is one self-invoking
// expression.
std::string scriptWithHelpers(std::string head, std::string_view body) {
  head += "\n  const selectors = ";
  head += selectorTables();
  head += kHelpers;
  head += body;
  return head;
}

// awaitPromise yields the async function's resolved value, and returnByValue returns it as JSON.
// userGesture lets the scripted clicks and execCommand act as user input.
Json promptEvaluateParams(const std::string& script) {
  return Json{{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}, {"userGesture", true}};
}

// How an attempt on one page ended. A page on which the submit or stop click may have
// happened is not tried again within the call: a prompt must not be sent twice.
enum class Attempt { succeeded, failed, failedAfterClick };
using AttemptOn = std::function<Attempt(const std::string& page)>;

// reachedClick is set once the send script was issued, whatever it reported, so the caller treats
// that page as possibly sent.
struct ComposerOutcome {
  bool sent = false;
  bool reachedClick = false;
};

// Runs on one session, each step with its own cap. It clears the editor (giving up before any
// click if that fails), clicks any stop button, pauses, clears again, inserts the message through
// Input.insertText, then runs the send script expecting that text. Only the first clear and the
// send result are checked.
ComposerOutcome runAgentsComposer(const std::string& message, const std::string& page, double evaluateTimeout) {
  const double e = evaluateTimeout;
  CdpSession session(page);
  auto cleared = session.send("Runtime.evaluate", promptEvaluateParams(clearAgentsEditorScript()), std::min(e, kClearCap));
  if (!cleared || !cdpBool(*cleared)) {
    session.close();
    return {};
  }
  session.send("Runtime.evaluate", promptEvaluateParams(stopTurnScript()), std::min(e, kStopCap));
  pacedSleep(kAfterStopPause);
  session.send("Runtime.evaluate", promptEvaluateParams(clearAgentsEditorScript()), std::min(e, kClearCap));
  session.send("Input.insertText", Json{{"text", message}}, std::min(e, kInsertCap));
  auto clicked =
      session.send("Runtime.evaluate", promptEvaluateParams(clickAgentsSendExpression(message)), std::max(e, kClickFloor));
  session.close();
  return {clicked && cdpBool(*clicked), true};
}

// The selection tries of an agents attempt; true when one clicked the conversation.
bool selectForAttempt(const std::string& id, const std::string& page, double evaluateTimeout) {
  const std::string script = selectionExpression(id);
  for (int attempt = 0; attempt < kSelectionTries; ++attempt) {
    if (attempt > 0) pacedSleep(kSelectionRetryPause);
    auto selected = evaluate(script, page, std::min(evaluateTimeout, kPromptSelectionCap));
    // waitForSelection's result is ignored: a selection script that reported true counts as
    // selected.
    if (selected && *selected) {
      pacedSleep(kAfterSelectionPause);
      waitForSelection(id, discoverySnapshot().commands, std::min(evaluateTimeout, kPromptSelectionWaitCap));
      return true;
    }
  }
  return false;
}

// An empty result, such as from a failed or timed-out evaluation, counts as false.
bool evaluatesTrue(const std::string& script, const std::string& page, double timeout) {
  auto result = evaluate(script, page, timeout);
  return result && *result;
}

// Any failure on the remembered page forgets it, and a failure after a click also bars that page
// from the scan. The scan goes through endpoints in order: for ide every non-agents page, for
// agents the one agents page. It stops at the first success. No endpoints gives
// endpointUnavailable. Pages that were found but none succeeded gives submissionFailed. No page of
// the surface at all gives agentsPageMissing, on either surface.
std::expected<void, ClientError> drive(const std::string& id, Surface surface, const PromptBudget& budget,
                                       const AttemptOn& attempt) {
  auto& cache = routeCache();
  const CachedRouteKey key{id, surface};
  std::set<std::string> clicked;
  if (auto remembered = cache.page(key)) {
    const Attempt outcome = attempt(*remembered);
    if (outcome == Attempt::succeeded) return {};
    if (outcome == Attempt::failedAfterClick) clicked.insert(*remembered);
    cache.forgetPage(key);
  }

  // Discovery runs only after the cached page failed, so a working cached page avoids the
  // page-list requests.
  const auto snapshot = discoverySnapshot();
  if (snapshot.endpoints.empty()) return std::unexpected(ClientError::endpointUnavailable);
  auto tryPage = [&](const std::string& page) {
    if (clicked.contains(page)) return false;
    const Attempt outcome = attempt(page);
    if (outcome == Attempt::succeeded) {
      cache.remember(id, surface, page);
      return true;
    }
    if (outcome == Attempt::failedAfterClick) clicked.insert(page);
    return false;
  };
  bool foundTarget = false;
  for (const auto& endpoint : snapshot.endpoints) {
    if (surface == Surface::ide) {
      const auto pages = idePages(endpoint, budget.pageTimeout);
      // Set when any page exists, even if every attempt on it failed or was skipped after an
      // earlier click.
      if (!pages.empty()) foundTarget = true;
      for (const auto& page : pages) {
        if (tryPage(page)) return {};
      }
    } else {
      auto page = agentsPage(endpoint, budget.pageTimeout);
      if (!page) continue;
      foundTarget = true;
      if (tryPage(*page)) return {};
    }
  }
  return std::unexpected(foundTarget ? ClientError::submissionFailed : ClientError::agentsPageMissing);
}

}  // namespace

// For timeout 10: page = min(1.5, 0.5) = 0.5 and evaluate = max(10 − 1, 1.5) = 9. For timeout 2:
// page 0.3 and evaluate max(1.4, 1.5) = 1.5. interruptTurnBudget subtracts only one page share, so
// 10 gives 9.5.
PromptBudget sendPromptBudget(double timeout) {
  const double page = std::min(timeout * kPromptPageShare, kPromptPageCap);
  return {page, std::max(timeout - 2 * page, kEvaluateFloor)};
}

PromptBudget interruptTurnBudget(double timeout) {
  const double page = std::min(timeout * kPromptPageShare, kPromptPageCap);
  return {page, std::max(timeout - page, kEvaluateFloor)};
}

// The id may appear anywhere in the serialised document, so any page that mentions it counts as
// mounted.
std::string composerMountedExpression(const std::string& composerId) {
  return "document.documentElement.outerHTML.includes(" + embedText(composerId) + "[0])";
}

// The body uses the IDE selectors only when surface is "ide", and clicks a stop button first only
// when it is "agents".
std::string submissionExpression(const std::string& message, Surface surface) {
  std::string head = "(async () => {\n  const message = ";
  head += embedText(message);
  head += "[0];\n  const surface = ";
  head += embedText(rawValue(surface));
  head += "[0];";
  return scriptWithHelpers(std::move(head), kSubmissionBody);
}

std::string clickAgentsSendExpression(const std::string& expected) {
  std::string head = "(async () => {\n  const expected = ";
  head += embedText(expected);
  head += "[0];";
  return scriptWithHelpers(std::move(head), kClickSendBody);
}

// The stop and clear bodies take no inputs, so their head only opens the async function.
std::string stopTurnScript() { return scriptWithHelpers("(async () => {", kStopBody); }

std::string clearAgentsEditorScript() { return scriptWithHelpers("(async () => {", kClearBody); }

// Reports only whether the send script succeeded; false can still follow a click.
bool submitAgentsComposer(const std::string& message, const std::string& page, double evaluateTimeout) {
  // Text that cannot travel as JSON would leave the editor empty and be "sent" as nothing.
  if (!platform::text::isValidUtf8(message)) return false;
  return runAgentsComposer(message, page, evaluateTimeout).sent;
}

std::expected<void, ClientError> sendPrompt(const std::string& composerId, const std::string& message, Surface surface,
                                            double timeout) {
  // Both inputs are trimmed. If either is empty after trimming, the call returns targetNotFound
  // before any page is touched.
  const std::string id = platform::text::trim(composerId);
  const std::string text = platform::text::trim(message);
  if (id.empty() || text.empty()) return std::unexpected(ClientError::targetNotFound);
  // Such text would reach the scripts as "" and match any page or send an empty prompt.
  if (!platform::text::isValidUtf8(id) || !platform::text::isValidUtf8(text)) {
    return std::unexpected(ClientError::invalidResponse);
  }
  const PromptBudget budget = sendPromptBudget(timeout);
  const double e = budget.evaluateTimeout;
  AttemptOn attempt;
  if (surface == Surface::ide) {
    // A page without the id in its HTML fails cleanly, so the next page is tried. Once the
    // submission script has run, a false result counts as a possible send.
    attempt = [&](const std::string& page) {
      if (!evaluatesTrue(composerMountedExpression(id), page, e)) return Attempt::failed;
      return evaluatesTrue(submissionExpression(text, Surface::ide), page, e) ? Attempt::succeeded
                                                                               : Attempt::failedAfterClick;
    };
  } else {
    attempt = [&](const std::string& page) {
      // Typing without the conversation selected would send it to whichever one is shown.
      if (!selectForAttempt(id, page, e)) return Attempt::failed;
      // reachedClick is false only when the first clear failed, so only then may the page be tried
      // again.
      const auto outcome = runAgentsComposer(text, page, e);
      if (outcome.sent) return Attempt::succeeded;
      return outcome.reachedClick ? Attempt::failedAfterClick : Attempt::failed;
    };
  }
  return drive(id, surface, budget, attempt);
}

// Same flow as sendPrompt but without a message. The page is ready when the id is mounted (ide) or
// selected (agents); then the stop script runs once.
std::expected<void, ClientError> interruptTurn(const std::string& composerId, Surface surface, double timeout) {
  const std::string id = platform::text::trim(composerId);
  if (id.empty()) return std::unexpected(ClientError::targetNotFound);
  if (!platform::text::isValidUtf8(id)) return std::unexpected(ClientError::invalidResponse);
  const PromptBudget budget = interruptTurnBudget(timeout);
  const double e = budget.evaluateTimeout;
  AttemptOn attempt = [&](const std::string& page) {
    const bool ready = surface == Surface::ide ? evaluatesTrue(composerMountedExpression(id), page, e)
                                               : selectForAttempt(id, page, e);
    if (!ready) return Attempt::failed;
    // A false stop result, which also occurs when no stop button exists, bars the page for the
    // rest of this call.
    return evaluatesTrue(stopTurnScript(), page, e) ? Attempt::succeeded : Attempt::failedAfterClick;
  };
  return drive(id, surface, budget, attempt);
}

}  // namespace flarepost::CursorCDPJumpClient
