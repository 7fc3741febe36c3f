#pragma once
// Reconciles the local global rules with the cloud copy: for every rule id the
// local version, the cloud version, both (a conflict copy) or neither (a
// deletion) survives. Pure: no file, clock or settings is read.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/global_rule.h"
#include "core/installer/cloud_rules.h"

namespace flarepost {

struct CloudRulesMerger {
  static constexpr std::string_view conflictTitleSuffix = " (conflict)";

  struct Result {
    std::vector<GlobalRule> rules;               // merged rules, then conflict copies
    std::vector<CloudRuleTombstone> tombstones;  // still to keep, ascending by id
    std::int64_t conflictCount = 0;
    bool changed = false;  // rules or tombstones differ from the local inputs
    bool operator==(const Result&) const = default;
  };

  // `now` is only the edit time of conflict copies.
  static Result merge(const std::vector<GlobalRule>& local, const std::vector<CloudRuleRecord>& remote,
                      const std::vector<CloudRuleTombstone>& localTombstones,
                      const std::vector<CloudRuleTombstone>& remoteTombstones, double now);

  // The trimmed title ("Untitled rule" when blank) with " (conflict)" added once.
  static std::string conflictTitle(std::string_view title);

  // The id of the conflict copy made from the cloud version (ruleId, cloudUpdatedAt):
  // the same inputs give the same id, so a second merge finds the copy it made before.
  static std::string conflictCopyId(std::string_view ruleId, double cloudUpdatedAt);
};

}  // namespace flarepost
