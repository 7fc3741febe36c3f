// Usage replies of the Claude Code and Codex services.
#include "core/cloud/provider_usage_parser.h"
#include "tests/fuzz/fuzz_support.h"

using flarepost::ProviderUsageParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz_support::text(data, size);
  (void)ProviderUsageParser::claude(body, 1'700'000'000);
  (void)ProviderUsageParser::codex(body, 1'700'000'000);
  return 0;
}
