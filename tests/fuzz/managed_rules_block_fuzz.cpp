// A rules file the user may have edited around our managed block: finding, reading and
// removing the block never loses text after a begin marker that has no end marker.
#include "core/installer/managed_rules_block.h"
#include "tests/fuzz/fuzz_support.h"

namespace installer = flarepost::Installer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view begin = "<!-- BEGIN -->", end = "<!-- END -->";
  const std::string_view input = fuzz_support::text(data, size);
  const auto block = installer::findManagedBlock(input, begin, end);
  const auto body = installer::managedBlockBody(input, begin, end);
  const std::string stripped = installer::stripManagedBlock(input, begin, end);
  FUZZ_CHECK(body.has_value() == (block.kind == installer::ManagedBlock::Kind::complete));
  if (block.kind != installer::ManagedBlock::Kind::complete) FUZZ_CHECK(stripped == input);
  (void)flarepost::GlobalRulesSyncTracker::unwrapManagedBlockBody(input);
  (void)installer::renderCursorGlobalRulesMdc(input);
  return 0;
}
