// Message text with Markdown pipe tables, rewritten as bullet lines.
#include "core/history/pipe_table_expander.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string out = flarepost::PipeTableExpander::expand(fuzz_support::text(data, size));
  FUZZ_CHECK(out.find("\r\n") == std::string::npos);
  return 0;
}
