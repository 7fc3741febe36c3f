// Transcript lines of the three agents as the history reads them: turns, previews,
// titles and display texts. A display text is one line.
#include "core/history/session_transcript_text.h"
#include "tests/fuzz/fuzz_support.h"

using flarepost::SessionTranscriptText;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::text(data, size);
  const std::vector<std::string> lines = fuzz_support::lines(input);
  for (const auto& extractor : {SessionTranscriptText::Extractor(&SessionTranscriptText::claudeTurn),
                                SessionTranscriptText::Extractor(&SessionTranscriptText::codexTurn),
                                SessionTranscriptText::Extractor(&SessionTranscriptText::cursorTurn)}) {
    (void)SessionTranscriptText::parseTurns(lines, extractor, 10);
    (void)SessionTranscriptText::firstAndLastSnippets(lines, extractor);
  }
  const std::string shown = SessionTranscriptText::displayText(input);
  FUZZ_CHECK(shown.find('\n') == std::string::npos);
  (void)SessionTranscriptText::isTaskNotification(input);
  (void)SessionTranscriptText::truncate(input, 40);
  return 0;
}
