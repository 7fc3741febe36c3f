// Message text with Markdown pipe tables, rewritten as bullet lines. Bullets hold no
// pipe, so a second pass over a text without carriage returns changes nothing (a CR in
// a cell may meet the next line feed and be rewritten the second time).
#include "core/history/pipe_table_expander.h"
#include "tests/fuzz/fuzz_support.h"

using flarepost::PipeTableExpander;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::text(data, size);
  const std::string out = PipeTableExpander::expand(input);
  if (input.find('\r') == std::string_view::npos) FUZZ_CHECK(PipeTableExpander::expand(out) == out);
  return 0;
}
