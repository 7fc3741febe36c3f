// The cloud's rules document: decoding, then merging it with local rules made from it
// and with none; a document that decodes writes back to the same document.
#include "platform/json_full.h"
#include "core/installer/cloud_rules.h"
#include "core/installer/cloud_rules_merger.h"
#include "tests/fuzz/fuzz_support.h"

namespace json = platform::json;
using namespace flarepost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = json::decode<CloudRulesDocument>(fuzz_support::text(data, size));
  if (!doc) return 0;
  FUZZ_CHECK(json::decode<CloudRulesDocument>(json::encode(*doc)) == *doc);
  std::vector<GlobalRule> local;
  for (const auto& r : doc->rules) local.push_back(r.asGlobalRule());
  (void)CloudRulesMerger::merge({}, doc->rules, {}, doc->tombstones, 1'700'000'000);
  auto merged = CloudRulesMerger::merge(local, doc->rules, doc->tombstones, doc->tombstones, 1'700'000'000);
  (void)CloudRulesMerger::merge(merged.rules, doc->rules, merged.tombstones, doc->tombstones, 1'700'000'001);
  return 0;
}
