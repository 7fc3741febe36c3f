#pragma once
// Sending a prompt to a Cursor conversation and interrupting its running turn, in the
// agents window or in an editor window's composer. The page that worked is remembered
// per conversation and surface and tried first next time.
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "core/control/cursor_cdp_types.h"

namespace flarepost::CursorCDPJumpClient {

// CSS selectors of a surface's prompt editor and send button, tried in order.
inline constexpr std::array<std::string_view, 5> kAgentsEditorSelectors{
    R"(.ui-prompt-input-editor__input[contenteditable="true"])",
    R"([data-testid*="prompt-input"][contenteditable="true"])",
    R"(.prompt-input [contenteditable="true"])",
    R"([class*="prompt-input"][contenteditable="true"])",
    R"([contenteditable="true"][role="textbox"])",
};
inline constexpr std::array<std::string_view, 5> kAgentsSendSelectors{
    "button.ui-prompt-input-submit-button",
    R"([data-testid*="submit-button"])",
    R"(button[class*="submit-button"])",
    R"(button[aria-label*="Send"])",
    "button[aria-label*=\"\xE5\x8F\x91\xE9\x80\x81\"]",  // "发送"
};
inline constexpr std::array<std::string_view, 4> kIdeEditorSelectors{
    R"(.aislash-editor-input[contenteditable="true"])",
    R"([data-testid*="composer-input"][contenteditable="true"])",
    R"(.composer-input [contenteditable="true"])",
    R"([class*="editor-input"][contenteditable="true"])",
};
inline constexpr std::array<std::string_view, 4> kIdeSendSelectors{
    ".send-with-mode .anysphere-icon-button",
    R"([data-testid*="send-button"])",
    R"(button[class*="send-button"])",
    R"(button[aria-label*="Send"])",
};

// Time limits of one call, from the caller's timeout t (seconds): the page lists get
// pageTimeout each, every script evaluateTimeout.
struct PromptBudget {
  double pageTimeout = 0;
  double evaluateTimeout = 0;
  bool operator==(const PromptBudget&) const = default;
};
PromptBudget sendPromptBudget(double timeout);
PromptBudget interruptTurnBudget(double timeout);

// Types the trimmed message into the conversation's composer and submits it; success
// means the editor was seen empty afterwards.
std::expected<void, ClientError> sendPrompt(const std::string& composerId, const std::string& message, Surface surface,
                                            double timeout);
// Presses the stop button of the conversation's running turn.
std::expected<void, ClientError> interruptTurn(const std::string& composerId, Surface surface, double timeout);

// True when the page's markup mentions the conversation id anywhere.
std::string composerMountedExpression(const std::string& composerId);
// Puts the message into the surface's editor (refusing a draft in the way), submits it
// and resolves to whether the editor emptied.
std::string submissionExpression(const std::string& message, Surface surface);
// Clicks the agents window's send button (waiting out a "Stop" first) when the editor
// holds `expected`, and resolves to whether the editor emptied.
std::string clickAgentsSendExpression(const std::string& expected);
// Clicks the first enabled button labelled "stop"; resolves to whether there was one.
std::string stopTurnScript();
// Empties the agents window's editor and leaves it focused; false without an editor.
std::string clearAgentsEditorScript();

// The agents-window submission over one DevTools connection: clear, stop a running
// turn, clear, type through "Input.insertText", click send.
bool submitAgentsComposer(const std::string& message, const std::string& page, double evaluateTimeout);

}  // namespace flarepost::CursorCDPJumpClient
