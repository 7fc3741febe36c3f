#pragma once
// Multiple-choice questions that an agent wrote as prose instead of asking
// through its structured question tool: the decision, the option labels, the
// multi-select flag and the texts of the stop safety net's alert.
//
// Every length, window and cut counts user-perceived characters (extended
// grapheme clusters). Nothing here fails or keeps state; every operation may
// run on any thread. Patterns are compiled once per process, on first use, and
// each search runs under a time limit: a search that runs out of time counts as
// no match, so hostile text cannot stall a hook process.
//
// The decision reads the end of a message: every operation here looks only at the
// message's last 16 KiB, cut at a line start (see decisionTail), so a
// message of any size costs about the same. Only the recap marker, which cuts the
// message for detect() and extractOptionLabels(), is looked for in the whole
// message, by a plain byte scan.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost::MultiChoicePromptDetector {

struct Match {
  std::string snippet;  // the part of the message to show, at most 600 characters
  bool operator==(const Match&) const = default;
};

using Labels = std::vector<std::string>;

// A Match when the message ends with a question that offers the user a choice.
std::optional<Match> detect(std::string_view message);

// True when the text only simulates or explains a question and has no choice structure.
bool suppressInformationalSimulation(std::string_view text);
bool isInformationalSimulation(std::string_view text);
// True when the end of the text is a checklist for verifying work.
bool isVerificationInstructionMenu(std::string_view text);
// True when the text asks the user to confirm what they meant, without lettered options.
bool isIntentClarificationLeak(std::string_view text);

// The alert title: the agent's display name and " · 未结构化提问" or " · 等你回答".
std::string safetyNetTitle(std::optional<std::string_view> host, bool isIntentClarificationLeak);
inline constexpr std::string_view safetyNetDetailFooter =
    "点选后会后台发送到该会话；若当前没看着对应 Cursor 窗口，切回后即可看到回复。";

// The text before its earliest recap marker, trimmed; the text unchanged when it has none.
std::string textByStrippingAgentRecap(std::string_view text);
// Plan names, bold bullets, numbered or lettered options of the message (recap cut first).
std::optional<Labels> extractOptionLabels(std::string_view message);
// Labels of the last numbered block when the list reads as a choice for the user.
std::optional<Labels> numberedOptionLabels(std::string_view text, std::size_t maxLabelChars);
// Labels of the last lettered block (A to H).
std::optional<Labels> letteredOptionLabels(std::string_view text, std::size_t maxLabelChars);
bool numberedListLooksLikeUserChoice(std::string_view text);
// True when the end of the text is a summary rather than a question.
bool isAgreementOrStatusSummary(std::string_view text);
// True when the latest multi-select cue comes after the latest single-select cue.
bool allowsMultipleSelection(std::string_view message);

// The question sentence of a prose text (with the sentence before it when both fit),
// at most maxChars characters.
std::string cleanProseQuestionForDisplay(std::string_view text, std::size_t maxChars);

// The part of a message that the operations read: the text itself when it holds at most
// kDecisionTailBytes bytes; otherwise its end from the first line start within its last
// kDecisionTailBytes bytes (from the first whole character there when that part holds no
// line start that leaves text after it).
inline constexpr std::size_t kDecisionTailBytes = std::size_t{16} << 10;
std::string_view decisionTail(std::string_view text);

// Building blocks of the operations above, open to the detector's own files and tests.
namespace internal {
// The tail's size for all later calls; 0 lets every operation read the whole text, as
// the tests do to compare both.
void setDecisionTailBytes(std::size_t bytes);

std::optional<Labels> fangAnLabels(std::string_view text);
std::optional<Labels> markdownBulletLabels(std::string_view text);
std::vector<Labels> contiguousNumberedLabelBlocks(std::string_view text, std::size_t maxLabelChars);
std::optional<std::string> cleanedOptionBody(std::string_view body, std::size_t maxLabelChars);
bool matchesBoundedAskPhrase(std::string_view text);
bool numberedListAskSignal(std::string_view text);
bool numberedListEndsWithOther(std::string_view text);

bool hasActionableMultipleChoiceStructure(std::string_view text);
bool hasActionableEnding(std::string_view text);
std::string stripMarkdownNoise(std::string_view text);
std::string extractTrailingQuestion(std::string_view text, std::size_t maxChars);
}  // namespace internal

}  // namespace flarepost::MultiChoicePromptDetector
