// Cursor's question cards as a page script returns them: decoding never fails badly,
// every card it keeps can be shown and answered, and merging keeps one card per identity.
#include <set>

#include "core/control/cursor_cdp_questions.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_support.h"

namespace cdp = flarepost::CursorCDPJumpClient;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [text, selected] = fuzz_support::split2(fuzz_support::text(data, size));
  // The selected conversation, when the input names one, comes from Cursor's own arguments.
  std::vector<std::optional<std::string>> agents{std::nullopt};
  if (!selected.empty()) agents.emplace_back(std::string(selected));
  for (const auto& agent : agents) {
    const auto cards = cdp::decodeQuestionCards(text, agent);
    for (const auto& card : cards) {
      FUZZ_CHECK(!card.prompt.empty() && card.prompt == platform::text::trim(card.prompt));
      FUZZ_CHECK(card.options.size() >= cdp::kMinQuestionOptions && card.options.size() <= cdp::kMaxQuestionOptions);
      FUZZ_CHECK(!card.conversationId.empty());
      for (const auto& [label, id] : card.optionIdsByLabel) {
        FUZZ_CHECK(!id.empty());
        FUZZ_CHECK(std::find(card.options.begin(), card.options.end(), label) != card.options.end());
      }
    }
    const auto merged = cdp::mergeQuestionCards(cards);
    std::set<std::string> identities;
    for (const auto& card : merged) FUZZ_CHECK(identities.insert(card.identity()).second);
    for (const auto& card : cards) FUZZ_CHECK(identities.count(card.identity()) == 1);
    FUZZ_CHECK(cdp::mergeQuestionCards(merged) == merged);
  }
  return 0;
}
