/*
 * Opens a new chat in Cursor's agents page for a workspace and sends it a prompt. It first finds
 * an agents page through the discovered endpoints. A prepare script then clicks New Chat and finds
 * the workspace in the project menu, synthetic arrow and Enter keys select it, and a create script
 * types the message, submits it and reads the new conversation id. Both scripts share one matching
 * prelude and report JSON that is decoded into OpenAgentsChatPayload, whose stage is mapped to a
 * ClientError. Last, the composer catalog is polled until the conversation is filed under the
 * wanted workspace, and the page is remembered in the route cache.
 */
#include "platform/json_full.h"
#include "core/control/cursor_cdp_new_chat.h"

#include <algorithm>

#include "core/catalog/cursor_composer_catalog.h"
#include "core/control/cursor_cdp_discovery.h"
#include "core/control/cursor_cdp_pacing.h"
#include "core/control/cursor_cdp_pages.h"
#include "core/control/cursor_cdp_paths.h"
#include "core/control/cursor_cdp_route_cache.h"
#include "core/control/cursor_cdp_script.h"
#include "core/control/cursor_cdp_transport.h"
#include "platform/files.h"
#include "platform/text.h"

namespace flarepost::CursorCDPJumpClient {

namespace {

using platform::json::Json;

// Inputs to newChatBudget, in seconds: the page lookup takes a share of the timeout up to a cap,
// each script gets at least the floor, and each key event is capped.
constexpr double kPageShare = 0.15;
constexpr double kPageCap = 1.0;
constexpr double kScriptFloor = 8.0;
constexpr double kKeyCap = 2.0;
// Pauses in seconds after each arrow key, after Enter, and between membership checks.
constexpr double kArrowPause = 0.04;
constexpr double kEnterPause = 0.55;
constexpr double kMembershipPause = 0.1;

struct Key {
  const char* name;
  int code;
};
// The key name also serves as the DOM code, and the number is sent as both the Windows and the
// native virtual key code.
constexpr Key kArrowDown{"ArrowDown", 40};
constexpr Key kEnter{"Enter", 13};

// Text matching shared by both scripts: white space collapsed, then the candidate
// itself, its last path component, or "/" and that component at the end.
constexpr std::string_view kMatching = R"JS(;
  const candidates = Array.isArray(input.candidates) ? input.candidates.filter((c) => typeof c === 'string') : [];
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const norm = (value) => String(value === undefined || value === null ? '' : value).replace(/\s+/g, ' ').trim();
  const textOf = (el) => { try { return el.innerText || el.textContent || ''; } catch (e) { return ''; } };
  const lastComponent = (path) => {
    const parts = path.split('/').filter((part) => part.length > 0);
    return parts.length > 0 ? parts[parts.length - 1] : '';
  };
  const matches = (value) => {
    const text = norm(value);
    if (text === '') return false;
    return candidates.some((candidate) => {
      if (candidate === '') return false;
      if (text === candidate) return true;
      const last = lastComponent(candidate);
      return last !== '' && (text === last || text.endsWith('/' + last));
    });
  };
  const triggerSelector = 'button.project-selector__trigger,button.ui-select-trigger';
)JS";

// Closes Escape, clicks New Chat, and waits up to 20×100 ms for a visible project trigger. If the
// trigger already shows the workspace it reports alreadyMatched; otherwise it opens the menu
// containing "Recents" and reports the position of the first matching item among its visible,
// non-empty items. Every exit is a JSON string, and failures name the stage reached.
constexpr std::string_view kPrepareBody = R"JS(
  let stage = 'new';
  try {
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', keyCode: 27, bubbles: true }));
    await sleep(150);
    const newChat = Array.from(document.querySelectorAll('div.ui-sidebar-menu-button')).find((el) => {
      const text = norm(textOf(el));
      return text === 'New Chat ⌘N' || (text.startsWith('New Chat') && el.getBoundingClientRect().height < 40);
    });
    if (!newChat) return JSON.stringify({ ok: false, stage: 'new' });
    newChat.click();
    await sleep(900);
    stage = 'trigger';
    let trigger = null;
    for (let i = 0; i < 20; i += 1) {
      trigger = Array.from(document.querySelectorAll(triggerSelector))
        .find((el) => el.offsetParent !== null && norm(textOf(el)) !== '') || null;
      if (trigger) break;
      await sleep(100);
    }
    if (!trigger) return JSON.stringify({ ok: false, stage: 'trigger' });
    const beforeLabel = norm(textOf(trigger));
    if (matches(beforeLabel)) {
      return JSON.stringify({ ok: true, stage: 'prepared', alreadyMatched: true, index: -1, beforeLabel });
    }
    stage = 'menu';
    trigger.focus();
    trigger.click();
    let menu = null;
    for (let i = 0; i < 25; i += 1) {
      menu = Array.from(document.querySelectorAll('[role="menu"]'))
        .find((el) => el.getClientRects().length > 0 && textOf(el).includes('Recents')) || null;
      if (menu) break;
      await sleep(100);
    }
    if (!menu) return JSON.stringify({ ok: false, stage: 'menu', beforeLabel });
    stage = 'item';
    const itemTexts = Array.from(menu.querySelectorAll('[role="menuitem"]'))
      .filter((el) => el.getClientRects().length > 0)
      .map((el) => norm(textOf(el)))
      .filter((text) => text !== '');
    const index = itemTexts.findIndex((text) => matches(text));
    if (index < 0) {
      return JSON.stringify({ ok: false, stage: 'item', beforeLabel, itemTexts: itemTexts.slice(0, 30), candidates });
    }
    return JSON.stringify({ ok: true, stage: 'prepared', alreadyMatched: false, index, beforeLabel });
  } catch (e) {
    return JSON.stringify({ ok: false, stage, error: String(e && e.message ? e.message : e) });
  }
})())JS";

// The id is read once it differs from the one recorded before the click: the hook keeps
// the previously selected conversation until Cursor selects the new one.
constexpr std::string_view kCreateBody = R"JS(
  const message = typeof input.message === 'string' ? input.message : '';
  let stage = 'project';
  try {
    let afterLabel = '';
    let matched = false;
    for (let i = 0; i < 30; i += 1) {
      const trigger = document.querySelector(triggerSelector);
      afterLabel = trigger ? norm(textOf(trigger)) : '';
      if (matches(afterLabel)) { matched = true; break; }
      await sleep(100);
    }
    if (!matched) return JSON.stringify({ ok: false, stage: 'project', afterLabel, candidates });
    stage = 'editor';
    const editor = document.querySelector(
      '.ui-prompt-input-editor__input[contenteditable="true"],[data-testid*="prompt-input"][contenteditable="true"]');
    if (!editor) return JSON.stringify({ ok: false, stage: 'editor', afterLabel });
    const lexical = editor.__lexicalEditor;
    if (lexical) {
      const state = {
        root: {
          children: [{
            children: [{ detail: 0, format: 0, mode: 'normal', style: '', text: message, type: 'text', version: 1 }],
            direction: 'ltr', format: '', indent: 0, type: 'paragraph', version: 1,
          }],
          direction: 'ltr', format: '', indent: 0, type: 'root', version: 1,
        },
      };
      lexical.setEditorState(lexical.parseEditorState(JSON.stringify(state)));
    } else {
      editor.focus();
      document.execCommand('selectAll', false);
      document.execCommand('insertText', false, message);
    }
    await sleep(200);
    stage = 'submit';
    const button = document.querySelector('button.ui-prompt-input-submit-button') ||
      document.querySelector('[data-testid*="submit-button"]') || document.querySelector('button[aria-label*="Send"]');
    const label = button && button.hasAttribute('aria-label') ? String(button.getAttribute('aria-label')).toLowerCase() : null;
    if (!button || button.disabled === true || label === null || label.includes('voice') || label.includes('stop')) {
      return JSON.stringify({ ok: false, stage: 'submit', afterLabel });
    }
    const currentId = () => {
      try {
        const hook = window.__glassHillclimb;
        const value = hook ? hook.lastSelectAgentId : undefined;
        return typeof value === 'string' ? value.trim() : '';
      } catch (e) { return ''; }
    };
    const previousId = currentId();
    button.click();
    let cleared = false;
    for (const until = Date.now() + 2500; ;) {
      if (String(editor.textContent || '').trim() === '') { cleared = true; break; }
      if (Date.now() >= until) break;
      await sleep(50);
    }
    if (!cleared) return JSON.stringify({ ok: false, stage: 'submit', error: 'editor-not-cleared', afterLabel });
    stage = 'composer';
    let composerId = '';
    for (const until = Date.now() + 2500; ;) {
      const id = currentId();
      if (id !== '' && id !== previousId) { composerId = id; break; }
      if (Date.now() >= until) break;
      await sleep(50);
    }
    if (composerId === '') return JSON.stringify({ ok: false, stage: 'composer', afterLabel });
    return JSON.stringify({ ok: true, composerId });
  } catch (e) {
    return JSON.stringify({ ok: false, stage, error: String(e && e.message ? e.message : e) });
  }
})())JS";

// The result reads "(async () => { const input = {...};", then the prelude, then a body ending in
// "})()", so evaluating it yields a promise of the script's JSON string.
std::string scriptFor(const Json& input, std::string_view body) {
  std::string script = "(async () => {\n  const input = ";
  script += embedJson(input, "{}");
  script += kMatching;
  script += body;
  return script;
}

// keyDown is sent before keyUp, and the first failed call ends the press, so a failed keyUp leaves
// its keyDown already sent.
std::expected<void, ClientError> press(const Key& key, const std::string& page, double timeout) {
  for (const char* type : {"keyDown", "keyUp"}) {
    Json params = {{"type", type},
                   {"key", key.name},
                   {"code", key.name},
                   {"windowsVirtualKeyCode", key.code},
                   {"nativeVirtualKeyCode", key.code}};
    auto sent = cdpCall("Input.dispatchKeyEvent", params, page, timeout);
    if (!sent) return std::unexpected(sent.error());
  }
  return {};
}

// Runs one of the two scripts: its payload when it reports success, else the error.
std::expected<OpenAgentsChatPayload, ClientError> runScript(const std::string& script, const std::string& page,
                                                            double timeout) {
  auto text = evaluateString(script, page, timeout);
  if (!text) return std::unexpected(text.error());
  auto payload = decodeOpenAgentsChatPayload(*text);
  if (!payload) return std::unexpected(ClientError::invalidResponse);
  // Only an explicit ok of true counts as success; a missing ok is mapped from the stage like any
  // other failure.
  if (payload->ok != true) return std::unexpected(mapOpenAgentsChatStage(payload->stage));
  return *payload;
}

// The workspace Cursor files the conversation under, once it is the wanted one.
std::optional<std::string> filedUnder(const std::string& composerId, const std::string& wanted) {
  // Reloads the live catalog on every call; none when there is no snapshot, the composer has no
  // mapping yet, or the normalized mapped path differs from the wanted one.
  auto snapshot = CursorComposerCatalog::loadLiveSnapshot();
  if (!snapshot) return std::nullopt;
  const auto paths = CursorComposerCatalog::parseProjectPaths(snapshot->membershipJSON, snapshot->projectsJSON);
  auto it = paths.find(composerId);
  if (it == paths.end()) return std::nullopt;
  std::string mapped = normalizedAbsolutePath(it->second);
  if (mapped != wanted) return std::nullopt;
  return mapped;
}

}  // namespace

NewChatBudget newChatBudget(double timeout) {
  // With a timeout of 10, page = min(1.5, 1) = 1, script = max(9, 8) = 9 and key = 2; with a
  // timeout of 4, page = 0.6 and script = 8, so the script budget can exceed the total timeout.
  const double page = std::min(kPageShare * timeout, kPageCap);
  const double script = std::max(timeout - page, kScriptFloor);
  return {page, script, std::min(script, kKeyCap)};
}

std::vector<std::string> agentsRecentsPathCandidates(const std::string& absolutePath) {
  // With home "/Users/a", the path "/Users/a/src/p" gives ["/Users/a/src/p", "~/src/p"] and
  // "/Users/a" gives ["/Users/a", "~"]; "/Users/ab" gets no tilde form, because of the trailing
  // "/" in the prefix test.
  const std::string path = normalizedAbsolutePath(absolutePath);
  if (path.empty()) return {};
  std::vector<std::string> out{path};
  const std::string home = normalizedAbsolutePath(platform::files::homeDir().string());
  if (home.empty()) return out;
  if (path == home) {
    out.push_back("~");
  } else if (path.starts_with(home + "/")) {
    out.push_back("~" + path.substr(home.size()));
  }
  return out;
}

std::string openNewAgentsChatPrepareExpression(const std::string& workspacePath) {
  Json input = {{"candidates", agentsRecentsPathCandidates(normalizedAbsolutePath(workspacePath))}};
  return scriptFor(input, kPrepareBody);
}

std::string openNewAgentsChatExpression(const std::string& workspacePath, const std::string& message) {
  Json input = {{"candidates", agentsRecentsPathCandidates(normalizedAbsolutePath(workspacePath))}, {"message", message}};
  return scriptFor(input, kCreateBody);
}

std::optional<OpenAgentsChatPayload> decodeOpenAgentsChatPayload(const std::string& text) {
  auto json = platform::json::parse(text);
  if (!json || !json->is_object()) return std::nullopt;
  OpenAgentsChatPayload payload;
  payload.ok = platform::json::getBool(*json, "ok");
  payload.stage = platform::json::getString(*json, "stage");
  payload.composerId = platform::json::getString(*json, "composerId");
  // index is set only when it is present and an integer, so a non-integer index reads as no index.
  if (auto it = json->find("index"); it != json->end() && it->is_number_integer()) {
    payload.index = platform::json::getInt(*json, "index");
  }
  payload.alreadyMatched = platform::json::getBool(*json, "alreadyMatched");
  return payload;
}

// A missing stage, or any stage not listed here, becomes createFailed.
ClientError mapOpenAgentsChatStage(const std::optional<std::string>& stage) {
  if (stage == "workspace-missing" || stage == "item") return ClientError::workspaceNotInRecents;
  if (stage == "project") return ClientError::membershipMismatch;
  return ClientError::createFailed;
}

std::expected<OpenAgentsChatResult, ClientError> openNewAgentsChatAndSendPrompt(const std::string& workspacePath,
                                                                                const std::string& message,
                                                                                double timeout) {
  const std::string path = normalizedAbsolutePath(workspacePath);
  const std::string text = platform::text::trim(message);
  // Blank or whitespace-only input becomes targetNotFound before any endpoint is contacted.
  if (path.empty() || text.empty()) return std::unexpected(ClientError::targetNotFound);
  // Such text would reach the scripts as nothing at all.
  if (!platform::text::isValidUtf8(path) || !platform::text::isValidUtf8(text)) {
    return std::unexpected(ClientError::invalidResponse);
  }

  const auto endpoints = discoverySnapshot().endpoints;
  if (endpoints.empty()) return std::unexpected(ClientError::endpointUnavailable);
  const NewChatBudget budget = newChatBudget(timeout);
  std::optional<std::string> page;
  // Endpoints are tried in discovery order, each with pageTimeout, and the first one that yields
  // an agents page is used.
  for (const auto& endpoint : endpoints) {
    page = agentsPage(endpoint, budget.pageTimeout);
    if (page) break;
  }
  if (!page) return std::unexpected(ClientError::agentsPageMissing);

  auto prepared = runScript(openNewAgentsChatPrepareExpression(path), *page, budget.scriptTimeout);
  if (!prepared) return std::unexpected(prepared.error());
  // When the trigger already shows the workspace, no menu was opened, so no keys are sent.
  if (prepared->alreadyMatched != true) {
    if (!prepared->index || *prepared->index < 0) return std::unexpected(ClientError::workspaceNotInRecents);
    // The loop runs index + 1 times: index 0 sends one ArrowDown and index 2 sends three, before
    // Enter picks the highlighted item.
    for (std::int64_t i = 0; i <= *prepared->index; ++i) {
      if (auto pressed = press(kArrowDown, *page, budget.keyTimeout); !pressed) return std::unexpected(pressed.error());
      pacedSleep(kArrowPause);
    }
    if (auto pressed = press(kEnter, *page, budget.keyTimeout); !pressed) return std::unexpected(pressed.error());
    pacedSleep(kEnterPause);
  }

  // The create script waits up to 3 s for the trigger to show the workspace, fills the editor, and
  // clicks send only when that button has a non-voice, non-stop label. It then waits up to 2.5 s
  // for the editor to clear and up to 2.5 s for a new conversation id.
  auto created = runScript(openNewAgentsChatExpression(path, text), *page, budget.scriptTimeout);
  if (!created) return std::unexpected(created.error());
  // Whitespace-only or missing ids count as a failed creation.
  const std::string composerId = platform::text::trim(created->composerId.value_or(""));
  if (composerId.empty()) return std::unexpected(ClientError::createFailed);

  const auto deadline = pacedDeadline(kMembershipCheckSeconds);
  // Membership is checked before each sleep, so an immediate match returns without waiting, and at
  // least one check always happens before the deadline is tested.
  while (true) {
    if (auto mapped = filedUnder(composerId, path)) {
      // The page is remembered for this composer on the agents surface, so later routing to it can
      // reuse the page.
      routeCache().remember(composerId, Surface::agents, *page);
      return OpenAgentsChatResult{composerId, *mapped};
    }
    pacedSleep(kMembershipPause);
    if (pacedNow() >= deadline) return std::unexpected(ClientError::membershipMismatch);
  }
}

}  // namespace flarepost::CursorCDPJumpClient
