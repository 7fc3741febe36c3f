// A rules export file chosen by the user: importing never fails badly, and the rules it
// gives export to a file that imports to the same titles and bodies.
#include "core/foundation/config.h"
#include "tests/fuzz/fuzz_support.h"

using flarepost::Config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto imported = Config::importGlobalRules(fuzz_support::text(data, size));
  if (!imported) return 0;
  auto again = Config::importGlobalRules(Config::exportGlobalRulesJSON(imported->rules));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->rules.size() == imported->rules.size());
  for (std::size_t i = 0; i < again->rules.size(); ++i) {
    FUZZ_CHECK(again->rules[i].title == imported->rules[i].title);
    FUZZ_CHECK(again->rules[i].body == imported->rules[i].body);
  }
  (void)Config::composeGlobalRules(imported->rules);
  (void)Config::composeGlobalRulesForCursorPaste(imported->rules);
  return 0;
}
