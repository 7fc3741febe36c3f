// Transcript lines of every agent as phone events: no line fails badly, a decoded line
// gives its records in any case, and a smaller limit gives exactly the last events of
// the full list, numbered from 1.
#include "core/history/agent_session_content_source.h"
#include "tests/fuzz/fuzz_support.h"

using namespace flarepost;
using Source = AgentSessionContentSource;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::scratchHome();  // pasted-image paths are read relative to nothing real
  std::vector<Source::Line> lines;
  std::uint64_t offset = 0;
  for (auto& text : fuzz_support::lines(fuzz_support::text(data, size))) {
    const std::uint64_t length = text.size() + 1;
    lines.push_back({offset, std::move(text)});
    offset += length;
  }
  for (auto type : AgentSession::allAgentTypes) {
    if (type == AgentSession::AgentType::cursor) continue;  // Cursor sessions have their own loader
    for (const auto& line : lines)
      if (auto object = platform::json::parse(line.text); object && object->is_object())
        (void)Source::richRecords(*object, type);
    AgentSession session;
    session.sessionId = "fuzz";
    session.agentType = type;
    const auto all = Source::eventsFromLines(session, lines, 100000);
    for (std::size_t i = 0; i < all.size(); ++i) FUZZ_CHECK(all[i].seq == static_cast<std::int64_t>(i + 1));
    for (std::int64_t limit : {0, 1, 3}) {
      const auto some = Source::eventsFromLines(session, lines, limit);
      const std::size_t keep = std::min<std::size_t>(all.size(), static_cast<std::size_t>(limit));
      FUZZ_CHECK(some.size() == keep);
      for (std::size_t i = 0; i < keep; ++i) {
        WireSessionEvent expected = all[all.size() - keep + i];
        expected.seq = static_cast<std::int64_t>(i + 1);
        FUZZ_CHECK(some[i] == expected);
      }
    }
  }
  return 0;
}
