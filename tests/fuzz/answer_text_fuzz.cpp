// The phone's answer and the offered options, turned into text typed into an agent's
// window: never a control character or an escape sequence. Input: the choice, then
// one option per line.
#include "core/detection/ask_user_choice_injector.h"
#include "tests/fuzz/fuzz_support.h"

namespace injector = flarepost::AskUserChoiceInjector;

namespace {
bool freeOfControls(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // C1 controls, U+0080 to U+009F.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> lines = fuzz_support::lines(fuzz_support::text(data, size));
  const std::string choice = lines.empty() ? std::string() : lines.front();
  const injector::Options options(lines.empty() ? lines.end() : lines.begin() + 1, lines.end());
  for (std::optional<std::string_view> host : {std::optional<std::string_view>(), std::optional<std::string_view>("cursor"),
                                               std::optional<std::string_view>("terminal")}) {
    FUZZ_CHECK(freeOfControls(injector::injectText(choice, options, host)));
    FUZZ_CHECK(freeOfControls(injector::replyText(choice, options, host, false)));
    FUZZ_CHECK(freeOfControls(injector::replyText(choice, options, host, true)));
  }
  FUZZ_CHECK(freeOfControls(injector::cmuxKeystrokes(choice, options)));
  FUZZ_CHECK(freeOfControls(injector::cursorChatReply(choice, options)));
  FUZZ_CHECK(freeOfControls(injector::prosePromptReply(choice, options)));
  return 0;
}
