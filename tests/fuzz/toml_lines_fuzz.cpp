// The TOML line scanner under the Codex and hub editors: the lines give the text back,
// and a text written as a basic string reads back as the same text. An inline table's
// members lie in order before its closing brace; bytes are refused exactly when they are
// not UTF-8 or hold a NUL.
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
  if (auto table = toml::inlineTable(input)) {
    FUZZ_CHECK(table->close < input.size() && input[table->close] == '}');
    std::size_t at = 0;
    for (const auto& m : table->members) {
      FUZZ_CHECK(!m.key.empty() && at <= m.valueBegin && m.valueBegin < m.valueEnd && m.valueEnd <= table->close);
      at = m.valueEnd;
    }
  }
  FUZZ_CHECK(toml::unreadableBytes(input).has_value() ==
             (!platform::text::isValidUtf8(input) || input.find('\0') != std::string_view::npos));
  if (platform::text::isValidUtf8(input)) {
    const auto back = toml::decodeString(toml::basicString(input));
    FUZZ_CHECK(back && *back == input);
  }
  return 0;
}
