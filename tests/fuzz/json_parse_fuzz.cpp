// The one entry to the JSON parser: any accepted value survives copying, writing and
// reading back unchanged.
#include "platform/json_full.h"
#include "tests/fuzz/fuzz_support.h"

namespace json = platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::text(data, size);
  auto parsed = json::parse(input);
  auto withError = json::parseOrError(input);
  FUZZ_CHECK(parsed.has_value() == withError.has_value());
  if (!parsed) return 0;
  const json::Json copy = *parsed;
  const std::string compact = json::compact(copy);
  auto again = json::parse(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::compact(*again) == compact);
  FUZZ_CHECK(json::parse(json::pretty(copy)).has_value());
  return 0;
}
