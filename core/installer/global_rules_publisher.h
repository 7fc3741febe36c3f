#pragma once
// Publishing the composed global rules to Claude Code's CLAUDE.md, Codex's AGENTS.md
// and Cursor's project rules files, removing them again, the status of one target,
// and the coordinator that brings every target in line with the user's choice.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/installer/installer_error.h"
#include "core/installer/managed_rules_block.h"

namespace flarepost {

namespace Installer {

inline constexpr std::string_view kGlobalRulesErrorDomain = "Vireo.GlobalRules";

// Publishes to each target in the order given; a failed target does not stop the
// others. The failures come back together as "Vireo.GlobalRules" code 1, one line
// "<raw>: <description>" per failed target. The sync record is written only when
// every target succeeded.
std::expected<void, InstallerError> installGlobalRules(std::string_view text,
                                                       const std::vector<GlobalRulesTarget>& targets);
// Removes the block from each target; never fails. Unreadable files, and a block whose
// end marker is missing, are left as they are.
void uninstallGlobalRules(const std::vector<GlobalRulesTarget>& targets);
// One target. A CLAUDE.md or AGENTS.md that cannot be read or is not UTF-8, or holds a
// begin marker without an end marker, fails untouched. An unchanged block is not
// rewritten; a rewritten file keeps its mode and a symbolic link is written through.
std::expected<void, std::string> installGlobalRules(std::string_view body, std::string_view stampedBody,
                                                    GlobalRulesTarget target);
GlobalRuleSyncState globalRuleStatus(std::string_view text, GlobalRulesTarget target);

}  // namespace Installer

struct GlobalRulesLifecycleCoordinator {
  using Install = std::function<std::expected<void, Installer::InstallerError>(
      std::string_view, const std::vector<Installer::GlobalRulesTarget>&)>;
  using Uninstall = std::function<void(const std::vector<Installer::GlobalRulesTarget>&)>;

  // Publishes to the enabled targets (in target order) when `shouldPublish` and the text
  // is not blank, and removes the rules from every other target, also after a failed
  // publish, whose error is then returned.
  static std::expected<void, Installer::InstallerError> reconcile(
      std::string_view text, const std::vector<Installer::GlobalRulesTarget>& enabledTargets, bool shouldPublish);
  static std::expected<void, Installer::InstallerError> reconcile(
      std::string_view text, const std::vector<Installer::GlobalRulesTarget>& enabledTargets, bool shouldPublish,
      const Install& install, const Uninstall& uninstall);
  // Removes the rules from every target and the legacy artefacts; never fails.
  static void removeAllOnShutdown();
  // The older global-rules block in Cursor's personal context, the editor-wide rules
  // file and the data root's copy of the project rules; failures ignored.
  static void cleanupLegacyArtifacts();
};

}  // namespace flarepost
