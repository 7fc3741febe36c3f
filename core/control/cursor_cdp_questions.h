#pragma once
// Cursor's question cards: the multiple-choice questions its agent shows with
// "Continue" and "Skip", read out of its pages by two page scripts, decoded and merged.
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/cursor_cdp_types.h"
#include "platform/json.h"

namespace flarepost::CursorCDPJumpClient {

// Prefix of the conversation id made up for a card whose page did not reveal one.
inline constexpr std::string_view kSyntheticConversationPrefix = "cursor-cdp-";
inline constexpr std::size_t kMaxQuestionOptions = 8;
inline constexpr std::size_t kMinQuestionOptions = 2;

struct QuestionCard {
  std::string conversationId;
  Surface surface = Surface::agents;
  std::string prompt;
  std::vector<std::string> options;
  std::optional<std::string> toolCallId;
  std::optional<std::string> questionId;
  std::map<std::string, std::string> optionIdsByLabel;
  bool allowMultiple = false;

  bool operator==(const QuestionCard&) const = default;
  // Conversation, U+001E, prompt, U+001E, options joined with U+001F.
  std::string identity() const;
  // Both ids known: only then can Cursor's own questionnaire submit take the answer.
  bool canSubmitInternally() const;
};

// One record of a page script's result.
struct RawQuestionCard {
  Surface surface = Surface::agents;
  std::string prompt;
  std::vector<std::string> options;
  std::optional<std::string> conversationId;
  std::optional<std::string> toolCallId;
  std::optional<std::string> questionId;
  std::optional<std::vector<std::string>> optionIds;
  std::optional<bool> allowMultiple;

  bool operator==(const RawQuestionCard&) const = default;
  static RawQuestionCard fromJson(const platform::json::Json& j);  // throws platform::json::Error
  platform::json::Json toJson() const;
};

// Trimmed, white-space runs made one space, a leading letter marker ("B)") and then a
// leading number marker ("2.") removed.
std::string normalizedOptionLabel(std::string_view label);
// Path names, links, status lines and file names that a scraper can take for options.
bool isQuestionUiArtifact(std::string_view label);
// At least two options and fewer than two artifacts among them.
bool isPlausibleNativeQuestion(const std::vector<std::string>& options);
// "Other" or "Other..." after normalisation, in any case.
bool isOtherOptionLabel(std::string_view label);
// djb2 over the UTF-8 bytes, lower-case hexadecimal.
std::string stableHash(std::string_view text);

// The card scraper for any page; returns the JSON text of a list of records.
std::string questionCardsExpression(Surface surface, bool includeHidden);
// The agents window's pending AskQuestion calls, one record per sidebar conversation.
std::string sidebarQuestionCardsExpression();

// A page's result as cards, in the page's order; bad text or any bad record gives none.
std::vector<QuestionCard> decodeQuestionCards(std::string_view text, const std::optional<std::string>& selectedAgent);
// One card per identity; a card that can be submitted internally wins over its twin.
std::vector<QuestionCard> mergeQuestionCards(const std::vector<QuestionCard>& cards);

// The cards of every page of every DevTools endpoint (order not defined).
std::expected<std::vector<QuestionCard>, ClientError> visibleQuestionCards(double timeout, bool includeHidden);
// Selects each conversation in the agents window in turn and reads its card, then
// selects the user's previous conversation again.
std::expected<std::vector<QuestionCard>, ClientError> probeQuestionCards(const std::vector<std::string>& composerIds,
                                                                         double timeout);

}  // namespace flarepost::CursorCDPJumpClient
