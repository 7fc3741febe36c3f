#pragma once
// Whether an agent's transcript ends with a question that still waits for the
// user: a structured question tool call, or a multiple-choice question written
// as prose. A real reply after it means nothing is pending; "continue" prompts,
// tool results and user aborts are no reply.
//
// Reads Claude Code, Cursor and Codex rows (one JSON object per line). Never
// fails: unreadable files, bad lines and values of the wrong kind give nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost::MultiChoicePromptDetector {

// The text shown while a structured question tool call is pending.
inline constexpr std::string_view pendingStructuredQuestionText = "Claude 正在等你回答一个问题";

// pendingStructuredQuestionText, the snippet of a pending prose question, or nullopt.
// The path forms read the newest maxTailLines lines within the last 256 KiB.
std::optional<std::string> pendingUserReply(const std::optional<std::string>& path, std::int64_t maxTailLines);
std::optional<std::string> pendingUserReply(const std::vector<std::string>& lines);
// Only the snippet of a pending prose question (nullopt while a tool call is pending).
std::optional<std::string> pendingProseUserReply(const std::optional<std::string>& path, std::int64_t maxTailLines);
std::optional<std::string> pendingProseUserReply(const std::vector<std::string>& lines);
// The whole assistant text that holds the pending prose question.
std::optional<std::string> pendingProseAssistantText(const std::optional<std::string>& path,
                                                     std::int64_t maxTailLines);
std::optional<std::string> pendingProseAssistantText(const std::vector<std::string>& lines);

}  // namespace flarepost::MultiChoicePromptDetector
