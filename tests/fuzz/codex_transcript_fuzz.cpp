// Codex rollout lines: pending user-input requests and the turn signals. The row
// prefilters must not change any answer: every reader also runs on the lines with a
// harmless escape added, which makes every row pass the filters to the full parse.
#include "core/detection/codex_turn_signals.h"
#include "core/detection/codex_user_input_transcript.h"
#include "tests/fuzz/fuzz_support.h"

using namespace flarepost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> lines = fuzz_support::lines(fuzz_support::text(data, size));
  const auto pending = CodexUserInputTranscript::pending(lines);
  const auto signals = CodexTurnSignals::inspect(lines);

  // A key written "\u0078" parses as "x", an unused key: the rows mean the same, but every
  // row that holds a JSON object now carries a significant escape.
  std::vector<std::string> unfiltered;
  unfiltered.reserve(lines.size());
  for (const auto& line : lines) {
    const auto brace = line.find('{');
    if (brace == std::string::npos) {
      unfiltered.push_back(line);
    } else {
      const auto rest = line.find_first_not_of(" \t\r\n", brace + 1);
      const bool empty = rest != std::string::npos && line[rest] == '}';
      unfiltered.push_back(line.substr(0, brace + 1) + "\"\\u0078\\u0078\\u0078\":0" + (empty ? "" : ",") +
                           line.substr(brace + 1));
    }
  }
  FUZZ_CHECK(CodexUserInputTranscript::pending(unfiltered) == pending);
  FUZZ_CHECK(CodexTurnSignals::inspect(unfiltered) == signals);
  return 0;
}
