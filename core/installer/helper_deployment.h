#pragma once
// Places the helpers that other programs run: the hub's bridge executable (then the
// hub's hook entries for five agents) and the Cursor jump extension with its entry in
// Cursor's extension registry. Every file is replaced atomically and only when its
// bytes differ; each operation reports its outcome as its result and throws nothing.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost::Installer {

inline constexpr std::array<std::string_view, 5> droverAgentIds{"cursor", "cursor-cli", "claude-code", "codex",
                                                                "gemini"};

// ~/.drover/bin and the bridge in it.
std::filesystem::path droverBinDir();
std::filesystem::path droverBridgeDest();
// The bundle's "Contents/Helpers/drover-bridge", else "drover-bridge" beside the executable.
std::optional<std::filesystem::path> bundledDroverBridgePath();
// True when the destination holds the source bridge afterwards (mode 0755). Equal
// bytes leave the file untouched; a failed copy leaves the old file in place.
bool deployDroverBridge();
// Deploys the bridge (its result ignored), then asks the hub for each agent id; the
// ids the hub reported success for, in table order.
std::vector<std::string> installDroverHooks();
// Removes the hub's entries for each agent id; the bridge stays.
std::vector<std::string> uninstallDroverHooks();

inline constexpr std::string_view cursorJumpExtensionId = "sable.sable-cursor-jump";
inline constexpr std::string_view cursorJumpExtensionDirName = cursorJumpExtensionId;

// ~/.cursor/extensions and the extension's folder in it.
std::filesystem::path cursorExtensionsRoot();
std::filesystem::path cursorJumpExtensionDest();

// The application bundle's resource folder: what the host set, else the bundle's
// "Contents/Resources". nullopt goes back to the default.
std::filesystem::path bundleResourcesPath();
void setBundleResourcesPath(std::optional<std::filesystem::path> path);

// The first folder holding "package.json": the bundled copy, then the data root's share
// copy (development builds also try folders of the source tree).
std::optional<std::filesystem::path> cursorJumpExtensionSource();
// Refreshes the share copy, drops stale versioned folders, copies the changed files into
// Cursor's extensions folder (then clears the old jump sockets) and refreshes the
// registry entry. True when the destination holds "package.json" afterwards.
bool deployCursorJumpExtension();
// Sets the extension's entry in an existing "extensions.json" (never created); a file
// that cannot be read or is not a list of objects is left untouched.
void rewriteCursorJumpExtensionsRegistry(const std::filesystem::path& dest, const std::filesystem::path& packageJSON);

// "file://" and the path with every byte outside a URI path's characters percent-encoded.
std::string fileURI(std::string_view path);

}  // namespace flarepost::Installer
