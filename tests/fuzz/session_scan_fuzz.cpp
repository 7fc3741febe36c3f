// The catalog's scans screen lines before decoding them: the records they keep must give
// the same turns and summaries as reading every line, and the first working directory
// must be the one a full read of every line finds.
#include "core/catalog/session_scan.h"
#include "core/history/session_transcript_text.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_support.h"

using namespace flarepost;
namespace json = platform::json;

namespace {

// A cwd counts only if present and not empty; with trimmed, emptiness is judged after trimming and
// the trimmed text is returned, so " /a " gives "/a", while untrimmed it comes back as " /a " and
// only "" is refused.
std::optional<std::string> usable(const std::optional<std::string>& cwd, bool trimmed) {
  if (!cwd) return std::nullopt;
  std::string t = trimmed ? platform::text::trim(*cwd) : *cwd;
  if (t.empty()) return std::nullopt;
  return trimmed ? t : *cwd;
}

// The reference the scan is held to: it decodes each of the first maxLines lines in full, in
// order, and returns the first cwd that counts.
std::optional<std::string> firstCwdReadingEveryLine(std::span<const std::string> lines, std::size_t maxLines,
                                                    bool viaPayload, bool trimmed) {
  for (std::size_t i = 0; i < std::min(maxLines, lines.size()); ++i) {
    auto record = json::parse(platform::text::trim(lines[i]));
    // A line that fails to parse or is not an object is passed over, and the search goes on to the
    // next line.
    if (!record || !record->is_object()) continue;
    if (auto cwd = usable(json::getString(*record, "cwd"), trimmed)) return cwd;
    // Within one line the top-level cwd wins; the payload's cwd is looked at only with viaPayload
    // and only when the top-level one does not count.
    if (!viaPayload) continue;
    if (const json::Json* payload = json::getObject(*record, "payload"))
      if (auto cwd = usable(json::getString(*payload, "cwd"), trimmed)) return cwd;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> lines = fuzz_support::lines(fuzz_support::text(data, size));
  const std::pair<SessionScan::TurnRule, SessionTranscriptText::Extractor> rules[] = {
      {SessionScan::TurnRule::claude, SessionTranscriptText::claudeTurn},
      {SessionScan::TurnRule::codex, SessionTranscriptText::codexTurn},
      {SessionScan::TurnRule::cursor, SessionTranscriptText::cursorTurn},
  };
  // For each agent, the records recordsForRule keeps must give the same turns (at most 1000) and
  // the same first and last snippets as the extractor run over every line.
  for (const auto& [rule, extractor] : rules) {
    const auto records = SessionScan::recordsForRule(lines, rule);
    FUZZ_CHECK(SessionTranscriptText::parseTurnsOfRecords(records, extractor, 1000) ==
               SessionTranscriptText::parseTurns(lines, extractor, 1000));
    FUZZ_CHECK(SessionTranscriptText::firstAndLastSnippetsOfRecords(records, extractor) ==
               SessionTranscriptText::firstAndLastSnippets(lines, extractor));
  }
  // All four combinations of viaPayload and trimmed, each within the first 40 lines.
  for (bool viaPayload : {false, true})
    for (bool trimmed : {false, true})
      FUZZ_CHECK(SessionScan::firstCwd(lines, 40, viaPayload, trimmed) ==
                 firstCwdReadingEveryLine(lines, 40, viaPayload, trimmed));
  return 0;
}
