#pragma once
// How the rules reach Cursor's agent besides the project rules files: the managed
// user rule inside Cursor's personal context (its global state database), the
// user's confirmation of a manual paste, the channel state that sums both up, and
// the clean-up of an older global-rules block in the personal context.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/installer/installer_error.h"
#include "core/installer/integration_status.h"

namespace flarepost::Installer {

inline constexpr std::string_view kInstallerErrorDomain = "Vireo.Installer";
inline constexpr std::string_view userRuleBeginMarker =
    "<!-- BEGIN VIREO USER RULE \u2014 managed by Vireo.app, do not edit by hand -->";
inline constexpr std::string_view userRuleEndMarker = "<!-- END VIREO USER RULE -->";
inline constexpr std::string_view personalContextKey = "aicontext.personalContext";
// The fixed instruction inside the user-rule block (34 lines, no final line feed).
extern const std::string_view userRuleCanonicalText;

std::filesystem::path cursorPresenceDir();  // Cursor's user-data folder
std::filesystem::path cursorStateDBPath();  // User/globalStorage/state.vscdb in it

// Merges the block into the personal context. Fails with code 1 when the database is
// missing, and with code 2 when the context cannot be read (nothing written), holds a
// begin marker without an end marker, or the write fails. Equal text writes nothing.
std::expected<void, InstallerError> installCursorUserRule();
// Clears the confirmation and removes the block; never fails. A context that cannot be
// read, or whose block has no end marker, is left as it is.
void uninstallCursorUserRule();
// notDetected, installed (confirmed or block with the current text), stale (block with
// another text), notInstalled, or broken when the context cannot be read. On the main
// thread only the settings are consulted unless `readOnMainThread`.
IntegrationStatus cursorUserRuleStatus(bool readOnMainThread = false);

// Confirmations in the settings; saved only when a field changes. Settings that cannot
// be read fail with the reason.
std::expected<void, std::string> acknowledgeUserRule();
std::expected<void, std::string> unacknowledgeUserRule();
std::expected<void, std::string> acknowledgeGlobalRulesCursor(std::string_view text);
std::expected<void, std::string> unacknowledgeGlobalRulesCursor();

enum class GlobalRulesCursorChannelState {
  notApplicable,
  cursorNotDetected,
  acknowledged,
  needsRepaste,
  manualSetup,
  drifted,
  missing,
};
GlobalRulesCursorChannelState globalRulesCursorChannelState(std::string_view text);

// `pgrep -x Cursor` finds a process.
bool cursorRunning();

// Removes the older global-rules block from the personal context; never fails.
void cleanupLegacyCursorGlobalRuleUserBlock();

struct CursorGlobalRuleProbe {
  std::optional<std::string> body;
  std::optional<std::chrono::system_clock::time_point> dbMtime;
  std::chrono::system_clock::time_point checkedAt;
};
void invalidateCursorGlobalRuleCache();
// The cache and its in-flight mark (tests).
bool cursorGlobalRuleCacheEmpty();
void setCursorGlobalRuleCache(std::optional<CursorGlobalRuleProbe> probe, bool inFlight);

// ---- Internal steps, open for tests ----

// The personal context; "" when the key is absent. Fails when the database cannot be
// read (locked past the busy time-out, not a database) or the value is not UTF-8.
std::expected<std::string, std::string> readCursorPersonalContext();
// Stores the text as a blob, or deletes the key for the empty text (code 2 on failure).
std::expected<void, InstallerError> writeCursorPersonalContext(std::string_view text);
std::string mergeVireoUserRuleBlock(std::string_view existing, std::string_view body);
std::string stripVireoUserRuleBlock(std::string_view text);
// The busy time-out of the reads (5000 ms); tests shorten it, nullopt restores it.
void setCursorDatabaseBusyTimeout(std::optional<std::chrono::milliseconds> timeout);

}  // namespace flarepost::Installer
