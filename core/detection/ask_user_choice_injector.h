#pragma once
// The text typed or sent into an agent's own window when the user answered its
// question on the phone: the option's number for terminal menus, its letter for
// the editors' chats, a whole sentence for questions written as prose, or the
// skip text. Every result is free of control characters and escape sequences,
// so an answer cannot act as terminal input of its own.
//
// Stateless; nothing throws.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost::AskUserChoiceInjector {

using Options = std::vector<std::string>;

// choice is the answer as the phone sent it; options the option texts in offered order.
std::string replyText(std::string_view choice, const std::optional<Options>& options,
                      std::optional<std::string_view> host, bool prose);
// A letter for the "cursor" and "vscode" hosts, else a number; the choice when nothing matches.
std::string injectText(std::string_view choice, const Options& options, std::optional<std::string_view> host);
std::string cmuxKeystrokes(std::string_view choice, const Options& options);
std::string cursorChatReply(std::string_view choice, const Options& options);
// "我选择：<option>。请按这个选项继续。", or the skip text.
std::string prosePromptReply(std::string_view choice, const Options& options);

// True while the transcript still shows a question or plan waiting for the user
// (and when there is no path to look at).
bool injectionStillWarranted(const std::optional<std::string>& transcriptPath);

}  // namespace flarepost::AskUserChoiceInjector
