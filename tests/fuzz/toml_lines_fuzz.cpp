// The TOML line scanner under the Codex and hub editors: the lines give the text back,
// and a text written as a basic string reads back as the same text.
#include "platform/text.h"
#include "platform/toml_lines.h"
#include "tests/fuzz/fuzz_support.h"

namespace toml = platform::toml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::text(data, size);
  const auto doc = toml::scan(input);
  FUZZ_CHECK(toml::join(doc.lines) == input);
  for (const auto& line : doc.lines) (void)toml::decodeString(line.value);
  (void)toml::decodeString(input);
  if (platform::text::isValidUtf8(input)) {
    const auto back = toml::decodeString(toml::basicString(input));
    FUZZ_CHECK(back && *back == input);
  }
  return 0;
}
