// Text bound for a terminal: what is left holds no control character, no escape
// sequence and only valid UTF-8, and cleaning it again changes nothing.
#include "platform/terminal_text.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string out = platform::text::stripTerminalControls(fuzz_support::text(data, size));
  FUZZ_CHECK(platform::text::isValidUtf8(out));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    FUZZ_CHECK(!(c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) <= 0x9F));
  }
  FUZZ_CHECK(platform::text::stripTerminalControls(out) == out);
  return 0;
}
