#include "core/detection/ask_user_choice_injector.h"

#include <cstddef>
#include <cstdint>

#include "core/detection/ask_user_question_transcript.h"
#include "core/detection/codex_user_input_transcript.h"
#include "core/detection/cursor_ask_question_transcript.h"
#include "core/detection/exit_plan_mode_transcript.h"
#include "core/detection/pending_prose_question.h"
#include "core/foundation/confirm_skip.h"
#include "core/foundation/transcript_inspector.h"
#include "platform/terminal_text.h"
#include "platform/text.h"

namespace flarepost::AskUserChoiceInjector {

namespace text = platform::text;

namespace {

constexpr std::string_view kCustomAnswer = "输入回答";
constexpr std::string_view kLabelSeparator = " — ";
constexpr std::string_view kProseBefore = "我选择：";
constexpr std::string_view kProseAfter = "。请按这个选项继续。";

// The choice as it may be sent: no control characters, trimmed.
std::string cleanChoice(std::string_view choice) { return text::trim(text::stripTerminalControls(choice)); }

std::string_view shortLabel(std::string_view option) {
  auto at = option.find(kLabelSeparator);
  return at == std::string_view::npos ? option : option.substr(0, at);
}

// Indices of the options that the choice names, best first: the whole option text,
// then its short label, then a choice that begins with the short label. An exact
// match must win, or "Yes, and don't ask again" would send "Yes".
std::vector<std::size_t> matchingOptions(const std::string& choice, const std::vector<std::string>& cleanOptions) {
  std::vector<std::size_t> found;
  std::vector<bool> taken(cleanOptions.size(), false);
  auto tier = [&](auto matches) {
    for (std::size_t i = 0; i < cleanOptions.size(); ++i) {
      if (!taken[i] && matches(cleanOptions[i])) {
        taken[i] = true;
        found.push_back(i);
      }
    }
  };
  tier([&](const std::string& o) { return choice == o; });
  tier([&](const std::string& o) { return choice == shortLabel(o); });
  tier([&](const std::string& o) {
    std::string_view label = shortLabel(o);
    return !label.empty() && choice.starts_with(label);
  });
  return found;
}

std::vector<std::string> cleanOptionsOf(const Options& options) {
  std::vector<std::string> out;
  out.reserve(options.size());
  for (const auto& o : options) out.push_back(text::stripTerminalControls(o));
  return out;
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The letter of an option that marks itself "A)", "A.", "A（", "A:", "A：" or "A —". A
// letter followed by a plain space is a word ("A new branch", "I disagree"), not a marker:
// sending it would pick the first option.
std::optional<std::string> markedOptionLetter(std::string_view raw) {
  std::string t = text::trim(raw);
  if (t.empty() || !isAsciiLetter(t[0])) return std::nullopt;
  std::string_view rest = std::string_view(t).substr(1);
  bool marked = false;
  for (std::string_view marker : {")", ".", ":", "（", "：", "—", " —"}) marked = marked || rest.starts_with(marker);
  if (!marked) return std::nullopt;
  char upper = (t[0] >= 'a' && t[0] <= 'z') ? static_cast<char>(t[0] - 'a' + 'A') : t[0];
  return std::string(1, upper);
}

bool isSingleLetter(const std::string& t) { return t.size() == 1 && isAsciiLetter(t[0]); }

bool isSkip(std::string_view choice) { return ConfirmSkip::isSkipChoice(std::string(choice)); }

std::string numberOrChoice(std::string_view choice, const Options& options) {
  std::string t = cleanChoice(choice);
  if (t == kCustomAnswer) return t;
  auto matches = matchingOptions(t, cleanOptionsOf(options));
  if (!matches.empty()) return std::to_string(matches.front() + 1);
  return t;
}

}  // namespace

std::string replyText(std::string_view choice, const std::optional<Options>& options,
                      std::optional<std::string_view> host, bool prose) {
  try {
    if (isSkip(choice)) return std::string(ConfirmSkip::injectText);
    if (prose) return prosePromptReply(choice, options.value_or(Options{}));
    if (options) return injectText(choice, *options, host);
    return cleanChoice(choice);
  } catch (...) {
    return {};
  }
}

std::string injectText(std::string_view choice, const Options& options, std::optional<std::string_view> host) {
  try {
    std::string tag = text::lower(host.value_or(""));
    if (host && (tag == "cursor" || tag == "vscode")) return cursorChatReply(choice, options);
    return numberOrChoice(choice, options);
  } catch (...) {
    return {};
  }
}

std::string cmuxKeystrokes(std::string_view choice, const Options& options) {
  try {
    return numberOrChoice(choice, options);
  } catch (...) {
    return {};
  }
}

std::string cursorChatReply(std::string_view choice, const Options& options) {
  try {
    std::string t = cleanChoice(choice);
    std::vector<std::string> clean = cleanOptionsOf(options);
    if (isSingleLetter(t)) return text::upper(t);
    // Only an offered option's own marker gives a letter; a typed sentence ("A. I changed
    // my mind") or an option without one reaches the agent whole.
    for (std::size_t i : matchingOptions(t, clean)) {
      if (auto letter = markedOptionLetter(clean[i])) return *letter;
    }
    return t;
  } catch (...) {
    return {};
  }
}

std::string prosePromptReply(std::string_view choice, const Options& options) {
  try {
    if (isSkip(choice)) return std::string(ConfirmSkip::injectText);
    std::string t = cleanChoice(choice);
    std::vector<std::string> clean = cleanOptionsOf(options);
    auto matches = matchingOptions(t, clean);
    const std::string& label = matches.empty() ? t : clean[matches.front()];
    return std::string(kProseBefore) + label + std::string(kProseAfter);
  } catch (...) {
    return {};
  }
}

bool injectionStillWarranted(const std::optional<std::string>& transcriptPath) {
  try {
    if (!transcriptPath || transcriptPath->empty()) return true;
    if (auto lines = TranscriptInspector::tailLines(*transcriptPath, 120, TranscriptInspector::kTailBytes)) {
      if (AskUserQuestionTranscript::pending(*lines)) return true;
    }
    if (ExitPlanModeTranscript::injectionStillWarranted(transcriptPath)) return true;
    if (CursorAskQuestionTranscript::injectionStillWarranted(transcriptPath)) return true;
    if (CodexUserInputTranscript::pending(transcriptPath)) return true;
    return MultiChoicePromptDetector::pendingProseUserReply(transcriptPath, 80).has_value();
  } catch (...) {
    return false;
  }
}

}  // namespace flarepost::AskUserChoiceInjector
