#pragma once
// Answering a Cursor question card with the user's choice: through Cursor's own
// questionnaire submit (reached by pausing the renderer in its composer provider), or
// else by clicking the option and "Continue" in the page.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/cursor_cdp_questions.h"
#include "core/control/cursor_cdp_types.h"

namespace flarepost::CursorCDPJumpClient {

// Selecting it tells Cursor that the answer is the free text.
inline constexpr std::string_view freeformOtherOptionId = "__freeform_other__";

struct QuestionnaireDraft {
  std::map<std::string, std::vector<std::string>> selections;  // question id → option ids
  std::map<std::string, std::string> freeformTexts;
  std::map<std::string, std::string> freeformRichTexts;  // always empty here
  bool operator==(const QuestionnaireDraft&) const = default;
};

using RestoreAction = std::function<void()>;

// Answers the card; the agents window shows the card's conversation meanwhile and the
// user's previous selection again afterwards.
std::expected<void, ClientError> answerQuestion(const QuestionCard& card, const std::string& choice, double timeout);

// Selects the card's conversation in the agents window (3 tries) and returns the action
// that selects the previous one again; a no-op when nothing was changed.
RestoreAction selectAnsweringConversation(const QuestionCard& card, const std::vector<std::string>& commands,
                                          const std::vector<std::string>& endpoints, double timeout);

// The choice as option ids, or as free text through the "Other" option; none when the
// choice names an option whose id is unknown and the card has no "Other".
std::optional<QuestionnaireDraft> questionnaireDraft(const QuestionCard& card, const std::string& choice);

// Cursor's own submit on the agents page: one DevTools connection that pauses the
// renderer in the composer provider just long enough to find the conversation's agent,
// then submits the draft. The renderer is resumed on every path.
std::expected<void, ClientError> submitPendingQuestionnaire(const QuestionCard& card, const std::string& choice,
                                                            const std::string& page, double timeout);

// The page script that clicks the option matching the choice (or "Other" and types the
// choice) in the card showing the prompt, then "Continue"; resolves to whether it did.
std::string questionAnswerExpression(const std::string& prompt, const std::string& choice);

}  // namespace flarepost::CursorCDPJumpClient
