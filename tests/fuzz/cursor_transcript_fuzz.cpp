// Cursor agent transcript lines: the pending structured question.
#include "core/detection/cursor_ask_question_transcript.h"
#include "tests/fuzz/fuzz_support.h"

using namespace flarepost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each input line is one transcript line.
  const std::vector<std::string> lines = fuzz_support::lines(fuzz_support::text(data, size));
  if (auto p = CursorAskQuestionTranscript::pending(lines)) {
    // Whatever the lines hold, a pending question must offer between 2 and 8 options, both ends
    // included.
    FUZZ_CHECK(p->options.size() >= 2 && p->options.size() <= 8);
  }
  return 0;
}
